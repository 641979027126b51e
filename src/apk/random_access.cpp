#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apk/apk.h"
#include "apk/signature.h"
#include "util/fs.h"

namespace dovrane::apk {

FileRandomAccess::~FileRandomAccess() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileRandomAccess::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Failf("read: negative offset");
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SysError("read", "apk", errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<size_t> MemoryRandomAccess::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Failf("read: negative offset");
  if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

Result<OpenedFile> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto reader = std::make_unique<FileRandomAccess>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return OpenedFile{std::move(reader), static_cast<int64_t>(st.st_size)};
}

Status readFull(const RandomAccess& r, int64_t offset, char* buf, size_t n) {
  auto got = r.ReadAt(offset, buf, n);
  if (!got || *got != n) return Fail(invalid("the file cannot be read"));
  return Ok();
}

}  // namespace dovrane::apk
