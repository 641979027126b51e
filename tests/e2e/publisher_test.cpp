// publisher add, publisher list and publisher remove through the real binary.
#include <re2/re2.h>

#include "access_cli.h"

namespace dovrane::testing {
namespace {

using Cells = std::vector<std::string>;

// Adds two publishers to pub and one to other, then lists and removes them. The ids run 1, 2, 3
// across both apps, so a listing holds only that app's publishers under ids shared with other
// apps.
TEST(PublisherCommands, AddListRemove) {
  AdminCLI cli;
  cli.Ok({"app", "save", "pub"});
  cli.Ok({"app", "save", "other"});
  // This issuer list is passed only to the self-hosted add. There it allows the git.example.org
  // URL, which the refusal test shows is otherwise rejected as not in ci.issuers.
  const std::map<std::string, std::string> issuers = {
      {"DOVRANE_CI_ISSUERS", "https://gitlab.com, https://git.example.org/"}};

  // The default instance is the public GitLab, the default trusted issuer.
  EXPECT_EQ(cli.Ok({"publisher", "add", "pub", "--gitlab-project", "group/project",
                    "--gitlab-project-id", "42"}),
            "publisher 1: group/project may release pub\n");
  // Uses the --flag=value form. The trailing slash on the URL is gone when listed, as the check on
  // row 2 shows.
  EXPECT_EQ(cli.Ok({"publisher", "add", "pub", "--gitlab-url", "https://git.example.org/",
                    "--gitlab-project", "team/app", "--gitlab-project-id=7"},
                   issuers),
            "publisher 2: team/app may release pub\n");
  EXPECT_EQ(cli.Ok({"publisher", "add", "other", "--gitlab-project", "x/y",
                    "--gitlab-project-id", "9"}),
            "publisher 3: x/y may release other\n");

  // Expects three rows: the header plus publishers 1 and 2. Publisher 3 belongs to other and must
  // not appear.
  auto rows = AdminCLI::Rows(cli.Ok({"publisher", "list", "pub"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Cells{"ID", "PROVIDER", "ISSUER", "PROJECT", "PROJECT ID", "ADDED"}));
  // The last cell, ADDED, is a timestamp and is dropped here. Its format is checked separately by
  // the regex below.
  EXPECT_EQ(Cells(rows[1].begin(), rows[1].end() - 1),
            (Cells{"1", "gitlab", "https://gitlab.com", "group/project", "42"}));
  EXPECT_EQ(Cells(rows[2].begin(), rows[2].end() - 1),
            (Cells{"2", "gitlab", "https://git.example.org", "team/app", "7"}));
  EXPECT_TRUE(RE2::FullMatch(rows[1][5], R"(\d{4}-\d\d-\d\d \d\d:\d\d)")) << rows[1][5];

  // Id 3 exists but belongs to other, so removing it under pub reports not found and exits with
  // status 1.
  auto r = cli.Run({"publisher", "remove", "pub", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not found\n");
  // A successful remove prints nothing on stdout.
  EXPECT_EQ(cli.Ok({"publisher", "remove", "pub", "1"}), "");
  rows = AdminCLI::Rows(cli.Ok({"publisher", "list", "pub"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "2");

  // The log must hold a publisher-remove entry. The second search matches publisher 2's details
  // with the issuer written without its trailing slash.
  std::string events = cli.Ok({"events", "--app", "pub"});
  EXPECT_NE(events.find("publisher-remove"), std::string::npos);
  EXPECT_NE(events.find("gitlab https://git.example.org project team/app (id 7)"),
            std::string::npos);
}

// Each case must exit 1 with empty stdout and exactly the expected stderr. Afterwards nothing may
// have been stored or logged.
TEST(PublisherCommands, RefusalsPrintTheErrorAndStoreNothing) {
  AdminCLI cli;
  cli.Ok({"app", "save", "pub"});
  // Points the database at a file that does not exist. The first two cases use it, and the check
  // at the end that the file was never created shows those argument errors are raised before any
  // database is opened.
  const std::map<std::string, std::string> noDatabase = {
      {"DOVRANE_DATABASE_PATH", cli.Dir() / "missing.db"}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      // Checked before anything is opened.
      {{"publisher", "add", "pub", "--gitlab-project-id", "42"}, noDatabase,
       "error: say which project: --gitlab-project and --gitlab-project-id\n"},
      {{"publisher", "remove", "pub", "one"}, noDatabase, "error: publisher id \"one\"\n"},
      {{"publisher", "add", "pub", "--gitlab-project", "g/p"}, {},
       "error: required flag(s) \"gitlab-project-id\" not set\n"},
      {{"publisher", "add", "pub", "--gitlab-project", "g/p", "--gitlab-project-id", "42",
        "--gitlab-url", "https://gitlab.example.com"},
       {},
       "error: invalid: issuer https://gitlab.example.com is not in ci.issuers; tokens from it "
       "would be refused\n"},
      {{"publisher", "add", "pub", "--gitlab-project", "project", "--gitlab-project-id", "42"},
       {},
       "error: invalid: GitLab project \"project\": group/project\n"},
      {{"publisher", "add", "pub", "--gitlab-project", "g/p", "--gitlab-project-id", "x"},
       {},
       "error: invalid: GitLab project id \"x\": the project's numeric id (Settings \u2192 "
       "General)\n"},
      {{"publisher", "add", "nope", "--gitlab-project", "g/p", "--gitlab-project-id", "1"},
       {},
       "error: not found\n"},
      {{"publisher", "remove", "pub", "1"}, {}, "error: not found\n"},
      {{"publisher", "list"}, {}, "error: accepts 1 arg(s), received 0\n"},
      {{"publisher", "remove", "pub"}, {}, "error: accepts 2 arg(s), received 1\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the command line of the case that produced it.
    SCOPED_TRACE(Join(c.args, " "));
    auto r = cli.Run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(cli.Dir() / "missing.db"));
  // An empty list still prints the header, confirming that no refused add stored a row.
  EXPECT_EQ(cli.Ok({"publisher", "list", "pub"}),
            "ID  PROVIDER  ISSUER  PROJECT  PROJECT ID  ADDED\n");
  // No refusal may have written a publisher event.
  EXPECT_EQ(cli.Ok({"events"}).find("publisher-"), std::string::npos);
}

// Checks that add's help describes the GitLab flags, including the note that a rename cannot take
// over the numeric id.
TEST(PublisherCommands, AddExplainsItselfInHelp) {
  AdminCLI cli;
  std::string help = cli.Ok({"publisher", "add", "--help"});
  EXPECT_NE(help.find("A GitLab project: --gitlab-project group/project --gitlab-project-id <id>\n"
                      "(Settings \u2192 General); --gitlab-url for a self-hosted GitLab. Its "
                      "jobs then\n"),
            std::string::npos)
      << help;
  for (const char* text : {"the GitLab instance (its OIDC issuer; must be in ci.issuers)",
                           "the project path, group/project",
                           "the project's numeric id, which a rename cannot take over"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  // The top-level help must also introduce trusted publishers.
  EXPECT_NE(cli.Ok({"--help"}).find("Trusted publishers: the CI identities that may release an app"),
            std::string::npos);
}

}  // namespace
}  // namespace dovrane::testing
