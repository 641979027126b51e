// A full file system under the upload: the server's spool directory and the
// local store on a 4 MiB tmpfs, mounted in a private mount namespace of the
// server alone (`unshare -rm`, no privilege needed). Whether the spool or the
// store runs out of space, the client gets the documented 500 "internal
// error" (the cause is in the server's log), the "publish-*" directory is
// gone, no partial object is left in the store, nothing is recorded, and the
// space is all given back: the same version then publishes in a smaller form.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "faults/fault_fixture.h"

namespace dovrane::testing::faults {
namespace {

namespace fs = std::filesystem;

bool userNamespaces() {
  ProcResult r = RunProgram({"unshare", "-rm", "true"});
  return r.status == 0;
}

// Every file under dir, as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

TEST(FullDisk, AnUploadThatDoesNotFitLeavesNothingBehind) {
  if (!userNamespaces()) GTEST_SKIP() << "SKIPPED LOUDLY: unshare -rm does not work here (no user namespaces)";
  TempDir mountPoint;
  std::string disk = mountPoint.path().string();
  Catalogue cat({{"TMPDIR", disk + "/spool"}, {"DOVRANE_STORAGE_LOCAL_PATH", disk + "/objects"}},
                {"unshare", "-rm", "sh", "-c",
                 "mount -t tmpfs -o size=4m tmpfs '" + disk + "' && mkdir '" + disk + "/spool' && exec \"$0\" \"$@\""});
  ASSERT_TRUE(cat.Start());
  // The server's view of its own mounts.
  fs::path inside = "/proc/" + std::to_string(cat.Srv().Pid()) + "/root" + disk;
  ASSERT_TRUE(fs::exists(inside / "spool")) << cat.Srv().Log();
  struct statvfs empty {};
  ASSERT_EQ(::statvfs(inside.c_str(), &empty), 0);

  std::mt19937_64 rng(7);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {
      {"the spool runs out while the body arrives", 6 << 20},
      {"the spooled file fits, its copy in the store does not", 3 << 20},
  };
  size_t logSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(cat.CLI().Dir() / "tool", bytes(c.size));
    ProcResult r = cat.CIPublish("1.0.0", {cat.CLI().Dir() / "tool"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: POST /api/v1/apps/demo/versions: 500 Internal Server Error: "
                         "{\"error\":\"internal error\"}"),
              std::string::npos)
        << r.err;
    std::string log = cat.Srv().Log().substr(logSeen);
    logSeen += log.size();
    EXPECT_NE(log.find("\"msg\":\"request failed\""), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    std::cout << c.name << ": " << log.substr(log.find("\"msg\":\"request failed\"")) << std::flush;
    EXPECT_EQ(filesUnder(inside / "spool"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder(inside / "objects"), std::vector<std::string>{});
    EXPECT_EQ(cat.Count("SELECT count(*) FROM versions"), 0);
    EXPECT_EQ(cat.Count("SELECT count(*) FROM events WHERE action = 'publish'"), 0);
    struct statvfs after {};
    ASSERT_EQ(::statvfs(inside.c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, empty.f_bfree);
  }

  WriteFile(cat.CLI().Dir() / "tool", bytes(1 << 20));
  ProcResult ok = cat.CIPublish("1.0.0", {cat.CLI().Dir() / "tool"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(cat.Count("SELECT count(*) FROM versions"), 1);
  EXPECT_EQ(filesUnder(inside / "spool"), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovrane::testing::faults
