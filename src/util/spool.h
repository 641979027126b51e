// What a process keeps on disk only while it works (an upload's spool
// directory, an object being written) and removes when done. A process that
// is killed leaves them behind; a later process sweeps them, but only those
// that no live process holds, whoever that process is (another server on
// the same store and spool, an admin command such as import).
//
// The owner holds an exclusive flock(2) on the thing for as long as it
// works with it. The kernel drops the lock when the owner dies, however it
// dies, so a lock that can be taken means an abandoned leftover; a lock that
// cannot be taken means a live owner. flock locks belong to the open file,
// so this also holds between threads of one process.
//
// Thread-safe (no shared state).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/log.h"

namespace dovrane {

// An exclusive lock on an open file, held on a descriptor of its own while
// this object lives, so that the file itself may be closed first.
class HeldLock {
 public:
  HeldLock() = default;
  // Locks the file open on fd (path is for messages). The lock is taken
  // without waiting: a new file is locked by nobody else. On a file system
  // without locks it holds nothing; nothing there can be claimed either.
  static Result<HeldLock> On(int fd, const std::string& path);
  // Takes ownership of a descriptor that holds a lock already.
  explicit HeldLock(int lockedFd) : fd_(lockedFd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldLock& operator=(HeldLock&& o) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

 private:
  int fd_ = -1;
};

// Takes the lock of path when no live process holds it: the returned lock
// is held while the caller removes the leftover. nullopt when a live owner
// holds it or the file is gone. A symbolic link is never followed.
Result<std::optional<HeldLock>> ClaimAbandoned(const std::string& path);

// A fresh directory named prefix and six random characters in the system's
// temporary directory (TMPDIR, else /tmp), held for its life by a lock file
// inside it (kSpoolLockName), and removed with everything in it when this
// object is destroyed.
class SpoolDir {
 public:
  static Result<SpoolDir> Make(std::string_view prefix, Logger& log);
  SpoolDir(SpoolDir&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)), log_(o.log_) {
    o.path_.clear();
  }
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;
  ~SpoolDir();
  const std::string& Path() const { return path_; }

 private:
  SpoolDir(std::string path, FilePtr lock, Logger& log)
      : path_(std::move(path)), lock_(std::move(lock)), log_(&log) {}
  std::string path_;
  FilePtr lock_;  // locked; named kSpoolLockName only once locked
  Logger* log_ = nullptr;
};

// Locks the fresh directory dir as a spool directory: creates its lock
// file, locked, under kSpoolLockName. The lock holds while the returned file
// is open; remove the directory before closing it.
Result<FilePtr> LockSpoolDir(const std::string& dir);

// The lock file of a spool directory. It appears under this name only once
// its lock is held, so a directory without it is either not a spool
// directory or one still being made, and is never swept.
inline constexpr char kSpoolLockName[] = ".dovrane-spool";

// The prefixes of the spool directories of publish uploads (the server)
// and of import's downloads.
inline constexpr char kPublishSpoolPrefix[] = "publish-";
inline constexpr char kImportSpoolPrefix[] = "import-";

// The system's temporary directory: TMPDIR, else /tmp.
std::string TempDirectory();

// Removes the spool directories named prefix* in parent that a dead
// process left: only directories of this user that carry a lock file no
// live process holds. Returns the paths removed; a directory that cannot be
// removed is an error, the others are still swept.
Result<std::vector<std::string>> SweepSpoolDirs(const std::string& parent, std::string_view prefix);

}  // namespace dovrane
