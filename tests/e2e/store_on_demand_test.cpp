// Admin commands that never touch the object store run whatever state the
// store is in; the server still refuses to start on a store it cannot use.
#include "access_cli.h"
#include "support/http_client_test_helper.h"

namespace dovrane::testing {
namespace {

TEST(StoreOnDemand, AdminCommandsWithoutTheStore) {
  AdminCLI cli;
  WriteFile(cli.Dir() / "a-file", "");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string storeError;  // what serve reports
  } cases[] = {
      {"unreachable S3 endpoint",
       {{"DOVRANE_S3_BUCKET", "releases"},
        {"DOVRANE_S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(FreePort())},
        {"DOVRANE_S3_ACCESS_KEY", "a"},
        {"DOVRANE_S3_SECRET_KEY", "s"}},
       "error: storage: bucket \"releases\" is not usable: "},
      {"local path that is a file",
       {{"DOVRANE_STORAGE_LOCAL_PATH", cli.Dir() / "a-file"}},
       "error: mkdir " + (cli.Dir() / "a-file") + ": Not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli.Ok({"app", "save", "a"}, c.env);
    auto rows = AdminCLI::Rows(cli.Ok({"app", "list"}, c.env));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], "a");
    cli.Ok({"token", "create", "reader", "--app", "a"}, c.env);
    EXPECT_GE(AdminCLI::Rows(cli.Ok({"events"}, c.env)).size(), 3u);

    auto env = c.env;
    env["DOVRANE_SERVER_HOST"] = "127.0.0.1";
    env["DOVRANE_SERVER_PORT"] = std::to_string(FreePort());
    ProcResult r = cli.Run({"serve"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.storeError, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace dovrane::testing
