/*
 * Three Body implementations sit behind factory functions: bytes held in a string, a byte range of
 * a file read by position, and a one-pass stream. Each uses Body's consumed_ as the offset of the
 * next byte. Read advances it by what it returned, and Rewind sets it back to zero where the
 * source allows. The file and stream forms cap each read at the declared bytes still due and fail
 * when the source yields nothing before that size. The stream form also probes one byte past the
 * end to refuse an overlong source.
 */
#include <algorithm>
#include <cstring>

#include "client/http.h"

namespace dovrane::client {
namespace {

class Memory : public Body {
 public:
  explicit Memory(std::string d) : data_(std::move(d)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> Read(char* buf, size_t n) override {
    // consumed_ never passes the string's size, so a read at the end returns 0 bytes rather than
    // failing.
    size_t k = std::min(n, data_.size() - static_cast<size_t>(consumed_));
    std::memcpy(buf, data_.data() + consumed_, k);
    consumed_ += static_cast<int64_t>(k);
    return k;
  }
  bool Rewind() override {
    consumed_ = 0;
    return true;
  }

 private:
  std::string data_;
};

class FileRange : public Body {
 public:
  // owned_ is null when the file is borrowed. It only keeps an owned file alive; reads always go
  // through file_.
  FileRange(const File& f, FilePtr owned, int64_t off, int64_t size)
      : file_(f), owned_(std::move(owned)), off_(off), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> Read(char* buf, size_t n) override {
    // Clamps n to what the range still holds: a 100-byte range with 90 consumed allows 10. A
    // finished range returns 0 without touching the file.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - consumed_));
    if (n == 0) return size_t{0};
    DOVRANE_ASSIGN(size_t got, file_.ReadAt(off_ + consumed_, buf, n));
    // A zero-byte read before the range is complete means the file is shorter than offset plus
    // size.
    if (got == 0) return Failf("upload body ended after {} of {} bytes", consumed_, size_);
    consumed_ += static_cast<int64_t>(got);
    return got;
  }
  bool Rewind() override {
    consumed_ = 0;
    return true;
  }

 private:
  const File& file_;
  FilePtr owned_;
  int64_t off_, size_;
};

class Stream : public Body {
 public:
  Stream(ReadStream& s, int64_t size) : s_(s), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - consumed_));
    if (n == 0) return size_t{0};
    DOVRANE_ASSIGN(size_t got, s_.Read(buf, n));
    if (got == 0) return Failf("upload body ended after {} of {} bytes", consumed_, size_);
    consumed_ += static_cast<int64_t>(got);
    // The probe runs once, when the declared bytes are all taken, before curl sends this last
    // chunk.
    if (consumed_ == size_) {
      // Refuse a stream longer than declared before its last bytes leave,
      // so that the server never stores a truncated object as complete.
      char probe;
      DOVRANE_ASSIGN(size_t more, s_.Read(&probe, 1));
      if (more > 0) return Failf("upload body is longer than the declared {} bytes", size_);
    }
    return got;
  }
  // Bytes taken from a stream cannot be read again, so only an untouched stream counts as rewound.
  bool Rewind() override { return consumed_ == 0; }

 private:
  ReadStream& s_;
  int64_t size_;
};

}  // namespace

std::unique_ptr<Body> MemoryBody(std::string data) { return std::make_unique<Memory>(std::move(data)); }

std::unique_ptr<Body> FileBody(const File& file, int64_t offset, int64_t size) {
  return std::make_unique<FileRange>(file, nullptr, offset, size);
}

std::unique_ptr<Body> FileBody(FilePtr file, int64_t offset, int64_t size) {
  // The reference is bound before the move, because the moved-from pointer is left empty.
  const File& f = *file;
  return std::make_unique<FileRange>(f, std::move(file), offset, size);
}

std::unique_ptr<Body> StreamBody(ReadStream& stream, int64_t size) {
  return std::make_unique<Stream>(stream, size);
}

}  // namespace dovrane::client
