// A zip reader for APKs: the central directory is walked from its end record
// without holding it in memory, and an entry is read through zlib with a hard
// limit on what it may inflate to. Written here because the inspection needs
// bounded reads by entry name over a random-access reader, nothing more.
//
// Not thread-safe per archive object (read-only, but not meant to be shared);
// the underlying RandomAccess may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apk/apk.h"

namespace dovrane::apk {

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
};

class ZipArchive {
 public:
  // Fails (with a plain error naming why) when the bytes are not a zip.
  static Result<ZipArchive> Open(const RandomAccess& r, int64_t size);

  // The first entry with exactly this name, in central-directory order.
  std::optional<ZipEntry> Find(std::string_view name) const;

  // Reads at most limit + 1 bytes of an entry's content. Errors are plain
  // texts; the caller words them.
  enum class ReadError { kNone, kUnreadable, kTooLarge };
  ReadError Read(const ZipEntry& e, size_t limit, std::string& out) const;

  uint64_t EntryCount() const { return count_; }

 private:
  ZipArchive(const RandomAccess& r, int64_t size) : r_(&r), size_(size) {}
  // Calls fn for each directory entry until it returns false; false when the
  // directory ends before its declared number of entries.
  bool walk(const std::function<bool(const ZipEntry&)>& fn, uint64_t* seen) const;

  const RandomAccess* r_;
  int64_t size_;
  int64_t cdOffset_ = 0;
  int64_t cdSize_ = 0;
  uint64_t count_ = 0;
  bool zip64_ = false;
};

// readEntry: the entry's bytes, nothing when the archive has no such entry,
// or an ErrInvalidAPK error "<name> cannot be read" / "<name> is too large".
Result<std::optional<std::string>> readEntry(const ZipArchive& zip, std::string_view name, size_t limit);

}  // namespace dovrane::apk
