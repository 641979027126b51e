#include "storage/local_list.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/file.h"
#include "util/fs.h"

namespace dovrane::storage {

bool IsLocalTemp(std::string_view name) {
  if (name.size() != kLocalTempPrefix.size() + kTempSuffixLen || !name.starts_with(kLocalTempPrefix))
    return false;
  return std::all_of(name.begin() + kLocalTempPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ObjectInfo LocalObjectInfo(const std::string& key, const struct stat& st) {
  ObjectInfo info;
  info.key = key;
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = LocalModified(st);
  return info;
}

Time LocalModified(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The directories on the way down, by identity: a symbolic link is followed
// (a folder may live on another disk), but never into a directory that is
// already being walked.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// The entries of dir whose names start with namePrefix and could be a key's
// segment, sorted, with "/" after each directory's name: every key below a
// directory begins so, and "/" sorts after "+", "-" and ".", so "a-b" and
// "a.b" must come before anything in "a/". A directory that is gone
// (removed by a concurrent Delete, or never made) has no entries, and so
// has one that is its own ancestor.
Result<std::vector<std::string>> readDir(const std::string& dir, std::string_view namePrefix,
                                         Ancestors& ancestors) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Fail(SysError("open", dir, errno));
  }
  struct stat self;
  if (::fstat(::dirfd(d.get()), &self) != 0) return Fail(SysError("stat", dir, errno));
  for (auto [dev, ino] : ancestors)
    if (dev == self.st_dev && ino == self.st_ino) return out;
  ancestors.emplace_back(self.st_dev, self.st_ino);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(SysError("read", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!name.starts_with(namePrefix) || !ValidKey(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0) continue;  // dangling or gone
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) out.push_back(fmt::format("{}/", name));
    else if (!IsLocalTemp(name)) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "a/b", or b alone when a is empty.
std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return a;
  return fmt::format("{}/{}", a, b);
}

Status walk(const std::string& root, const std::string& dirKey, std::string_view namePrefix,
            const ListFn& fn, Ancestors& ancestors) {
  size_t depth = ancestors.size();
  DOVRANE_ASSIGN(std::vector<std::string> entries,
                 readDir(join(root, dirKey), namePrefix, ancestors));
  for (std::string_view name : entries) {
    bool dir = name.ends_with('/');
    if (dir) name.remove_suffix(1);
    std::string key = join(dirKey, name);
    if (key.size() > 512) continue;
    if (dir) {
      DOVRANE_TRY(walk(root, key, "", fn, ancestors));
      continue;
    }
    std::string p = join(root, key);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // deleted meanwhile
      return Fail(SysError("stat", p, errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    DOVRANE_TRY(fn(LocalObjectInfo(key, st)));
  }
  ancestors.resize(depth);
  return Ok();
}

}  // namespace

Status ListLocal(const std::string& root, const std::string& prefix, const ListFn& fn) {
  Ancestors ancestors;
  size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return walk(root, "", prefix, fn, ancestors);
  // The complete segments name the directory to start in; walking only
  // below it also keeps a prefix such as "../" from leaving the root.
  std::string dirKey = prefix.substr(0, slash);
  if (!ValidKey(dirKey)) return Ok();
  return walk(root, dirKey, std::string_view(prefix).substr(slash + 1), fn, ancestors);
}

}  // namespace dovrane::storage
