#include "cli/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/encoding.h"
#include "util/fs.h"
#include "util/random.h"

namespace dovrane::cli {

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

NewFile::~NewFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status NewFile::Write(std::string_view data, mode_t mode) {
  std::string tmp = path_ + ".tmp-" + HexEncode(RandomString(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  tmp_ = tmp;
  Status st = WriteAll(fd, tmp, data);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmp, errno));
  return st;
}

Status NewFile::Place() {
  int rc = ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without exclusive rename: a hard link is exclusive too.
    rc = ::link(tmp_.c_str(), path_.c_str());
    if (rc == 0) {
      ::unlink(tmp_.c_str());
    } else if (errno == EPERM || errno == EOPNOTSUPP) {
      // Nor hard links: test, then rename, as exclusive as the test
      // before generating.
      if (FileExists(path_)) return Failf("{} exists", path_);
      rc = ::rename(tmp_.c_str(), path_.c_str());
    }
  }
  if (rc != 0) {
    if (errno == EEXIST) return Failf("{} exists", path_);
    return Fail(SysError("rename", path_, errno));
  }
  tmp_.clear();
  return Ok();
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace dovrane::cli
