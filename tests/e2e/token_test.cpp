// token create, token list and token revoke through the real binary.
#include <re2/re2.h>

#include "access_cli.h"
#include "service/service.h"
#include "storage/storage.h"

namespace dovrane::testing {
namespace {

// A token reads "dov_", an 8-character id, "_", then the secret; for "dov_abcdefgh_…", substr(4,
// 8) gives "abcdefgh".
std::string idOf(const std::string& text) { return text.substr(4, 8); }

TEST(TokenCommands, CreateListRevoke) {
  AdminCLI cli;
  cli.Ok({"app", "save", "a", "--access", "token"});
  cli.Ok({"app", "save", "b"});

  // A repeated --app accumulates apps, which the listing shows as "a b".
  std::string reader = cli.Ok({"token", "create", "reader", "--app", "a", "--app", "b"});
  ASSERT_TRUE(RE2::FullMatch(reader, "dov_[a-z2-7]{8}_[a-z2-7]{32}\n")) << reader;
  // Dropping the trailing newline leaves the bare credential.
  reader.pop_back();
  std::string admin = cli.Ok({"token", "create", "ops", "--role", "admin", "--app", "a"});
  admin.pop_back();
  // A comma list for --app keeps its given order ("b a"), and flags may follow the positional
  // label.
  std::string pub = cli.Ok({"token", "create", "--ttl", "1h30m", "ci", "--role=publish",
                            "--app", "b,a"});
  pub.pop_back();

  auto rows = AdminCLI::Rows(cli.Ok({"token", "list"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "LABEL", "ROLE", "APPS", "EXPIRES", "REVOKED",
                                               "LAST SEEN", "SEEN APP", "SEEN VERSION"}));
  std::map<std::string, std::vector<std::string>> byID;
  // Rows are keyed by id because the listing order is not asserted.
  for (size_t i = 1; i < rows.size(); ++i) byID[rows[i][0]] = rows[i];
  EXPECT_EQ(byID[idOf(reader)], (std::vector<std::string>{idOf(reader), "reader", "read", "a b",
                                                          "-", "-", "-", "", ""}));
  // The admin token was given --app a but lists no apps.
  EXPECT_EQ(byID[idOf(admin)],
            (std::vector<std::string>{idOf(admin), "ops", "admin", "", "-", "-", "-", "", ""}));
  EXPECT_EQ(byID[idOf(pub)][3], "b a");
  // Only the token with a TTL shows a date-time under EXPIRES; the others show "-".
  EXPECT_TRUE(RE2::FullMatch(byID[idOf(pub)][4], R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))
      << byID[idOf(pub)][4];

  // The printed text is a working credential for a service on this database.
  auto db = OpenCatalogue(cli.DBPath());
  ASSERT_TRUE(db);
  config::Config cfg;
  // A service is built in-process on the same database file to check that the printed text
  // authenticates.
  auto svc = service::Service::New(*db, storage::NewLocal(cli.Dir() / "objects"),
                                   DiscardLogger(), cfg);
  ASSERT_TRUE(svc);
  auto tok = (*svc)->Tokens().Authenticate(reader);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->Label, "reader");

  // Revoke prints nothing; the second revoke finds nothing to revoke.
  auto r = cli.Run({"token", "revoke", idOf(reader)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Revocation takes effect for that service at once.
  EXPECT_FALSE((*svc)->Tokens().Authenticate(reader));
  r = cli.Run({"token", "revoke", idOf(reader)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not found\n");

  // Column 5 is REVOKED, which is no longer "-" after the revoke.
  for (const auto& row : AdminCLI::Rows(cli.Ok({"token", "list"})))
    if (row[0] == idOf(reader)) EXPECT_NE(row[5], "-");

  // The audit log names the command-line actor and never a secret.
  std::string events = cli.Ok({"events"});
  EXPECT_NE(events.find("cli:e2e"), std::string::npos);
  EXPECT_NE(events.find("token-revoke"), std::string::npos);
  // substr(13) skips "dov_", the 8-character id and "_" (4 + 8 + 1), so only the secret part must
  // be absent from the events.
  for (const auto& text : {reader, admin, pub})
    EXPECT_EQ(events.find(text.substr(13)), std::string::npos);
}

TEST(TokenCommands, RefusalsPrintTheErrorAndStoreNothing) {
  AdminCLI cli;
  cli.Ok({"app", "save", "a"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case must exit 1 with empty stdout and exactly this stderr.
  const Case cases[] = {
      {{"token", "create", "x"}, "error: invalid: a read token names its apps\n"},
      {{"token", "create", "x", "--role", "publish"},
       "error: invalid: a publish token names its apps\n"},
      {{"token", "create", "x", "--app", "a,nope"}, "error: app nope: not found\n"},
      {{"token", "create", "x", "--role", "root", "--app", "a"},
       "error: invalid: role \"root\": read, publish or admin\n"},
      {{"token", "create", "  ", "--app", "a"}, "error: invalid: a token needs a label\n"},
      {{"token", "create", "x", "--app", "a", "--ttl", "1d"},
       "error: invalid argument \"1d\" for \"--ttl\" flag: time: unknown unit \"d\" in duration "
       "\"1d\"\n"},
      {{"token", "create", "x", "--app", "a", "--ttl", "2100000h"},
       "error: invalid: ttl 2100000h0m0s ends after 2261-12-31T23:59:59Z, the latest expiry a "
       "token can have; 0 means no expiry\n"},
      {{"token", "create"}, "error: accepts 1 arg(s), received 0\n"},
      {{"token", "revoke"}, "error: accepts 1 arg(s), received 0\n"},
      {{"token", "revoke", "abcdefgh"}, "error: not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto r = cli.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // An empty listing and no token- events show that no refused command stored anything.
  EXPECT_EQ(cli.Ok({"token", "list"}),
            "ID  LABEL  ROLE  APPS  EXPIRES  REVOKED  LAST SEEN  SEEN APP  SEEN VERSION\n");
  EXPECT_EQ(cli.Ok({"events"}).find("token-"), std::string::npos);
}

}  // namespace
}  // namespace dovrane::testing
