/*
 * StringReader hands out an owned string in slices, FileReader reads a file positionally from its
 * own offset under an optional byte limit, and Copy and ReadAll pull any stream until Read returns
 * 0. FileReader's offset_ and limit_ form one cursor that both Read and Advance move. Its link
 * path and known hash are offered only while that cursor is still at the start with no limit.
 */
#include "util/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dovrane {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // At the end of the data k is 0, which is the end-of-stream signal.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// A negative offset becomes 0 and any negative limit becomes -1, meaning no limit.
FileReader::FileReader(FilePtr file, int64_t offset, int64_t limit)
    : file_(std::move(file)), offset_(std::max<int64_t>(offset, 0)), limit_(limit < 0 ? -1 : limit) {}

FileReader::~FileReader() { Close(); }

// A failure to close a file that was only read loses nothing.
void FileReader::Close() { (void)file_->Close(); }

int64_t FileReader::Remaining() const {
  if (limit_ >= 0) return limit_;
  auto size = file_->Size();
  if (!size) return -1;
  // Without a limit the count is file size minus offset, never below 0: size 100 at offset 30
  // leaves 70.
  return std::max<int64_t>(0, *size - offset_);
}

void FileReader::Advance(int64_t n) {
  offset_ += n;
  // Clamped at 0 so that advancing too far never turns the limit into -1.
  if (limit_ >= 0) limit_ = std::max<int64_t>(0, limit_ - n);
}

bool FileReader::whole() const { return offset_ == 0 && limit_ < 0 && file_->Fd() >= 0; }

std::string FileReader::LinkablePath() const { return givenAway_ && whole() ? file_->Path() : ""; }

std::string FileReader::KnownSHA256() const { return whole() ? sha256_ : ""; }

Result<size_t> FileReader::Read(char* buf, size_t n) {
  if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_));
  DOVRANE_ASSIGN(size_t got, file_->ReadAt(offset_, buf, n));
  Advance(static_cast<int64_t>(got));
  return got;
}

Result<Reader> OpenFile(const std::string& path) {
  DOVRANE_ASSIGN(FilePtr f, OpenRead(path));
  return Reader(std::make_unique<FileReader>(std::move(f)));
}

Result<int64_t> Copy(ReadStream& src, const Sink& sink, size_t bufSize) {
  std::vector<char> buf(bufSize);
  int64_t total = 0;
  while (true) {
    DOVRANE_ASSIGN(size_t n, src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    DOVRANE_TRY(sink(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
}

Result<std::string> ReadAll(ReadStream& src, size_t max, std::string_view what) {
  std::string out;
  char buf[65536];
  while (true) {
    DOVRANE_ASSIGN(size_t n, src.Read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending: with max 10, 8 bytes held and 4 more read, it fails.
    if (out.size() + n > max) return Failf("{} is larger than {} bytes", what, max);
    out.append(buf, n);
  }
}

}  // namespace dovrane
