// Admin commands that never touch the object store run whatever state the
// store is in; the server still refuses to start on a store it cannot use,
// and so does verify-store, even on an empty catalogue.
#include "../storage/s3_helpers.h"
#include "access_cli.h"
#include "support/http_client_test_helper.h"

namespace dovrane::testing {
namespace {

struct UnusableStore {
  const char* name;
  std::map<std::string, std::string> env;
  std::string storeError;  // what serve reports
};

// Stores that cannot be used: an S3 endpoint that refuses connections, a
// local root that is a regular file.
std::vector<UnusableStore> unusableStores(const AdminCLI& cli) {
  WriteFile(cli.Dir() / "a-file", "");
  return {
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
}

TEST(StoreOnDemand, AdminCommandsWithoutTheStore) {
  AdminCLI cli;
  for (auto& c : unusableStores(cli)) {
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

TEST(StoreOnDemand, VerifyStoreOpensTheStoreFirst) {
  AdminCLI cli;  // an empty catalogue: nothing to check, yet the store must answer
  auto cases = unusableStores(cli);
  if (S3Peer* peer = SharedPeer()) {
    auto s3 = [&](const std::string& bucket, const std::string& secret) {
      return std::map<std::string, std::string>{{"DOVRANE_S3_BUCKET", bucket},
                                                {"DOVRANE_S3_ENDPOINT", peer->endpoint()},
                                                {"DOVRANE_S3_USE_PATH_STYLE", "true"},
                                                {"DOVRANE_S3_ACCESS_KEY", kPeerAccessKey},
                                                {"DOVRANE_S3_SECRET_KEY", secret}};
    };
    std::string bucket = peer->NewBucket();
    cases.push_back({"bucket that does not exist", s3("no-such-bucket", kPeerSecret),
                     "error: storage: bucket \"no-such-bucket\" is not usable: "});
    cases.push_back({"wrong secret key", s3(bucket, "not-the-secret"),
                     "error: storage: bucket \"" + bucket + "\" is not usable: "});
    auto good = cli.Run({"verify-store"}, s3(bucket, kPeerSecret));
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "checked 0 files: 0 problems\n");
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = cli.Run({"verify-store"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.storeError, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace dovrane::testing
