// The local driver: an object with key K is the regular file <root>/K.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/local_list.h"
#include "storage/storage.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/spool.h"

namespace dovrane::storage {
namespace {

// Directories are only the beginnings of longer keys, never objects.
Result<bool> statObject(const std::string& p, struct stat& st) {
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("stat", p, errno));
  }
  return S_ISREG(st.st_mode) != 0;
}

class Local : public Storage {
 public:
  explicit Local(std::string root) : root_(std::move(root)) {}

  std::string Driver() const override { return "local"; }

  Result<bool> Exists(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    struct stat st;
    return statObject(path(key), st);
  }

  Result<ObjectInfo> Stat(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    struct stat st;
    DOVRANE_ASSIGN(bool found, statObject(path(key), st));
    if (!found) return Fail(kNotFound);
    return LocalObjectInfo(key, st);
  }

  Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    auto f = OpenRead(path(key));
    if (!f) {
      if (f.error().Is(kNoSuchFile) || f.error().Is(kNotRegularFile)) return Fail(kNotFound);
      return Fail(f.error());
    }
    return Reader(std::make_unique<FileReader>(std::move(*f), offset, length));
  }

  Status Put(const std::string& key, const std::string&, int64_t, ReadStream& body) override {
    return write(key, body, true);
  }

  Status Replace(const std::string& key, const std::string&, int64_t, ReadStream& body) override {
    return write(key, body, false);
  }

  Status List(const std::string& prefix, const ListFn& fn) override {
    return ListLocal(root_, prefix, fn);
  }

  Status Delete(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    std::string p = path(key);
    if (::unlink(p.c_str()) != 0) {
      // EISDIR: a directory is no object, so there was nothing to delete.
      if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return Ok();
      return Fail(SysError("remove", p, errno));
    }
    return syncStanding(removeEmptyParents(key));
  }

 private:
  std::string path(std::string_view key) const { return fmt::format("{}/{}", root_, key); }
  std::string dirPath(std::string_view rel) const { return rel.empty() ? root_ : path(rel); }

  // Writes into a temporary file beside the object, flushes it, then brings
  // the object into being by link (Put: exclusive) or rename (Replace), and
  // flushes the directory, so that a committed record never points at bytes
  // that a power failure could lose. A body whose file was given away is
  // flushed and linked into place itself, without a copy.
  Status write(const std::string& key, ReadStream& body, bool exclusive) {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    std::string p = path(key);
    if (exclusive) {
      DOVRANE_ASSIGN(bool exists, Exists(key));
      if (exists) return Fail(kExists);
    }
    std::string dir = p.substr(0, p.rfind('/'));
    if (exclusive && !body.LinkablePath().empty()) {
      DOVRANE_ASSIGN(bool linked, linkGiven(body, p, dir));
      if (linked) return SyncDir(dir);
    }
    DOVRANE_ASSIGN(FilePtr tmp, createTemp(dir));
    const std::string& tmpPath = tmp->Path();
    // Held until the temporary file is gone (after the link or rename), so
    // that a sweep of leftovers (SweepLocalTemps) never takes it.
    auto held = HeldLock::On(tmp->Fd(), tmpPath);
    if (!held) {
      ::unlink(tmpPath.c_str());
      return Fail(held.error());
    }
    Status s = fill(*tmp, body);
    if (s) s = tmp->Close();
    if (!s) {
      ::unlink(tmpPath.c_str());
      return s;
    }
    if (exclusive) {
      int rc;
      do rc = ::link(tmpPath.c_str(), p.c_str());
      while (rc != 0 && errno == EINTR);
      int err = errno;
      ::unlink(tmpPath.c_str());
      if (rc != 0) {
        if (err == EEXIST) return Fail(kExists);
        return Fail(SysError("link", p, err));
      }
    } else if (::rename(tmpPath.c_str(), p.c_str()) != 0) {
      int err = errno;
      ::unlink(tmpPath.c_str());
      return Fail(SysError("rename", p, err));
    }
    return SyncDir(dir);
  }

  // Takes a file its owner gave away (an upload's spool file) by linking it
  // into place: it gets the mode of the objects written here and its bytes
  // are flushed before its name appears, as a copy's would be. False when
  // the file cannot be linked here (another file system, one without hard
  // links), so that the caller copies it instead; the flush is then left to
  // the copy, so a spool on another disk is not written out in vain.
  static Result<bool> linkGiven(ReadStream& body, const std::string& p, const std::string& dir) {
    std::string from = body.LinkablePath();
    struct stat file, target;
    if (::fstat(body.Fd(), &file) != 0) return Fail(SysError("stat", from, errno));
    bool flushed = false;
    for (int attempt = 0;; ++attempt) {
      Status made = MkdirAll(dir, 0750);
      if (!made) {
        if (attempt < 8) continue;
        return Fail(made.error());
      }
      if (!flushed) {
        if (::stat(dir.c_str(), &target) != 0) {
          // A concurrent Delete removed the directory just made: make it again.
          if (errno == ENOENT && attempt < 8) continue;
          return Fail(SysError("stat", dir, errno));
        }
        if (target.st_dev != file.st_dev) return false;
        if (::fchmod(body.Fd(), 0600) != 0) return Fail(SysError("chmod", from, errno));
        if (::fsync(body.Fd()) != 0) return Fail(SysError("sync", from, errno));
        flushed = true;
      }
      int rc;
      do rc = ::link(from.c_str(), p.c_str());
      while (rc != 0 && errno == EINTR);
      if (rc == 0) return true;
      int err = errno;
      if (err == EEXIST) return Fail(kExists);
      if (err == ENOENT && attempt < 8) continue;
      if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return false;
      return Fail(SysError("link", p, err));
    }
  }

  // A concurrent Delete removes directories it leaves empty, so the one made
  // here may vanish before the temporary file is in it; making it again
  // settles that. Once the file is in it, the directory stays.
  static Result<FilePtr> createTemp(const std::string& dir) {
    for (int attempt = 0;; ++attempt) {
      Status made = MkdirAll(dir, 0750);
      if (!made) {
        if (attempt < 8) continue;
        return Fail(made.error());
      }
      auto f = CreateTemp(dir, kLocalTempPrefix, 0600);
      if (f || attempt >= 8 || !f.error().Is(kNoSuchFile)) return f;
    }
  }

  // A body that is a plain file (an upload's spool file) is copied by the
  // kernel, without passing through our buffers; whatever it cannot copy
  // that way is left for the ordinary loop.
  static Status copyInKernel(File& out, ReadStream& body) {
    if (body.Fd() < 0) return Ok();
    int64_t left = body.Remaining();
    loff_t off = body.FdOffset();
    while (left > 0) {
      ssize_t n = ::copy_file_range(body.Fd(), &off, out.Fd(), nullptr, static_cast<size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
        return Ok();
      if (n < 0) return Fail(SysError("copy", out.Path(), errno));
      if (n == 0) break;
      body.Advance(n);
      left -= n;
    }
    return Ok();
  }

  static Status fill(File& out, ReadStream& body) {
    DOVRANE_TRY(copyInKernel(out, body));
    auto copied = Copy(body, [&](const char* data, size_t n) { return out.Write(data, n); });
    if (!copied) return Fail(copied.error());
    return out.Sync();
  }

  // Removes the directories that deleting key left empty, innermost first,
  // never the root; rmdir(2) refuses a directory that is not empty, so a
  // concurrent write keeps its directory. Returns the directory (relative
  // to the root) whose entries changed last.
  std::string removeEmptyParents(std::string_view key) const {
    std::string rel(key);
    while (true) {
      size_t slash = rel.rfind('/');
      if (slash == std::string::npos) return "";
      rel.resize(slash);
      if (::rmdir(path(rel).c_str()) != 0 && errno != ENOENT) return rel;
    }
  }

  // Flushes the directory rel, or, when a concurrent Delete removed it in
  // the meantime, the nearest one above it that stands. The error itself
  // says the directory was gone: a concurrent write may already have made
  // it again, so looking a second time would mistake that for a failure.
  Status syncStanding(std::string rel) const {
    while (true) {
      std::string dir = dirPath(rel);
      Status s = SyncDir(dir);
      if (s || rel.empty() || !s.error().Is(kNoSuchFile)) return s;
      size_t slash = rel.rfind('/');
      rel.resize(slash == std::string::npos ? 0 : slash);
    }
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<Storage> NewLocal(const std::string& root) { return std::make_shared<Local>(root); }

}  // namespace dovrane::storage
