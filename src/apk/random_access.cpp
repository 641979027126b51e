/*
 * Provides positional reads over in-memory data and over files opened by path. readFull turns any
 * short or failed read into one refusal.
 */
#include <algorithm>
#include <cstring>

#include "apk/apk.h"
#include "apk/signature.h"

namespace dovrane::apk {

Result<size_t> MemoryRandomAccess::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Failf("read: negative offset");
  // An offset at or past the end returns 0 bytes rather than an error; readFull then reports it as
  // a short read.
  if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

Result<OpenedFile> OpenFile(const std::string& path) {
  DOVRANE_ASSIGN(FilePtr f, OpenRead(path));
  DOVRANE_ASSIGN(int64_t size, f->Size());
  return OpenedFile{std::make_unique<FileRandomAccess>(std::move(f)), size};
}

Status readFull(const RandomAccess& r, int64_t offset, char* buf, size_t n) {
  auto got = r.ReadAt(offset, buf, n);
  if (!got || *got != n) return Fail(invalid("the file cannot be read"));
  return Ok();
}

}  // namespace dovrane::apk
