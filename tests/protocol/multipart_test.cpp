/*
 * Tests MultipartReader and MultipartBoundary. A table of bodies is fed through every possible
 * source read size, and further tests cover skipping unread content, the 64 KiB header limit,
 * quoted boundaries, sticky stream errors and streaming a 64 MiB part. readAll drives the reader
 * as a caller would: NextPart for each header, then Part().Read until it returns zero, then one
 * more Read to confirm the end holds. ChunkedReader supplies bodies in cycling piece sizes.
 * Generator synthesizes a long body while recording how many bytes the reader pulled and its
 * largest single request.
 */
#include "protocol/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chunked_reader.h"

namespace dovrane {
namespace {

using testing::ChunkedReader;

// Holds the header fields plus the part's whole content. The defaulted == lets expected cases be
// written positionally in this field order, and an absent header is an empty string.
struct Part {
  std::string disposition, name, filename, contentType, content;
  bool operator==(const Part&) const = default;
};

// Lets gtest print a mismatching Part. PrintToString escapes the content, so CR, LF and other
// control bytes stay visible.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.disposition << " name=" << p.name << " filename=" << p.filename << " type=" << p.contentType
            << " content=" << ::testing::PrintToString(p.content) << "}";
}

// Every part of body, each part's content read in pieces of readSize.
Result<std::vector<Part>> readAll(ReadStream& body, std::string_view boundary, size_t readSize,
                                  size_t bufferSize = MultipartReader::kBufferSize) {
  // bufferSize defaults to the reader's own size; tests pass smaller values to force content
  // across buffer refills.
  MultipartReader r(body, boundary, bufferSize);
  std::vector<Part> out;
  std::vector<char> buf(readSize);
  while (true) {
    // DOVRANE_ASSIGN returns early from readAll with the reader's error. A null header means the
    // closing delimiter was reached, and the parts gathered so far are the result.
    DOVRANE_ASSIGN(auto h, r.NextPart());
    if (!h) return out;
    // Content starts empty and is filled only through Part().Read, so header parsing and content
    // delivery are checked separately.
    Part p{h->disposition, h->name, h->filename, h->contentType, ""};
    while (true) {
      // Reading in pieces of readSize, as small as one byte, shows a part's content does not
      // depend on where the caller's reads fall.
      DOVRANE_ASSIGN(size_t n, r.Part().Read(buf.data(), buf.size()));
      if (n == 0) break;
      p.content.append(buf.data(), n);
    }
    // The end of a part stays the end.
    DOVRANE_ASSIGN(size_t again, r.Part().Read(buf.data(), buf.size()));
    // A second Read after zero must also give zero; otherwise the reader would be leaking bytes
    // from the next part or the epilogue.
    if (again != 0) return Failf("part read on after its end");
    out.push_back(std::move(p));
  }
}

// Header prefix for a named form-data part; each use appends the quoted name.
const std::string kCD = "Content-Disposition: form-data; name=";

// One table row: a label for the trace, the raw body with boundary "frontier", the parts expected
// on success, and the error text expected on failure.
struct BodyCase {
  std::string what;
  std::string body;
  std::vector<Part> want;
  std::string err;  // when not empty: the whole error text
};

// The rows cover CRLF and LF-only bodies, preamble and epilogue, transport padding, near-miss
// delimiters inside content, empty parts, header parameter parsing, and each way a body can end or
// go wrong.
std::vector<BodyCase> bodyCases() {
  // The part most rows expect: field a, content "hello", with no filename or type.
  Part a{"form-data", "a", "", "", "hello"};
  return {
      {"two parts, CRLF",
       "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier\r\n" + kCD +
           "\"f\"; filename=\"x.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nbin\r\n\r\ndata\r\n"
           "--frontier--\r\n",
       {a, {"form-data", "f", "x.bin", "application/octet-stream", "bin\r\n\r\ndata"}},
       ""},
      {"preamble and epilogue ignored",
       "This is the preamble.\r\nIt says --frontier in passing.\r\n--frontier\r\n" + kCD +
           "\"a\"\r\n\r\nhello\r\n--frontier--\r\nepilogue\r\n--frontier\r\n" + kCD + "\"b\"\r\n\r\nnot a part\r\n",
       {a},
       ""},
      {"preamble line that only starts like the boundary",
       "--frontierX\r\n--frontier-\r\n--frontier \tx\r\n--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier--",
       {a},
       ""},
      {"transport padding after boundaries",
       "--frontier \t \r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier\t\r\n" + kCD +
           "\"b\"\r\n\r\nx\r\n--frontier--  \r\n",
       {a, {"form-data", "b", "", "", "x"}},
       ""},
      {"boundary-like text inside a part",
       "--frontier\r\n" + kCD +
           "\"a\"\r\n\r\n\r\n--frontierX\r\n--frontier-x\n--frontier\r\nz--frontier\r\r\n-frontier\r\n--\r\n"
           "--frontier--",
       {{"form-data", "a", "", "", "\r\n--frontierX\r\n--frontier-x\n--frontier\r\nz--frontier\r\r\n-frontier\r\n--"}},
       ""},
      {"empty part",
       "--frontier\r\n" + kCD + "\"e\"\r\n\r\n\r\n--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier--\r\n",
       {{"form-data", "e", "", "", ""}, a},
       ""},
      {"empty part whose boundary follows its blank line directly",
       "--frontier\r\n" + kCD + "\"e\"\r\n\r\n--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier--\r\n",
       {{"form-data", "e", "", "", ""}, a},
       ""},
      {"part without Content-Disposition, part without headers",
       "--frontier\r\nContent-Type: text/plain\r\n\r\nabc\r\n--frontier\r\n\r\ndef\r\n--frontier--\r\n",
       {{"", "", "", "text/plain", "abc"}, {"", "", "", "", "def"}},
       ""},
      {"no parts at all", "preamble\r\n--frontier--\r\n", {}, ""},
      {"text right after the closing delimiter", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier--junk", {a}, ""},
      {"LF-only body",
       "--frontier\n" + kCD + "\"a\"\n\nhello\n--frontier\n" + kCD + "\"b\"\n\nx\r\ny\n--frontier--\n",
       {a, {"form-data", "b", "", "", "x\r\ny"}},
       ""},
      {"a bare LF before the boundary is content in a CRLF body",
       "--frontier\r\n" + kCD + "\"a\"\r\n\r\nx\n--frontier\r\ny\r\n--frontier--\r\n",
       {{"form-data", "a", "", "", "x\n--frontier\r\ny"}},
       ""},
      {"parameters: case, quoting, escapes, bare backslashes",
       "--frontier\r\ncontent-disposition: FORM-DATA; NAME=\"we ird\\\"q\";filename=\"C:\\dir\\f.txt\"\r\n"
       "CONTENT-TYPE:text/plain; charset=utf-8 \r\n\r\nx\r\n--frontier--\r\n",
       {{"form-data", "we ird\"q", "C:\\dir\\f.txt", "text/plain; charset=utf-8", "x"}},
       ""},
      {"folded header line",
       "--frontier\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\nhello\r\n--frontier--\r\n",
       {a},
       ""},
      {"unreadable Content-Disposition leaves the part unnamed",
       "--frontier\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--frontier\r\n"
       "Content-Disposition: form-data; name=a; name=b\r\n\r\ny\r\n--frontier--\r\n",
       {{"", "", "", "", "x"}, {"", "", "", "", "y"}},
       ""},
      {"empty body", "", {}, "multipart: body ends before the first boundary"},
      {"no boundary line", "just some text\r\n--frontie\r\n", {}, "multipart: body ends before the first boundary"},
      {"ends inside a part", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello", {}, "multipart: unexpected end of body"},
      {"ends inside a part's headers", "--frontier\r\n" + kCD + "\"a\"\r\n", {}, "multipart: unexpected end of body"},
      {"ends after a boundary line", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier\r\n", {},
       "multipart: unexpected end of body"},
      {"ends on a boundary", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier", {},
       "multipart: unexpected end of body"},
      {"ends on half a closing delimiter", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier-", {},
       "multipart: unexpected end of body"},
      {"ends after the first boundary", "--frontier", {}, "multipart: unexpected end of body"},
      {"text after a boundary", "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier x\r\n", {},
       "multipart: unexpected text after a boundary"},
      {"bare LF after a boundary in a CRLF body",
       "--frontier\r\n" + kCD + "\"a\"\r\n\r\nhello\r\n--frontier\n" + kCD + "\"b\"\r\n\r\nx\r\n--frontier--\r\n", {},
       "multipart: unexpected text after a boundary"},
      {"header line without a colon", "--frontier\r\nno colon here\r\n\r\nx\r\n--frontier--\r\n", {},
       "multipart: malformed part header line \"no colon here\""},
      {"header name with a space", "--frontier\r\nBad Name: x\r\n\r\nx\r\n--frontier--\r\n", {},
       "multipart: malformed part header line \"Bad Name: x\""},
      {"folded line first", "--frontier\r\n folded\r\n\r\nx\r\n--frontier--\r\n", {},
       "multipart: malformed part header line \" folded\""},
  };
}

// Each row runs for every split of the source and three caller read sizes. A result that changed
// with the split would mean the reader's state depends on where reads end.
TEST(MultipartReader, ReadsBodiesSplitAtEveryReadSize) {
  for (const BodyCase& c : bodyCases()) {
    SCOPED_TRACE(c.what);
    // Every size of underlying read from 1 byte to the whole body, then
    // uneven mixes; the parts themselves read in small and large pieces.
    std::vector<std::vector<size_t>> splits;
    // k runs to size + 1, so both a read of exactly the body and one larger than it are tried. For
    // the empty body that is only k = 1.
    for (size_t k = 1; k <= c.body.size() + 1; ++k) splits.push_back({k});
    // Uneven cycles move the piece edges to shifting offsets against the delimiter, including
    // inside it.
    splits.push_back({1, 2, 3, 5, 7, 11, 13});
    splits.push_back({13, 1, 64, 2});
    for (const auto& sizes : splits) {
      // Caller reads of 1 and 3 bytes split content at every position. 4096 is larger than any
      // part's content in the table, so it takes each part in one read.
      for (size_t readSize : {size_t{1}, size_t{3}, size_t{4096}}) {
        ChunkedReader body(c.body, sizes);
        auto got = readAll(body, "frontier", readSize);
        // The label records the split and read size, so a failure names the exact combination.
        std::string split = ::testing::PrintToString(sizes) + " read " + std::to_string(readSize);
        // An empty err means success is expected. Otherwise the whole message must match, and the
        // error must carry the kMultipart kind, unlike the stream failure in ErrorsStick.
        if (c.err.empty()) {
          ASSERT_TRUE(got) << split << ": " << got.error().message();
          ASSERT_EQ(*got, c.want) << split;
        } else {
          ASSERT_FALSE(got) << split;
          ASSERT_EQ(got.error().message(), c.err) << split;
          ASSERT_TRUE(got.error().Is(kMultipart)) << split;
        }
      }
    }
  }
}

// NextPart must discard whatever of the current part the caller left unread (none, one byte, all
// but one, or all) and still find the next part.
TEST(MultipartReader, NextPartDiscardsTheRestOfAPart) {
  // 300000 bytes of content is many times the 1024-byte buffer, so discarding has to run through
  // many refills.
  std::string body = "--frontier\r\n" + kCD + "\"a\"\r\n\r\n" + std::string(300000, 'x') + "\r\n--frontier\r\n" + kCD +
                     "\"b\"\r\n\r\nsecond\r\n--frontier--\r\n";
  for (size_t taken : {size_t{0}, size_t{1}, size_t{299999}, size_t{300000}}) {
    SCOPED_TRACE(taken);
    // Source pieces of 1000 and 7 bytes make the delimiter's position vary against the 1024-byte
    // buffer.
    ChunkedReader src(body, {1000, 7});
    MultipartReader r(src, "frontier", 1024);
    auto first = r.NextPart();
    ASSERT_TRUE(first && *first);
    // Sized to taken up front so reads land directly in the string; taken 0 skips the loop and
    // checks that an untouched part is skipped.
    std::string got(taken, '\0');
    size_t have = 0;
    // Part().Read may return fewer bytes than asked, so this loops until taken bytes are in hand.
    // Zero before then would mean the part ended early.
    while (have < taken) {
      auto n = r.Part().Read(got.data() + have, taken - have);
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    // The bytes read before skipping must be the part's own, not shifted by the skip.
    EXPECT_EQ(got, std::string(taken, 'x'));
    auto second = r.NextPart();
    ASSERT_TRUE(second && *second) << (second ? "end" : second.error().message());
    // The second part is found by name after the skip.
    EXPECT_EQ((*second)->name, "b");
    char buf[16];
    auto n = r.Part().Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // "second" is six bytes and fits the 16-byte buffer, so one read must return all of it.
    EXPECT_EQ(std::string(buf, *n), "second");
    auto end = r.NextPart();
    ASSERT_TRUE(end);
    // The closing delimiter gives a successful empty result, not an error.
    EXPECT_FALSE(*end);
    // The end stays the end.
    EXPECT_FALSE(*r.NextPart());
  }
}

// The limit counts the whole header block, from the first header line through the empty line that
// ends it. Exactly kHeaderLimit bytes pass and one more fails.
TEST(MultipartReader, HeaderBlockIsLimitedTo64KiB) {
  // "X-Pad: " + pad + CRLF, then the empty line: exactly limit bytes in all.
  auto body = [](size_t blockSize) {
    // For 65536 the pad is 65536 − 7 ("X-Pad: ") − 2 (its CRLF) − 2 (the empty line) = 65525
    // bytes, so the block totals 65536.
    std::string pad(blockSize - 7 - 2 - 2, 'p');
    return "--frontier\r\nX-Pad: " + pad + "\r\n\r\ncontent\r\n--frontier--\r\n";
  };
  // Source reads below and above the limit both have to enforce it at the same byte.
  for (size_t readSize : {size_t{1000}, size_t{70000}}) {
    // The block that exactly meets the limit must still yield its part's content.
    ChunkedReader fits(body(MultipartReader::kHeaderLimit), {readSize});
    auto ok = readAll(fits, "frontier", 100);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].content, "content");

    // One byte more must fail with the limit named in the message.
    ChunkedReader over(body(MultipartReader::kHeaderLimit + 1), {readSize});
    auto bad = readAll(over, "frontier", 100);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "multipart: part headers longer than 65536 bytes");
  }
  // One endless header line fails at the limit, not at the end of the body.
  ChunkedReader endless("--frontier\r\nX: " + std::string(10 << 20, 'p'), {65536});
  // The body has no empty line, so a reader that waited for it would instead report an unexpected
  // end of body.
  auto bad = readAll(endless, "frontier", 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "multipart: part headers longer than 65536 bytes");
}

// A quoted boundary may hold spaces and colons. "--a b:x" differs only in its last character and
// so stays content.
TEST(MultipartReader, QuotedBoundaryWithSpaces) {
  auto b = MultipartBoundary("multipart/form-data; boundary=\"a b:c\"");
  ASSERT_TRUE(b) << b.error().message();
  // Pieces of 5 bytes cut the delimiter itself in two.
  ChunkedReader body("--a b:c\r\n" + kCD + "\"a\"\r\n\r\n--a b:x\r\n--a b:c--\r\n", {5});
  // The boundary taken from the Content-Type, quotes removed, is what the reader gets.
  auto got = readAll(body, *b, 100);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].content, "--a b:x");
}

