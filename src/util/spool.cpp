#include "util/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/fs.h"

namespace dovrane {
namespace {

// flock's answer on a file system that has no locks.
bool noLocks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

Result<HeldLock> HeldLock::On(int fd, const std::string& path) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(SysError("dup", path, errno));
  if (::flock(own, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(own);
    // A file system without locks: nothing is held, and nothing there can
    // be claimed either (ClaimAbandoned fails the same way), so nothing is
    // swept from under the writer.
    if (noLocks(err)) return HeldLock();
    return Fail(SysError("flock", path, err));
  }
  return HeldLock(own);
}

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<HeldLock>> ClaimAbandoned(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Fail(SysError("open", path, errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;  // a live owner
    return Fail(SysError("flock", path, err));
  }
  return std::optional<HeldLock>(HeldLock(fd));
}

std::string TempDirectory() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

Result<SpoolDir> SpoolDir::Make(std::string_view prefix, Logger& log) {
  std::string pattern = TempDirectory() + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Fail(SysError("mkdtemp", pattern, errno));
  SpoolDir dir(pattern, nullptr, log);  // removes the directory on failure
  DOVRANE_ASSIGN(dir.lock_, LockSpoolDir(pattern));
  return dir;
}

Result<FilePtr> LockSpoolDir(const std::string& dir) {
  // Locked under a temporary name, then renamed: under its final name the
  // lock file is always held, so no sweep can take a directory being made.
  DOVRANE_ASSIGN(FilePtr lock, CreateTemp(dir, ".lock-", 0600));
  auto drop = [&](Error e) {
    ::unlink(lock->Path().c_str());
    return Fail(std::move(e));
  };
  // Held on the lock file's own descriptor (none on a file system without
  // locks, where no sweep can claim it either).
  if (::flock(lock->Fd(), LOCK_EX | LOCK_NB) != 0 && !noLocks(errno))
    return drop(SysError("flock", lock->Path(), errno));
  std::string name = dir + "/" + kSpoolLockName;
  if (::rename(lock->Path().c_str(), name.c_str()) != 0) return drop(SysError("rename", lock->Path(), errno));
  return lock;
}

SpoolDir::~SpoolDir() {
  if (path_.empty()) return;
  // Removed while still locked; the lock goes with the descriptor after.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) log_->Warn("spool directory left behind", {{"dir", path_}, {"err", ec.message()}});
}

Result<std::vector<std::string>> SweepSpoolDirs(const std::string& parent, std::string_view prefix) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(parent.c_str());
  if (!d) {
    if (errno == ENOENT) return removed;
    return Fail(SysError("open", parent, errno));
  }
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name.size() > prefix.size()) candidates.emplace_back(name);
  }
  ::closedir(d);
  std::optional<Error> first;
  for (const std::string& name : candidates) {
    std::string path = parent + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto claimed = ClaimAbandoned(path + "/" + kSpoolLockName);
    if (!claimed) {
      if (!first) first = claimed.error();
      continue;
    }
    if (!*claimed) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      if (!first) first = SysError("remove", path, ec.value());
      continue;
    }
    removed.push_back(path);
  }
  if (first) return Fail(*first);
  return removed;
}

}  // namespace dovrane
