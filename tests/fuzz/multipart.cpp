// Fuzzes the multipart reader: the Content-Type boundary parser on the first
// line, and the body after it read in two ways that must agree exactly:
// whole, through a large buffer; and in the fuzzer's choice of small reads,
// through the smallest buffer. Parts, headers, contents and error texts may
// not depend on how the bytes arrived.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/multipart.h"

namespace {

using namespace dovrane;

class Chunked : public ReadStream {
 public:
  Chunked(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, sizes_[turn_++ % sizes_.size()], data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t turn_ = 0;
  size_t pos_ = 0;
};

// Everything the reader reported, and how it ended.
struct Transcript {
  std::string parts;
  std::string outcome;  // "end" or the error text
};

Transcript transcript(ReadStream& src, std::string_view boundary, size_t bufferSize, size_t readSize) {
  MultipartReader r(src, boundary, bufferSize);
  Transcript t;
  std::vector<char> buf(readSize);
  for (int parts = 0;; ++parts) {
    auto h = r.NextPart();
    if (!h) {
      t.outcome = "error " + h.error().message();
      return t;
    }
    if (!*h) {
      t.outcome = "end";
      return t;
    }
    const PartHeaders& p = **h;
    t.parts += "part " + p.disposition + "|" + p.name + "|" + p.filename + "|" + p.contentType + "\n";
    // Every third part is left after its first few bytes, to exercise discarding.
    size_t limit = parts % 3 == 2 ? readSize : SIZE_MAX;
    size_t got = 0;
    while (got < limit) {
      auto n = r.Part().Read(buf.data(), std::min(buf.size(), limit - got));
      if (!n) {
        t.outcome = "error " + n.error().message();
        return t;
      }
      if (*n == 0) break;
      if (*n > buf.size()) std::abort();
      t.parts.append(buf.data(), *n);
      got += *n;
    }
    t.parts += "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: a Content-Type to take the boundary from; second byte after
  // it: the read sizes; the rest: the body.
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 2 > in.size()) return 0;
  std::string_view contentType = in.substr(0, nl);
  auto seed = static_cast<uint8_t>(in[nl + 1]);
  std::string_view body = in.substr(nl + 2);

  auto boundary = MultipartBoundary(contentType);
  std::string b = boundary ? *boundary : "frontier";
  if (boundary && !ValidBoundary(*boundary)) std::abort();

  // Whole reads through the large buffer, and the fuzzer's small reads
  // through the smallest buffer, with the same reads from the parts: the
  // same transcript.
  size_t readSize = 1 + (seed % 5);
  Chunked whole(body, {body.size() + 1});
  Transcript a = transcript(whole, b, MultipartReader::kBufferSize, readSize);
  Chunked pieces(body, {size_t{1} + (seed & 7), size_t{1} + (seed >> 3), 1});
  Transcript c = transcript(pieces, b, 0, readSize);
  if (a.parts != c.parts || a.outcome != c.outcome) std::abort();
  // Reading more of the half-read parts changes what they show, never how
  // the body ends.
  Chunked again(body, {body.size() + 1});
  if (transcript(again, b, MultipartReader::kBufferSize, 1 << 16).outcome != a.outcome) std::abort();
  return 0;
}
