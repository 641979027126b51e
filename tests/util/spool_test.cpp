// Spool directories held by a lock for their owner's life, and the sweep
// that removes only those whose owner died: the owners here are real child
// processes, killed with SIGKILL as a server would be.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/testing.h"
#include "util/spool.h"

namespace dovrane::testing {
namespace {

namespace fs = std::filesystem;

Logger& quiet() {
  static auto log = DiscardLogger();
  return *log;
}

// Sets TMPDIR for the life of the object.
class TempDirVariable {
 public:
  explicit TempDirVariable(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirVariable() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// A child process that makes a spool directory and holds it until told to
// go; Kill ends it as kill -9 would.
class SpoolOwner {
 public:
  SpoolOwner() {
    int up[2], down[2];
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto dir = SpoolDir::Make(kPublishSpoolPrefix, quiet());
      std::string path = dir ? dir->Path() : "";
      (void)!::write(up[1], path.data(), path.size());
      ::close(up[1]);
      char c;
      (void)!::read(down[0], &c, 1);  // until the parent closes its end or kills us
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char buf[4096];
    ssize_t n = ::read(up[0], buf, sizeof buf);
    ::close(up[0]);
    if (n > 0) path_.assign(buf, static_cast<size_t>(n));
  }
  ~SpoolOwner() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_);
    pid_ = -1;
  }
  const std::string& Path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string path_;
};

TEST(SpoolDir, HeldWhileItLivesRemovedAfter) {
  TempDir tmp;
  TempDirVariable var(tmp.path().string());
  std::string path;
  {
    auto dir = SpoolDir::Make(kPublishSpoolPrefix, quiet());
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->Path();
    EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("publish-")) << path;
    WriteFile(path + "/0", "spooled");
    // Only the lock file beside what is spooled.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kSpoolLockName, "0"}));
    auto swept = SweepSpoolDirs(tmp.path().string(), kPublishSpoolPrefix);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(*swept, std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(path + "/0"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(SweepSpoolDirs, RemovesOnlyWhatADeadOwnerLeft) {
  TempDir tmp, elsewhere;
  TempDirVariable var(tmp.path().string());
  SpoolOwner killed, alive;
  ASSERT_FALSE(killed.Path().empty());
  ASSERT_FALSE(alive.Path().empty());
  WriteFile(killed.Path() + "/0", "half an upload");
  killed.Kill();
  auto here = SpoolDir::Make(kPublishSpoolPrefix, quiet());  // live, in this process
  ASSERT_TRUE(here) << here.error().message();

  // Not spool directories of this service, or not directories at all.
  fs::create_directory(tmp / "publish-foreign");
  WriteFile(tmp / "publish-foreign/0", "someone else's");
  WriteFile(tmp / "publish-file", "a file");
  fs::create_directory(tmp / "other-x");
  WriteFile(tmp / ("other-x/" + std::string(kSpoolLockName)), "");
  // A link to an abandoned spool directory is not followed.
  fs::create_directory(elsewhere / "publish-away");
  WriteFile(elsewhere / ("publish-away/" + std::string(kSpoolLockName)), "");
  fs::create_directory_symlink(elsewhere / "publish-away", tmp / "publish-link");

  auto swept = SweepSpoolDirs(tmp.path().string(), kPublishSpoolPrefix);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, std::vector<std::string>{killed.Path()});
  EXPECT_FALSE(fs::exists(killed.Path()));
  for (const std::string& kept : {alive.Path(), here->Path(), tmp / "publish-foreign/0", tmp / "publish-file",
                                  tmp / "other-x", elsewhere / "publish-away"})
    EXPECT_TRUE(fs::exists(kept)) << kept;

  // Once its owner is gone, the other one goes too.
  alive.Kill();
  swept = SweepSpoolDirs(tmp.path().string(), kPublishSpoolPrefix);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, std::vector<std::string>{alive.Path()});
  EXPECT_TRUE(fs::exists(here->Path()));
}

TEST(SweepSpoolDirs, AMissingParentIsNothingToSweep) {
  TempDir tmp;
  auto swept = SweepSpoolDirs(tmp / "absent", kPublishSpoolPrefix);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_TRUE(swept->empty());
}

}  // namespace
}  // namespace dovrane::testing
