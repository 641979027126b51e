// The yank command through the real binary.
#include "access_cli.h"
#include "service/service.h"
#include "storage/storage.h"

namespace dovrane::testing {
namespace {

// Version 1.2.3 is published through the service, then yank is driven through the CLI with too few
// arguments, a blank reason, an unknown version, a reason given as several words, and a second
// yank.
TEST(YankCommand, JoinsTheReasonAndRefusesTooFewArguments) {
  AdminCLI cli;
  cli.Ok({"app", "save", "demo"});
  {
    // The version is published through a service on the same database, as
    // an import would.
    auto db = OpenCatalogue(cli.DBPath());
    ASSERT_TRUE(db) << db.error().message();
    auto svc = service::Service::New(*db, storage::NewLocal(cli.Dir() / "objects"),
                                      DiscardLogger(), {});
    ASSERT_TRUE(svc) << svc.error().message();
    WriteFile(cli.Dir() / "demo.bin", "demo");
    auto v = (*svc)->Versions().Publish(service::Actor{.CLI = "importer"}, "demo",
                             {.Version = "1.2.3",
                              .Files = {{"demo.bin", "linux-arm64", "bin", cli.Dir() / "demo.bin", ""}}});
    ASSERT_TRUE(v) << v.error().message();
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"yank", "demo", "1.2.3"}, "error: requires at least 3 arg(s), only received 2\n"},
      {{"yank", "demo"}, "error: requires at least 3 arg(s), only received 1\n"},
      {{"yank", "demo", "1.2.3", " ", ""}, "error: invalid: a yank needs a reason\n"},
      {{"yank", "demo", "9.9.9", "gone"}, "error: not found\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Join(c.args, " "));
    auto r = cli.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }

  // The words after the version are joined with single spaces into one reason.
  EXPECT_EQ(cli.Ok({"yank", "demo", "1.2.3", "broken", "on", "arm64"}), "");
  std::string reason;
  auto row = cli.DB().QueryRow("SELECT yank_reason FROM versions WHERE app = 'demo'", {},
                               [&](const db::Row& r) -> Status {
                                 reason = r.Text(0);
                                 return Ok();
                               });
  ASSERT_TRUE(row);
  EXPECT_EQ(reason, "broken on arm64");
  std::string events = cli.Ok({"events", "--app", "demo"});
  // The yank event names the command-line actor and carries the joined reason.
  EXPECT_NE(events.find("cli:e2e"), std::string::npos) << events;
  EXPECT_NE(events.find("broken on arm64"), std::string::npos) << events;

  // A version already yanked answers "not found" to a second yank, the same as an unknown version.
  auto again = cli.Run({"yank", "demo", "1.2.3", "twice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: not found\n");
}

}  // namespace
}  // namespace dovrane::testing
