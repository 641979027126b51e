// A streaming reader of multipart/form-data bodies (RFC 7578 over the
// multipart syntax of RFC 2046). Boost.Beast parses HTTP messages but has no
// multipart reader, and no packaged library streams parts without holding
// them, so this one is ours. It needs nothing but a ReadStream.
//
// Memory is bounded by one buffer (64 KiB by default) plus one part's header
// block (at most 64 KiB): a part's content passes through the buffer to the
// caller however long it is.
//
// Rules kept:
// - The preamble before the first boundary line and anything after the
//   closing delimiter ("--boundary--") are ignored; the epilogue is not read.
// - The first boundary line may open the body without a line break before it.
//   After that, a delimiter is a line break, "--" and the boundary, followed by
//   optional spaces and tabs (transport padding) and the end of the line.
//   "--boundary" followed by any other text is content, not a delimiter.
// - Line breaks: the first boundary line decides. When it ends in CRLF (as
//   the standard wants) every delimiter needs its CRLF, and a bare LF before
//   "--boundary" is content. When it ends in a bare LF, delimiters are LF
//   "--boundary" for the whole body, as many lenient readers (Go's among them)
//   accept. Header lines end in LF with or without CR before it.
// - A part's header block, its empty line included, may hold 64 KiB;
//   longer is an error.
// - A body that ends inside a part or before its closing delimiter is an
//   error: no part is ever taken as complete without its delimiter.
// - A Content-Disposition that cannot be parsed leaves the disposition and its
//   parameters empty rather than failing the body; callers skip such parts.
//
// Errors are values of the kind kMultipart ("multipart: ..."), except that a
// failure of the underlying stream is returned as the stream gave it. The
// first error sticks: every later call returns it again.
//
// Not thread-safe: a reader and its part stream belong to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace dovrane {

// The kind of every syntax error in a multipart body.
inline const Sentinel kMultipart{"multipart"};

// True when b is a boundary RFC 2046 allows: 1 to 70 characters from letters,
// digits and '()+_,-./:=? and the space, not ending in a space.
bool ValidBoundary(std::string_view b);

// The boundary of a Content-Type value such as
// `multipart/form-data; boundary="a b"`. Fails when the type is not
// multipart/form-data, or the boundary is missing or invalid.
Result<std::string> MultipartBoundary(std::string_view contentType);

// What a part's headers say about it.
struct PartHeaders {
  std::string disposition;  // Content-Disposition type in lower case ("form-data"), or empty
  std::string name;         // its "name" parameter
  std::string filename;     // its "filename" parameter
  std::string contentType;  // the Content-Type value as sent, or empty
};

class MultipartReader {
 public:
  static constexpr size_t kBufferSize = 64 << 10;
  static constexpr size_t kHeaderLimit = 64 << 10;

  // body must outlive the reader. bufferSize below a few hundred bytes is
  // raised; an invalid boundary makes every call fail.
  MultipartReader(ReadStream& body, std::string_view boundary, size_t bufferSize = kBufferSize);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, discarding what is left of the current one;
  // nullopt after the closing delimiter.
  Result<std::optional<PartHeaders>> NextPart();

  // The current part's content; 0 bytes at its end. Before the first part
  // and after the last it is empty.
  ReadStream& Part() { return part_; }

  // The size of the one buffer that content passes through.
  size_t BufferCapacity() const { return cap_; }

 private:
  class PartStream : public ReadStream {
   public:
    explicit PartStream(MultipartReader& r) : r_(r) {}
    Result<size_t> Read(char* buf, size_t n) override { return r_.readPart(buf, n); }

   private:
    MultipartReader& r_;
  };

  enum class State { kStart, kInPart, kAtDelimiter, kDone, kFailed };
  enum class LineEnd { kEnd, kClose, kOther };

  Result<size_t> readPart(char* out, size_t n);
  void scan();
  Status fill();
  Result<bool> ensure(size_t k);
  Result<LineEnd> afterBoundary(bool first);
  Result<bool> firstBoundary();
  Status skipLine();
  Result<PartHeaders> readHeaders();
  Status readHeaderLine(std::string& line, size_t& total);
  Error fail(Error e);
  Error malformed(std::string_view detail) { return fail(Error::Of(kMultipart, detail)); }

  ReadStream& src_;
  std::string dash_;   // "--" boundary
  std::string delim_;  // line break, "--", boundary
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the buffered bytes
  bool eof_ = false;
  bool crlf_ = true;
  State state_ = State::kStart;
  std::optional<Error> err_;
  // Within a part: how many buffered bytes from pos_ are content for
  // certain, whether a delimiter of delimLen_ bytes follows them, and whether
  // no content byte was consumed yet.
  size_t safe_ = 0;
  bool delimFound_ = false;
  bool needMore_ = false;  // the last scan could not decide without more bytes
  size_t delimLen_ = 0;
  bool partStart_ = false;
  PartStream part_;
};

}  // namespace dovrane
