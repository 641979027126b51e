// The server sweeps at start what killed processes left behind: publish
// spool and import scratch directories in its temporary directory and
// partly written objects in the local store, but nothing that a live
// process (here: this test) still holds, nothing young enough to be a write
// just begun, and nothing that is not its own.
#include <signal.h>

#include <filesystem>

#include "access_cli.h"
#include "support/http_client_test_helper.h"
#include "util/file.h"
#include "util/spool.h"

namespace dovrane::testing {
namespace {

namespace fs = std::filesystem;

TEST(Leftovers, SweptAtStartUnlessHeld) {
  AdminCLI cli;
  const std::string tmp = cli.Dir() / "tmp", objects = cli.Dir() / "objects";
  auto aged = [](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  // A spool directory: the lock file under its final name, held or not.
  auto spool = [&](const std::string& name, const std::string& lockName) {
    fs::create_directories(tmp + "/" + name);
    WriteFile(tmp + "/" + name + "/0", "half an upload");
    WriteFile(tmp + "/" + name + "/" + lockName, "");
    return tmp + "/" + name;
  };
  std::string deadSpool = spool("publish-dead01", kSpoolLockName);
  std::string liveSpool = spool("publish-live01", kSpoolLockName);
  std::string foreign = spool("publish-other1", "lock");
  std::string deadImport = spool("import-dead01", kSpoolLockName);
  fs::create_directories(objects + "/demo/blobs");
  const std::string deadPut = objects + "/demo/blobs/.put-0123456789abcdef";
  const std::string livePut = objects + "/demo/blobs/.put-fedcba9876543210";
  const std::string youngPut = objects + "/demo/.put-00112233445566ff";
  const std::string object = objects + "/demo/blobs/kept";
  for (const std::string& p : {deadPut, livePut, youngPut, object}) WriteFile(p, "bytes");
  for (const std::string& p : {deadPut, livePut, object}) aged(p);

  // Held by this process as a live server and a live writer hold theirs.
  auto spoolLock = OpenRead(liveSpool + "/" + kSpoolLockName);
  auto putFile = OpenRead(livePut);
  ASSERT_TRUE(spoolLock && putFile);
  auto held1 = HeldLock::On((*spoolLock)->Fd(), liveSpool);
  auto held2 = HeldLock::On((*putFile)->Fd(), livePut);
  ASSERT_TRUE(held1 && held2);

  int port = FreePort();
  ServeProcess serve({{"DOVRANE_SERVER_HOST", "127.0.0.1"},
                      {"DOVRANE_SERVER_PORT", std::to_string(port)},
                      {"DOVRANE_SERVER_PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port)},
                      {"DOVRANE_DATABASE_PATH", cli.DBPath()},
                      {"DOVRANE_STORAGE_LOCAL_PATH", objects},
                      {"DOVRANE_LOG_FORMAT", "json"},
                      {"DOVRANE_LOG_LEVEL", ""},
                      {"DOVRANE_SIGNING_ROOT_KEYS", ""},
                      {"DOVRANE_CI_ISSUERS", " "},
                      {"DOVRANE_DEBUG", ""},
                      {"TMPDIR", tmp}},
                     cli.Dir().path().string());
  ASSERT_TRUE(serve.WaitListening()) << serve.Log();
  EXPECT_FALSE(fs::exists(deadSpool));
  EXPECT_FALSE(fs::exists(deadImport));
  EXPECT_FALSE(fs::exists(deadPut));
  for (const std::string& p : {liveSpool + "/0", foreign + "/0", livePut, youngPut, object})
    EXPECT_TRUE(fs::exists(p)) << p;
  auto lines = serve.Lines("removed a leftover of a killed process");
  ASSERT_EQ(lines.size(), 3u) << serve.Log();
  EXPECT_NE(lines[0].find(deadSpool), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(deadImport), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(deadPut), std::string::npos) << lines[2];
  EXPECT_TRUE(serve.Lines("leftovers not swept").empty()) << serve.Log();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
}  // namespace dovrane::testing
