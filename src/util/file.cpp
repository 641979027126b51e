#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace dovrane {
namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    DOVRANE_TRY(open("read"));
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SysError("read", path_, errno));
      return static_cast<size_t>(got);
    }
  }

  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override {
    DOVRANE_TRY(open("read"));
    if (offset < 0) return Failf("read {}: negative offset", path_);
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SysError("read", path_, errno));
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  Status Write(const char* data, size_t n) override {
    DOVRANE_TRY(open("write"));
    while (n > 0) {
      ssize_t put = ::write(fd_, data, n);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return Fail(SysError("write", path_, errno));
      data += put;
      n -= static_cast<size_t>(put);
    }
    return Ok();
  }

  Status Sync() override {
    DOVRANE_TRY(open("sync"));
    if (::fdatasync(fd_) != 0) return Fail(SysError("sync", path_, errno));
    return Ok();
  }

  Result<int64_t> Size() const override {
    DOVRANE_TRY(open("stat"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Status Close() override {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    // close(2) may report EINTR after the descriptor is already released;
    // retrying could close a descriptor another thread just opened.
    if (rc != 0 && errno != EINTR) return Fail(SysError("close", path_, errno));
    return Ok();
  }

  int Fd() const override { return fd_; }
  const std::string& Path() const override { return path_; }

 private:
  Status open(std::string_view op) const {
    if (fd_ < 0) return Failf("{} {}: file already closed", op, path_);
    return Ok();
  }

  int fd_;
  std::string path_;
};

}  // namespace

Result<FilePtr> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  FilePtr f = AdoptFd(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return f;
}

Result<FilePtr> CreateNew(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create", path, errno));
  return AdoptFd(fd, path);
}

FilePtr AdoptFd(int fd, std::string path) { return std::make_unique<PosixFile>(fd, std::move(path)); }

}  // namespace dovrane
