// domain save, domain list and domain delete through the real binary.
#include "access_cli.h"

namespace dovrane::testing {
namespace {

using Cells = std::vector<std::string>;

TEST(DomainCommands, SaveListDelete) {
  AdminCLI cli;
  cli.Ok({"app", "save", "a"});
  cli.Ok({"app", "save", "b"});

  // The host is stored trimmed and lower-cased, as the list and the later exact-match delete show;
  // a successful save prints nothing.
  EXPECT_EQ(cli.Ok({"domain", "save", "  DL.Example.com ", "/apps/", "a"}), "");
  cli.Ok({"domain", "save", "old.example", "/", "b", "--mode", "apk-legacy", "--latest-path",
          "app.apk"});
  // Flags may come before the positional host, prefix and app, and may use the --flag=value form.
  cli.Ok({"domain", "save", "--mode=autoindex", "files.example", "/pub/", "a"});
  // Saving the same host and prefix again replaces the row.
  cli.Ok({"domain", "save", "dl.example.com", "/apps/", "b"});

  auto rows = AdminCLI::Rows(cli.Ok({"domain", "list"}));
  // One header row plus three mappings: saving dl.example.com /apps/ a second time replaced its
  // row instead of adding a fourth.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Cells{"HOST", "PREFIX", "APP", "MODE", "LATEST PATH"}));
  // Rows come back sorted by host; the replaced row now names app b, with the default mode
  // standard and an empty latest path.
  EXPECT_EQ(rows[1], (Cells{"dl.example.com", "/apps/", "b", "standard", ""}));
  EXPECT_EQ(rows[2], (Cells{"files.example", "/pub/", "a", "autoindex", ""}));
  EXPECT_EQ(rows[3], (Cells{"old.example", "/", "b", "apk-legacy", "app.apk"}));

  // Delete does not lower-case its host the way save does, so the mixed-case host matches no row
  // and the command fails with not found.
  auto r = cli.Run({"domain", "delete", "DL.example.com", "/apps/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not found\n");
  EXPECT_EQ(cli.Ok({"domain", "delete", "dl.example.com", "/apps/"}), "");
  EXPECT_EQ(AdminCLI::Rows(cli.Ok({"domain", "list"})).size(), 3u);

  std::string events = cli.Ok({"events"});
  EXPECT_NE(events.find("domain-delete"), std::string::npos);
  // The delete event records the host and prefix joined, then the mode: here "dl.example.com/apps/
  // standard".
  EXPECT_NE(events.find("dl.example.com/apps/ standard"), std::string::npos);
}

// The mappings are cached by a running server; the help says how long a
// change takes to apply.
TEST(DomainCommands, HelpSaysWhenAChangeApplies) {
  AdminCLI cli;
  for (const char* cmd : {"save", "delete"}) {
    SCOPED_TRACE(cmd);
    std::string help = cli.Ok({"domain", cmd, "--help"});
    EXPECT_NE(help.find("A running server caches the mappings: it "), std::string::npos) << help;
    // This pins the cache delay that the help states, so changing the server's cache lifetime
    // means changing this text too.
    EXPECT_NE(help.find("within 15 seconds"), std::string::npos) << help;
  }
}

TEST(DomainCommands, RefusalsPrintTheErrorAndStoreNothing) {
  AdminCLI cli;
  cli.Ok({"app", "save", "a"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case is refused before anything is written: a badly shaped prefix, a prefix whose
  // redirect would leave the host, a control character, apk-legacy without a latest path, an
  // unknown mode, a blank host, an unknown app, and wrong argument counts.
  const Case cases[] = {
      {{"domain", "save", "h", "apps", "a"}, "error: invalid: prefix \"apps\" must start and end with /\n"},
      {{"domain", "save", "h", "//evil.example/", "a"},
       "error: invalid: prefix \"//evil.example/\" must not start with // or /\\: a redirect to it "
       "leaves this host\n"},
      {{"domain", "save", "h", "/\\evil.example/", "a"},
       "error: invalid: prefix \"/\\\\evil.example/\" must not start with // or /\\: a redirect to "
       "it leaves this host\n"},
      {{"domain", "save", "h", "/a\n/", "a"},
       "error: invalid: prefix \"/a\\n/\" holds a control character\n"},
      {{"domain", "save", "h", "/", "a", "--mode", "apk-legacy"},
       "error: invalid: apk-legacy needs latest_path\n"},
      {{"domain", "save", "h", "/", "a", "--mode", "legacy"},
       "error: invalid: mode \"legacy\": standard, apk-legacy or autoindex\n"},
      {{"domain", "save", " ", "/", "a"}, "error: invalid: a domain needs a host\n"},
      {{"domain", "save", "h", "/", "nope"}, "error: not found\n"},
      {{"domain", "save", "h", "/"}, "error: accepts 3 arg(s), received 2\n"},
      {{"domain", "delete", "h"}, "error: accepts 2 arg(s), received 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto r = cli.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Only the header line is left, so no refused save stored a row.
  EXPECT_EQ(cli.Ok({"domain", "list"}), "HOST  PREFIX  APP  MODE  LATEST PATH\n");
  // No domain-save or domain-delete event was recorded either.
  EXPECT_EQ(cli.Ok({"events"}).find("domain-"), std::string::npos);
}

}  // namespace
}  // namespace dovrane::testing