// A stream failure comes back unchanged rather than as a multipart error, and it is kept. Later
// calls return it without reading the stream again.
TEST(MultipartReader, ErrorsStick) {
  class Failing : public ReadStream {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // The first call returns the whole prefix and every later call fails, so any further read
      // reaches the failure.
      if (calls_++ > 0) return Failf("read body: connection reset");
      std::string s = "--frontier\r\n" + kCD + "\"a\"\r\n\r\nabc";
      size_t k = std::min(n, s.size());
      std::memcpy(buf, s.data(), k);
      return k;
    }
    int calls_ = 0;
  } src;
  MultipartReader r(src, "frontier");
  auto first = r.NextPart();
  // The headers are complete in the first read, so the part is found before the stream fails.
  ASSERT_TRUE(first && *first);
  char buf[64];
  // What is certainly content comes first; the stream's failure, unchanged, next.
  auto n = r.Part().Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // "abc" can be given out only once the reader knows no delimiter starts within it. It comes
  // before the failure, not lost with it.
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto failed = r.Part().Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read body: connection reset");
  // The error keeps its own kind, so callers can tell a broken stream from a malformed body.
  EXPECT_FALSE(failed.error().Is(kMultipart));
  auto next = r.NextPart();
  ASSERT_FALSE(next);
  // The stored failure is returned again, not replaced by an end-of-body or multipart error.
  EXPECT_EQ(next.error().message(), "read body: connection reset");
  // Exactly two calls show NextPart returned the stored error without a third read.
  EXPECT_EQ(src.calls_, 2);
}

