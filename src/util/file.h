// Files behind one small interface, in the manner of LevelDB's Env: the
// object store, the APK reader, upload bodies and spool files all read and
// write through it, so positional reads, short reads and EINTR are handled
// in one place.
//
// A File is not thread-safe for sequential use (Read and Write move its
// position); ReadAt may be called from many threads at once.
//
// Errors read "<op> <path>: <reason>" (op: open, create, read, write, sync,
// stat, close); an absent file or directory adds the kind kNoSuchFile, a
// directory or special file opened for reading the kind kNotRegularFile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane {

// The path, or a directory on it, does not exist (ENOENT, ENOTDIR).
inline const Sentinel kNoSuchFile{"no such file"};
inline const Sentinel kNotRegularFile{"not a regular file"};

class File {
 public:
  virtual ~File() = default;

  // Sequential read from the current position: up to n bytes, 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Positional read: up to n bytes at offset, fewer only at the end of the
  // file; the current position does not move.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const = 0;
  // Writes all n bytes at the current position, moving it past them.
  virtual Status Write(const char* data, size_t n) = 0;
  // Flushes the file's data to stable storage (fdatasync).
  virtual Status Sync() = 0;
  virtual Result<int64_t> Size() const = 0;
  // Closes the descriptor; later calls fail. Idempotent.
  virtual Status Close() = 0;
  // The descriptor, for sendfile(2) and copy_file_range(2); -1 after Close.
  virtual int Fd() const = 0;
  // The name the file was opened with, for messages.
  virtual const std::string& Path() const = 0;
};

using FilePtr = std::unique_ptr<File>;

// Opens a regular file for reading. Errors: "open <path>: <reason>";
// a directory or special file: "open <path>: not a regular file".
Result<FilePtr> OpenRead(const std::string& path);
// Creates a new file for writing with the given mode; fails when it exists.
Result<FilePtr> CreateNew(const std::string& path, mode_t mode = 0640);
// Creates a new file named prefix followed by 16 random hexadecimal digits
// in dir, for writing with the given mode; Path() is its full name. For
// writing beside a final name and linking or renaming it into place.
Result<FilePtr> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode = 0600);
// The length of the random part of CreateTemp's names.
inline constexpr size_t kTempSuffixLen = 16;
// Takes ownership of an open descriptor.
FilePtr AdoptFd(int fd, std::string path);

}  // namespace dovrane
