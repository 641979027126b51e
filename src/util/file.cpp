/*
 * Implements the File interface on POSIX descriptors. OpenRead, CreateNew and CreateTemp get a
 * descriptor from openFd and pass it to AdoptFd, which wraps it in a PosixFile that owns it and
 * closes it when destroyed. Each PosixFile operation first checks through open() that Close has
 * not run, retries system calls interrupted by a signal, and reports failures through SysError as
 * "<op> <path>: <reason>".
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/encoding.h"
#include "util/fs.h"
#include "util/random.h"

namespace dovrane {
namespace {

// Tags a missing path, or a path component that is not a directory, with kNoSuchFile, so callers
// can test for absence with Is() whatever the message says.
Error openError(std::string_view op, const std::string& path, int err) {
  Error e = SysError(op, path, err);
  if (err == ENOENT || err == ENOTDIR) return e.With(kNoSuchFile);
  return e;
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The destructor discards any close error; callers who need it must call Close themselves.
  ~PosixFile() override { (void)Close(); }

  // Issues a single read(2), so the result may be shorter than n even before the end; only 0 means
  // end of file.
  Result<size_t> Read(char* buf, size_t n) override {
    DOVRANE_TRY(open("read"));
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SysError("read", path_, errno));
      return static_cast<size_t>(got);
    }
  }

  // Unlike Read, loops until n bytes arrive or pread returns 0 at the end of the file, so a short
  // result always means the end was reached.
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

  // write(2) may accept only part of the buffer; the loop advances past what was written until
  // nothing is left.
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

  // fd_ is set to -1 before the result is checked, so a failing close still leaves the file closed
  // and a second Close returns Ok.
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
  // Gate for every operation except Close: after Close, fd_ is -1 and the call fails with "<op>
  // <path>: file already closed".
  Status open(std::string_view op) const {
    if (fd_ < 0) return Failf("{} {}: file already closed", op, path_);
    return Ok();
  }

  int fd_;
  std::string path_;
};

// open(2), retried while interrupted; the descriptor, or -errno.
int openFd(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  // O_CLOEXEC is added to every open so the descriptor is not inherited by child processes started
  // with exec.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL;

}  // namespace

Result<FilePtr> OpenRead(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever
  // before the check below could refuse it.
  int fd = openFd(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Fail(openError("open", path, -fd));
  // Adopting the descriptor at once means the FilePtr closes it on each failing return below.
  FilePtr f = AdoptFd(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error(fmt::format("open {}: not a regular file", path)).With(kNotRegularFile));
  // O_NONBLOCK is cleared once the file is known to be regular, so later reads behave as ordinary
  // blocking reads.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SysError("open", path, errno));
  return f;
}

Result<FilePtr> CreateNew(const std::string& path, mode_t mode) {
  int fd = openFd(path, kCreateFlags, mode);
  if (fd < 0) return Fail(openError("create", path, -fd));
  return AdoptFd(fd, path);
}

Result<FilePtr> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode) {
  // 64 random bits make a clash all but impossible; the retries cover a
  // clash with a leftover of an earlier crash.
  for (int attempt = 0;; ++attempt) {
    // RandomString(kTempSuffixLen / 2) gives 8 random bytes, which HexEncode turns into the 16 hex
    // digits of the name, e.g. "<dir>/<prefix>" followed by 16 digits.
    std::string path = fmt::format("{}/{}{}", dir, prefix, HexEncode(RandomString(kTempSuffixLen / 2)));
    int fd = openFd(path, kCreateFlags, mode);
    if (fd >= 0) return AdoptFd(fd, path);
    // Only a name clash (EEXIST) is retried, with a fresh name; any other error fails at once, and
    // attempts 0 through 10 give 11 tries before a clash fails too.
    if (fd != -EEXIST || attempt == 10) return Fail(openError("create", path, -fd));
  }
}

FilePtr AdoptFd(int fd, std::string path) { return std::make_unique<PosixFile>(fd, std::move(path)); }

}  // namespace dovrane