// The constructor accepts any boundary. An empty one is reported by the first NextPart, with the
// boundary quoted.
TEST(MultipartReader, RefusesAnInvalidBoundary) {
  StringReader src("--\r\n\r\n--");
  MultipartReader r(src, "");
  auto got = r.NextPart();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "multipart: invalid boundary \"\"");
}

// A long part generated on the fly, with bytes that often look like the
// start of a delimiter, counting what the reader pulls from it.
class Generator : public ReadStream {
 public:
  // The stream is head, then contentSize generated bytes, then tail, one byte sequence delivered
  // in that order.
  Generator(std::string head, uint64_t contentSize, std::string tail)
      : head_(std::move(head)), size_(contentSize), tail_(std::move(tail)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Records the largest request, so the test can check the reader never asks for more than its
    // buffer.
    maxRequest = std::max(maxRequest, n);
    size_t done = 0;
    // Fills all of n while bytes remain. A short count happens only at the end of the stream, and
    // zero marks the end.
    while (done < n) {
      if (pulled < head_.size()) {
        buf[done++] = head_[pulled++];
      } else if (pulled < head_.size() + size_) {
        buf[done++] = ContentByte(pulled++ - head_.size());
      } else if (pulled < head_.size() + size_ + tail_.size()) {
        buf[done++] = tail_[pulled++ - head_.size() - size_];
      } else {
        break;
      }
    }
    return done;
  }
  // Near misses of "\r\n--frontier" every few dozen bytes.
  static char ContentByte(uint64_t i) {
    static const std::string pattern = "\r\n--frontie\r\n--frontierX\r\r\n-abc\n--frontier\r\n";
    // Each 97-byte stretch starts with the pattern's bytes and continues with a letter sequence.
    // Near misses therefore recur every 97 bytes, and any byte can be recomputed from its index
    // for checking.
    return i % 97 < pattern.size() ? pattern[i % 97] : static_cast<char>('a' + (i * 7) % 26);
  }
  // Bytes handed to the reader so far; the test reads it to bound how far ahead the reader
  // buffers.
  uint64_t pulled = 0;
  size_t maxRequest = 0;

