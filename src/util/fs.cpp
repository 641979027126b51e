/*
 * POSIX file-system helpers that report errors as "<op> <path>: <strerror>" through SysError.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file.h"

namespace dovrane {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // Recurses on the parent first, so ancestors are made from the top down; slash > 0 stops at a
  // path like "/x", whose parent is the root. Example: "a/b/c" with only "a" present stats "a",
  // then makes "a/b" and "a/b/c".
  if (slash != std::string::npos && slash > 0) DOVRANE_TRY(MkdirAll(dir.substr(0, slash), mode));
  // EEXIST is tolerated because another process may create the same directory between the stat and
  // the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = SysError("open", dir, err);
    if (err == ENOENT || err == ENOTDIR) return Fail(e.With(kNoSuchFile));
    return Fail(e);
  }
  int rc = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync", dir, err));
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace dovrane
