// Byte streams: the reader interface that the object store, uploads and
// downloads pass around, so that no file is ever held whole in memory.
// Not thread-safe: a stream belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file.h"

namespace dovrane {

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads up to n bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the underlying resource; further reads fail. Idempotent.
  virtual void Close() {}
  // For a stream over a plain file: its descriptor and the range still to be
  // read, so that a server can send it with sendfile(2). -1 otherwise.
  virtual int Fd() const { return -1; }
  virtual int64_t FdOffset() const { return 0; }
  virtual int64_t Remaining() const { return -1; }
  // Records that the caller consumed n bytes directly through Fd().
  virtual void Advance(int64_t n) {}
  // The name of the plain file this stream reads whole, when its owner gives
  // the file away (it never writes it again): a store on the same file
  // system may then link the file into place instead of copying it. Empty
  // otherwise.
  virtual std::string LinkablePath() const { return ""; }
  // The SHA-256 (lower-case hex) of the bytes this stream still yields,
  // when its owner knows it already (an upload hashed while it was spooled),
  // so that a store need not read them once more to learn it. Empty when
  // unknown.
  virtual std::string KnownSHA256() const { return ""; }
};

using Reader = std::unique_ptr<ReadStream>;

class StringReader : public ReadStream {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t Remaining() const override { return static_cast<int64_t>(data_.size() - pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a file from offset, at most limit bytes (limit < 0: to the end),
// with positional reads, so the file's own position is never relied on and
// Fd() can be handed to sendfile(2) or copy_file_range(2) in between.
class FileReader : public ReadStream {
 public:
  FileReader(FilePtr file, int64_t offset = 0, int64_t limit = -1);
  ~FileReader() override;
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override;
  int Fd() const override { return file_->Fd(); }
  int64_t FdOffset() const override { return offset_; }
  int64_t Remaining() const override;
  void Advance(int64_t n) override;
  std::string LinkablePath() const override;
  std::string KnownSHA256() const override;
  // Gives the file away: see ReadStream::LinkablePath.
  void GiveAway() { givenAway_ = true; }
  // The SHA-256 of the whole file, as its owner knows it: see
  // ReadStream::KnownSHA256 (which tells it only while the stream is still
  // at the start of a whole file).
  void KnowSHA256(std::string hex) { sha256_ = std::move(hex); }

 private:
  // Still at the start of the whole file, which is open.
  bool whole() const;

  FilePtr file_;
  int64_t offset_;
  int64_t limit_;  // bytes left, or -1
  bool givenAway_ = false;
  std::string sha256_;  // of the whole file; empty: unknown
};

// Opens a file for reading as a stream. Errors: "open <path>: <reason>".
Result<Reader> OpenFile(const std::string& path);

// Copies src to a sink until the end; returns the number of bytes copied.
using Sink = std::function<Status(const char* data, size_t n)>;
Result<int64_t> Copy(ReadStream& src, const Sink& sink, size_t bufSize = 128 << 10);
// Reads the whole stream, failing with "<what> is larger than <max> bytes"
// beyond max.
Result<std::string> ReadAll(ReadStream& src, size_t max, std::string_view what = "document");

}  // namespace dovrane