 private:
  std::string head_;
  uint64_t size_;
  std::string tail_;
};

// 64 MiB through a default-sized buffer shows content streams in bounded memory and stays
// byte-exact despite near-miss delimiters.
TEST(MultipartReader, StreamsALongPartThroughItsBuffer) {
  const uint64_t size = 64ull << 20;
  const std::string head = "--frontier\r\n" + kCD + "\"big\"\r\n\r\n";
  Generator src(head, size, "\r\n--frontier--\r\n");
  MultipartReader r(src, "frontier");
  // BufferCapacity must report the default size, because the bounds below are stated in terms of
  // it.
  const size_t cap = r.BufferCapacity();
  EXPECT_EQ(cap, MultipartReader::kBufferSize);

  auto h = r.NextPart();
  // The head fits well within one buffer, so the part is found without reading far into its
  // content.
  ASSERT_TRUE(h && *h);
  // Finding the part pulled no more than one buffer.
  EXPECT_LE(src.pulled, cap);

  // The caller's 1 MiB reads exceed the buffer, yet the reader's own requests to the source must
  // stay within it, as checked after the loop.
  std::vector<char> buf(1 << 20);
  uint64_t delivered = 0;
  bool same = true;
  while (true) {
    auto n = r.Part().Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // Comparison stops at the first mismatch, but delivered keeps counting so the size check still
    // runs.
    for (size_t i = 0; i < *n && same; ++i) same = buf[i] == Generator::ContentByte(delivered + i);
    delivered += *n;
    // The reader never holds more than one buffer of bytes it has not given out.
    ASSERT_LE(src.pulled - head.size() - delivered, cap);
  }
  EXPECT_TRUE(same);
  // Every generated byte is delivered and none of the tail's delimiter is included.
  EXPECT_EQ(delivered, size);
  // No single request to the source exceeded the buffer, whatever the caller asked for.
  EXPECT_LE(src.maxRequest, cap);
  auto end = r.NextPart();
  ASSERT_TRUE(end) << end.error().message();
  // After the part, only the closing delimiter remains, so NextPart reports the end.
  EXPECT_FALSE(*end);
}

