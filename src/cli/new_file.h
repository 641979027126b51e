// Files that the local key tools write: whole, flushed, and placed under
// their final name without replacing anything.
// Not thread-safe: one command's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::cli {

// Writes all of data to fd; errors name path.
Status WriteAll(int fd, const std::string& path, std::string_view data);

// A file that must not exist yet, written whole and flushed under a
// temporary name in the same directory, then renamed into place without
// replacing anything. A run killed halfway thus leaves no empty or partial
// file at the destination to block the next run. The temporary is removed
// unless it was placed.
class NewFile {
 public:
  explicit NewFile(std::string path) : path_(std::move(path)) {}
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  Status Write(std::string_view data, mode_t mode);
  // Fails with "<path> exists" when the destination appeared meanwhile.
  Status Place();

 private:
  std::string path_;
  std::string tmp_;  // the temporary while it exists
};

// The directory that holds path, for flushing its entries.
std::string DirOf(const std::string& path);

}  // namespace dovrane::cli
