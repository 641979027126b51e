#include "util/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fs.h"

namespace dovrane {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

FileReader::FileReader(int fd, int64_t offset, int64_t limit, bool own)
    : fd_(fd), offset_(offset), limit_(limit), own_(own) {}

FileReader::~FileReader() { Close(); }

void FileReader::Close() {
  if (fd_ >= 0 && own_) ::close(fd_);
  fd_ = -1;
}

int64_t FileReader::Remaining() const {
  if (limit_ >= 0) return limit_;
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return std::max<int64_t>(0, st.st_size - offset_);
}

void FileReader::Advance(int64_t n) {
  offset_ += n;
  if (limit_ >= 0) limit_ = std::max<int64_t>(0, limit_ - n);
}

Result<size_t> FileReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return Failf("read: file already closed");
  if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_));
  if (n == 0) return size_t{0};
  while (true) {
    ssize_t got = ::pread(fd_, buf, n, offset_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SysError("read", "file", errno));
    offset_ += got;
    if (limit_ >= 0) limit_ -= got;
    return static_cast<size_t>(got);
  }
}

Result<Reader> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return Reader(std::make_unique<FileReader>(fd, 0, -1, true));
}

Result<int64_t> Copy(ReadStream& src, const Sink& sink, size_t bufSize) {
  std::vector<char> buf(bufSize);
  int64_t total = 0;
  while (true) {
    DOVRANE_ASSIGN(size_t n, src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    DOVRANE_TRY(sink(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
}

Result<std::string> ReadAll(ReadStream& src, size_t max, std::string_view what) {
  std::string out;
  char buf[65536];
  while (true) {
    DOVRANE_ASSIGN(size_t n, src.Read(buf, sizeof buf));
    if (n == 0) return out;
    if (out.size() + n > max) return Failf("{} is larger than {} bytes", what, max);
    out.append(buf, n);
  }
}

}  // namespace dovrane
