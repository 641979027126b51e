// A full file system under the upload: the server's spool directory and the
// local store on small tmpfs mounts, in a private mount namespace of the
// server alone (`unshare -rm`, no privilege needed). Spool and store apart,
// the spooled file is copied into the store; on one file system it is
// linked into place. Wherever the room runs out (the spool while the body
// arrives, the store's copy, the link), the client gets the documented 500
// "internal error" (the cause is in the server's log), the "publish-*"
// directory is gone, no partial object is left in the store, nothing is
// recorded, and the space is all given back: the same version then
// publishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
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
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).string());
  return out;
}

uint64_t freeBlocks(const fs::path& p) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(p.c_str(), &st), 0) << p;
  return st.f_bfree;
}

// A server whose spool directory is <disk>/spool and whose store is
// <disk>/objects, with mounts made first in its own namespace (a shell
// command over $D, the disk); spool and store are then seen through the
// server's own root.
class Disk {
 public:
  explicit Disk(const std::string& mounts)
      : cat_({{"TMPDIR", dir() + "/spool"}, {"DOVRANE_STORAGE_LOCAL_PATH", dir() + "/objects"}},
             {"unshare", "-rm", "sh", "-c", "D='" + dir() + "' && " + mounts + " && exec \"$0\" \"$@\""}) {}

  bool Start() {
    if (!cat_.Start()) return false;
    inside_ = "/proc/" + std::to_string(cat_.Srv().Pid()) + "/root" + dir();
    EXPECT_TRUE(fs::exists(Spool())) << cat_.Srv().Log();
    return fs::exists(Spool());
  }
  Catalogue& Cat() { return cat_; }
  fs::path Root() const { return inside_; }
  fs::path Spool() const { return inside_ / "spool"; }
  fs::path Objects() const { return inside_ / "objects"; }

  // Publishes size random bytes as version 1.0.0 with `ci publish`.
  ProcResult Publish(size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    WriteFile(cat_.CLI().Dir() / "tool", s);
    return cat_.CIPublish("1.0.0", {cat_.CLI().Dir() / "tool"});
  }

  // A refused publication: the documented answer, the cause in the log
  // (each of causes), and nothing left behind on either file system.
  void ExpectRefusedCleanly(const ProcResult& r, const std::vector<std::string>& causes) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: POST /api/v1/apps/demo/versions: 500 Internal Server Error: "
                         "{\"error\":\"internal error\"}"),
              std::string::npos)
        << r.err;
    std::string log = cat_.Srv().Log().substr(logSeen_);
    logSeen_ += log.size();
    size_t failed = log.find("\"msg\":\"request failed\"");
    EXPECT_NE(failed, std::string::npos) << log;
    for (const std::string& cause : causes) EXPECT_NE(log.find(cause), std::string::npos) << cause << "\n" << log;
    if (failed != std::string::npos) std::cout << log.substr(failed) << std::flush;
    EXPECT_EQ(filesUnder(Spool()), std::vector<std::string>{});
    EXPECT_EQ(filesUnder(Objects()), std::vector<std::string>{});
    EXPECT_EQ(cat_.Count("SELECT count(*) FROM versions"), 0);
    EXPECT_EQ(cat_.Count("SELECT count(*) FROM events WHERE action = 'publish'"), 0);
  }

  // The stored blobs of the app, as paths under the store.
  std::vector<std::string> Blobs() const {
    std::vector<std::string> out;
    for (const std::string& f : filesUnder(Objects()))
      if (f.starts_with("demo/blobs/")) out.push_back(f);
    return out;
  }

 private:
  const std::string& dir() const { return mountPoint_.path().native(); }

  TempDir mountPoint_;
  Catalogue cat_;
  fs::path inside_;
  std::mt19937_64 rng_{7};
  size_t logSeen_ = 0;
};

