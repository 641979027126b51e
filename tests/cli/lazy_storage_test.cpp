// The admin commands' object store that opens on first use, and the
// environment that gives admin commands that store and the server an eager
// one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/env.h"
#include "cli/lazy_storage.h"
#include "support/http_client_test_helper.h"
#include "support/testing.h"

namespace dovrane::cli {
namespace {

using dovrane::testing::TempDir;
using dovrane::testing::WriteFile;

TEST(LazyStorage, OpensOnFirstUseOnlyOnce) {
  TempDir dir;
  std::atomic<int> opens{0};
  LazyStorage lazy("local", [&]() -> Result<std::shared_ptr<storage::Storage>> {
    ++opens;
    return storage::NewLocal(dir.path().string());
  });
  EXPECT_EQ(lazy.Driver(), "local");
  EXPECT_EQ(opens, 0);

  // Many first callers at once still open one driver.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_EQ(lazy.Exists("a/b").value_or(true), false); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opens, 1);

  // Every operation reaches the opened driver.
  StringReader body("bytes");
  ASSERT_TRUE(lazy.Put("a/b", "text/plain", 5, body));
  EXPECT_TRUE(std::filesystem::exists(dir / "a/b"));
  auto r = lazy.Get("a/b", 1, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(**r, 100).value(), "yte");
  StringReader again("other");
  EXPECT_TRUE(lazy.Put("a/b", "text/plain", 5, again).error().Is(storage::kExists));
  EXPECT_EQ(opens, 1);
}

TEST(LazyStorage, KeepsTheOpeningError) {
  int opens = 0;
  LazyStorage lazy("s3", [&]() -> Result<std::shared_ptr<storage::Storage>> {
    ++opens;
    return Failf("storage: bucket \"b\" is not usable: no route");
  });
  EXPECT_EQ(lazy.Driver(), "s3");
  auto message = [](const auto& r) { return r ? std::string("<no error>") : r.error().message(); };
  const std::string want = "storage: bucket \"b\" is not usable: no route";
  StringReader body("x");
  EXPECT_EQ(message(lazy.Exists("k")), want);
  EXPECT_EQ(message(lazy.Get("k", 0, -1)), want);
  EXPECT_EQ(message(lazy.Put("k", "", 1, body)), want);
  EXPECT_EQ(message(lazy.Replace("k", "", 1, body)), want);
  EXPECT_EQ(message(lazy.Stat("k")), want);
  EXPECT_EQ(message(lazy.List("", [](const storage::ObjectInfo&) { return Ok(); })), want);
  EXPECT_EQ(message(lazy.Delete("k")), want);
  EXPECT_EQ(opens, 1);
}

// A store configuration that cannot work: the local store's root is a
// regular file, or the S3 endpoint refuses connections.
class UnusableStore : public ::testing::TestWithParam<bool> {
 protected:
  std::string configFile() {
    WriteFile(dir / "not-a-dir", "");
    std::string yaml = "database:\n  path: \":memory:\"\nci:\n  issuers: []\n";
    if (GetParam()) {
      yaml += "s3:\n  bucket: b\n  endpoint: http://127.0.0.1:" +
              std::to_string(dovrane::testing::FreePort()) + "\n  access_key: a\n  secret_key: s\n";
    } else {
      yaml += "storage:\n  local_path: " + (dir / "not-a-dir") + "\n";
    }
    WriteFile(dir / "config.yaml", yaml);
    return dir / "config.yaml";
  }
  TempDir dir;
};

TEST_P(UnusableStore, AdminCommandsOpenTheStoreOnlyWhenUsed) {
  std::string cfg = configFile();
  auto env = openEnv(cfg, false);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->svc->Store().Driver(), GetParam() ? "s3" : "local");
  EXPECT_TRUE(env->svc->Apps().List(cliActor()));  // works without the store

  auto used = env->svc->Store().Exists("k");
  ASSERT_FALSE(used);
  auto server = openEnv(cfg, true);
  ASSERT_FALSE(server);
  // The store's own error, the same whichever command met it first.
  EXPECT_EQ(used.error().message(), server.error().message());
  EXPECT_NE(server.error().message().find(GetParam() ? "storage: bucket \"b\" is not usable"
                                                     : "mkdir " + (dir / "not-a-dir")),
            std::string::npos)
      << server.error().message();
}

INSTANTIATE_TEST_SUITE_P(Drivers, UnusableStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "S3" : "Local"; });

}  // namespace
}  // namespace dovrane::cli