// Type and parameter names match regardless of case, quotes are removed, and spaces around '=' and
// a trailing ';' are accepted. A boundary must be 1 to 70 allowed characters and not end in a
// space. An unquoted '@', a repeated boundary parameter or an unclosed quote makes the
// Content-Type malformed, and only multipart/form-data is accepted.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    std::string contentType, want, err;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data;Boundary=\"a b:c\"", "a b:c", ""},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW;",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW", ""},
      {"multipart/form-data; boundary = \"" + std::string(70, 'b') + "\"", std::string(70, 'b'), ""},
      {"multipart/form-data; boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?", ""},
      {"multipart/form-data", "", "multipart: Content-Type has no boundary parameter"},
      {"multipart/form-data; boundary=\"\"", "",
       "multipart: invalid boundary \"\": it must be 1 to 70 letters, digits, spaces or '()+_,-./:=? and not end in "
       "a space"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: invalid boundary \"" + std::string(71, 'b') +
           "\": it must be 1 to 70 letters, digits, spaces or '()+_,-./:=? and not end in a space"},
      {"multipart/form-data; boundary=\"ab \"", "",
       "multipart: invalid boundary \"ab \": it must be 1 to 70 letters, digits, spaces or '()+_,-./:=? and not end "
       "in a space"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "",
       "multipart: invalid boundary \"a\\\"b\": it must be 1 to 70 letters, digits, spaces or '()+_,-./:=? and not "
       "end in a space"},
      {"multipart/form-data; boundary=a@b", "", "multipart: malformed Content-Type \"multipart/form-data; boundary=a@b\""},
      {"application/json; boundary=abc", "", "multipart: Content-Type \"application/json\" is not multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "multipart: Content-Type \"multipart/mixed\" is not multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b", "",
       "multipart: malformed Content-Type \"multipart/form-data; boundary=a; boundary=b\""},
      {"multipart/form-data; boundary=\"abc", "",
       "multipart: malformed Content-Type \"multipart/form-data; boundary=\\\"abc\""},
      {"", "", "multipart: malformed Content-Type \"\""},
  };
  // Each case expects either the boundary or the exact error text; the Content-Type is printed on
  // failure to identify the row.
  for (const Case& c : cases) {
    auto got = MultipartBoundary(c.contentType);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.contentType << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.contentType;
    } else {
      ASSERT_FALSE(got) << c.contentType;
      EXPECT_EQ(got.error().message(), c.err) << c.contentType;
    }
  }
}

}  // namespace
}  // namespace dovrane
