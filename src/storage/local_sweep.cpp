// The start-up sweep of the local driver's temporary files that a killed
// process left behind (see util/spool.h for the locking that tells them
// from a live writer's).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "storage/local_list.h"
#include "storage/storage.h"
#include "util/fs.h"
#include "util/spool.h"

namespace dovrane::storage {

Result<std::vector<std::string>> SweepLocalTemps(const std::string& root, Time olderThan) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::optional<Error> first;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return Fail(SysError("open", root, ec.value()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      if (!first) first = SysError("read", root, ec.value());
      break;
    }
    if (!IsLocalTemp(it->path().filename().string())) continue;
    std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (LocalModified(st) >= olderThan) continue;
    auto claimed = ClaimAbandoned(path);
    if (!claimed) {
      if (!first) first = claimed.error();
      continue;
    }
    if (!*claimed) continue;  // a live writer's
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      if (!first) first = SysError("remove", path, errno);
      continue;
    }
    removed.push_back(path);
  }
  if (first) return Fail(*first);
  return removed;
}

}  // namespace dovrane::storage
