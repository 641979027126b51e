#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/s3.h"
#include "storage/storage.h"
#include "util/encoding.h"
#include "util/fs.h"
#include "util/random.h"

namespace dovrane::storage {

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view seg = key.substr(start, end == key.npos ? key.npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
    if (end == key.npos) return true;
    start = end + 1;
  }
}

namespace {

class Local : public Storage {
 public:
  explicit Local(std::string root) : root_(std::move(root)) {}

  std::string Driver() const override { return "local"; }

  Result<bool> Exists(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    struct stat st;
    std::string p = path(key);
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("stat", p, errno));
  }

  Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    std::string p = path(key);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Fail(kNotFound);
      return Fail(SysError("open", p, errno));
    }
    return Reader(std::make_unique<FileReader>(fd, offset > 0 ? offset : 0,
                                               length < 0 ? -1 : length, true));
  }

  Status Put(const std::string& key, const std::string&, int64_t, ReadStream& body) override {
    return write(key, body, true);
  }

  Status Replace(const std::string& key, const std::string&, int64_t, ReadStream& body) override {
    return write(key, body, false);
  }

 private:
  std::string path(const std::string& key) const { return root_ + "/" + key; }

  // Writes into a temporary file beside the object, flushes it, then brings
  // the object into being by link (Put: exclusive) or rename (Replace), and
  // flushes the directory, so that a committed record never points at bytes
  // that a power failure could lose.
  Status write(const std::string& key, ReadStream& body, bool exclusive) {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    std::string p = path(key);
    if (exclusive) {
      DOVRANE_ASSIGN(bool exists, Exists(key));
      if (exists) return Fail(kExists);
    }
    std::string dir = p.substr(0, p.find_last_of('/'));
    DOVRANE_TRY(MkdirAll(dir, 0750));

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      tmp = dir + "/.put-" + HexEncode(RandomString(8));
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && (errno != EEXIST || attempt > 10)) return Fail(SysError("create", tmp, errno));
    }
    Status s = fill(fd, tmp, body);
    if (::close(fd) != 0 && s) s = Fail(SysError("close", tmp, errno));
    if (!s) {
      ::unlink(tmp.c_str());
      return s;
    }
    if (exclusive) {
      int rc;
      do rc = ::link(tmp.c_str(), p.c_str());
      while (rc != 0 && errno == EINTR);
      int err = errno;
      ::unlink(tmp.c_str());
      if (rc != 0) {
        if (err == EEXIST) return Fail(kExists);
        return Fail(SysError("link", p, err));
      }
    } else if (::rename(tmp.c_str(), p.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Fail(SysError("rename", p, err));
    }
    return SyncDir(dir);
  }

  // A body that is a plain file (an upload's spool file) is copied by the
  // kernel, without passing through our buffers; whatever it cannot copy
  // that way is left for the ordinary loop.
  static Status copyInKernel(int fd, const std::string& tmp, ReadStream& body) {
    if (body.Fd() < 0) return Ok();
    int64_t left = body.Remaining();
    loff_t off = body.FdOffset();
    while (left > 0) {
      ssize_t n = ::copy_file_range(body.Fd(), &off, fd, nullptr, static_cast<size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
        return Ok();
      if (n < 0) return Fail(SysError("copy", tmp, errno));
      if (n == 0) break;
      body.Advance(n);
      left -= n;
    }
    return Ok();
  }

  static Status fill(int fd, const std::string& tmp, ReadStream& body) {
    DOVRANE_TRY(copyInKernel(fd, tmp, body));
    auto copied = Copy(body, [&](const char* data, size_t n) -> Status {
      while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(SysError("write", tmp, errno));
        data += w;
        n -= static_cast<size_t>(w);
      }
      return Ok();
    });
    if (!copied) return Fail(copied.error());
    if (::fsync(fd) != 0) return Fail(SysError("sync", tmp, errno));
    return Ok();
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<Storage> NewLocal(const std::string& root) { return std::make_shared<Local>(root); }

Result<std::shared_ptr<Storage>> New(const std::string& localPath, const S3Settings& s3) {
  if (!s3.bucket.empty()) return NewS3(s3);
  DOVRANE_TRY(MkdirAll(localPath, 0750));
  return NewLocal(localPath);
}

}  // namespace dovrane::storage