// Spool and store on file systems of their own (4 MiB and 2 MiB): the
// spooled file is copied into the store, and either may run out.
TEST(FullDisk, AnUploadThatDoesNotFitLeavesNothingBehind) {
  if (!userNamespaces()) GTEST_SKIP() << "SKIPPED LOUDLY: unshare -rm does not work here (no user namespaces)";
  Disk disk("mount -t tmpfs -o size=4m tmpfs \"$D\" && mkdir \"$D/spool\" \"$D/objects\" && "
            "mount -t tmpfs -o size=2m tmpfs \"$D/objects\"");
  ASSERT_TRUE(disk.Start());
  uint64_t spoolFree = freeBlocks(disk.Spool()), storeFree = freeBlocks(disk.Objects());
  ASSERT_NE(spoolFree, storeFree) << "spool and store share a file system";

  struct Case {
    const char* name;
    size_t size;
    std::string failedAt;  // the file whose write was refused
  } cases[] = {
      {"the spool runs out while the body arrives", 6 << 20, "/spool/publish-"},
      {"the spooled file fits, its copy in the store does not", 3 << 20, "/objects/demo/blobs/.put-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::cout << c.name << ": ";
    disk.ExpectRefusedCleanly(disk.Publish(c.size), {"write ", c.failedAt, "No space left on device"});
    EXPECT_EQ(freeBlocks(disk.Spool()), spoolFree);
    EXPECT_EQ(freeBlocks(disk.Objects()), storeFree);
  }

  ProcResult ok = disk.Publish(1 << 20);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(disk.Cat().Count("SELECT count(*) FROM versions"), 1);
  EXPECT_EQ(filesUnder(disk.Spool()), std::vector<std::string>{});
  EXPECT_EQ(disk.Blobs().size(), 1u);
}

// Spool and store on one file system of 4 MiB and 64 inodes: the spooled
// file is linked into the store, so a file that fits once is stored
// without room for a second copy. A link takes an inode on tmpfs: with the
// inodes taken (by files beside the spool) all but those the request makes
// before it (its spool directory, the directory's lock file, the spooled
// file, the object's two directories), the link itself is refused.
TEST(FullDisk, OnOneFileSystemTheSpooledFileIsLinkedIntoTheStore) {
  if (!userNamespaces()) GTEST_SKIP() << "SKIPPED LOUDLY: unshare -rm does not work here (no user namespaces)";
  Disk disk("mount -t tmpfs -o size=4m,nr_inodes=64 tmpfs \"$D\" && mkdir \"$D/spool\"");
  ASSERT_TRUE(disk.Start());
  const uint64_t empty = freeBlocks(disk.Root());
  const size_t fitsOnce = 3 << 20;

  {
    SCOPED_TRACE("the spool runs out while the body arrives");
    std::cout << "one file system, the spool runs out: ";
    disk.ExpectRefusedCleanly(disk.Publish(6 << 20), {"write ", "/spool/publish-", "No space left on device"});
    EXPECT_EQ(freeBlocks(disk.Root()), empty);
  }
  {
    SCOPED_TRACE("no inode left for the link");
    std::vector<fs::path> fillers;
    for (int i = 0;; ++i) {
      fs::path p = disk.Root() / (".filler-" + std::to_string(i));
      int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << p;
        break;
      }
      ::close(fd);
      fillers.push_back(p);
      ASSERT_LT(i, 64) << "the file system takes more inodes than it was mounted with";
    }
    const size_t madeBeforeTheLink = 5;
    ASSERT_GE(fillers.size(), madeBeforeTheLink);
    for (size_t i = 0; i < madeBeforeTheLink; ++i) {
      fs::remove(fillers.back());
      fillers.pop_back();
    }
    std::cout << "one file system, no inode for the link: ";
    disk.ExpectRefusedCleanly(disk.Publish(fitsOnce), {"link ", "/objects/demo/blobs/", "No space left on device"});
    for (const fs::path& p : fillers) fs::remove(p);
    EXPECT_EQ(freeBlocks(disk.Root()), empty);
  }

  ProcResult ok = disk.Publish(fitsOnce);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(disk.Cat().Count("SELECT count(*) FROM versions"), 1);
  EXPECT_EQ(filesUnder(disk.Spool()), std::vector<std::string>{});
  std::vector<std::string> blobs = disk.Blobs();
  ASSERT_EQ(blobs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((disk.Objects() / blobs[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(fitsOnce));
  EXPECT_EQ(st.st_nlink, 1u);  // the spool's name is gone, the object stays
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace dovrane::testing::faults
