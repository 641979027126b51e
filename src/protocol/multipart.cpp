/*
 * Reads a multipart/form-data body as a stream through one fixed buffer. MultipartBoundary takes
 * the boundary from a Content-Type. NextPart skips the preamble or the rest of the current part,
 * passes the boundary line and parses the part's headers. readPart then hands out content up to
 * the next delimiter. The unread bytes are buf_[pos_, end_). scan sets safe_, the count of those
 * bytes that are surely content, so a delimiter is never handed out as data. The first error is
 * kept in err_ and returned by every later call.
 */
#include "protocol/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane {
namespace {

bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }

// RFC 2045 "tspecials": the characters a parameter value must quote.
bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // A token character is printable ASCII other than space and the tspecials.
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// RFC 9110 "tchar": the characters of a header field name.
bool isTChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The '\0' guard matters because strchr finds its string's own terminator, which would let a NUL
  // pass as a name character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

void skipSpaceTab(std::string_view& s) {
  while (!s.empty() && isSpaceTab(s.front())) s.remove_prefix(1);
}

// Returns the longest token prefix, possibly empty, and advances s past it.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

// A token or a quoted string; nullopt when malformed.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    std::string_view t = consumeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  // The scan starts after the opening quote and leaves s just past the closing one. A string that
  // is never closed is malformed.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only a special character: browsers send Windows
    // paths with plain backslashes in them.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      // Example: filename="C:\dir\a.txt" keeps both backslashes, while \" yields a quote.
      out += s[++i];
      continue;
    }
    // A line break inside quotes is malformed.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// "type[/subtype] *(; name=value)": a Content-Type or Content-Disposition.
// A repeated parameter makes the value malformed.
std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  skipSpaceTab(v);
  std::string_view t = consumeToken(v);
  if (t.empty()) return std::nullopt;
  mt.type = ToLower(t);
  // The subtype is optional, so a Content-Disposition of "form-data" parses.
  if (!v.empty() && v[0] == '/') {
    v.remove_prefix(1);
    std::string_view sub = consumeToken(v);
    if (sub.empty()) return std::nullopt;
    mt.type += '/';
    mt.type += ToLower(sub);
  }
  while (true) {
    skipSpaceTab(v);
    if (v.empty()) return mt;
    if (v[0] != ';') return std::nullopt;
    v.remove_prefix(1);
    skipSpaceTab(v);
    if (v.empty()) return mt;  // a trailing semicolon
    std::string_view key = consumeToken(v);
    if (key.empty()) return std::nullopt;
    skipSpaceTab(v);
    if (v.empty() || v[0] != '=') return std::nullopt;
    v.remove_prefix(1);
    skipSpaceTab(v);
    auto value = consumeValue(v);
    if (!value) return std::nullopt;
    // Names are lowered before emplace, so "name=a; NAME=b" is a repeat and the whole value is
    // refused.
    if (!mt.params.emplace(ToLower(key), std::move(*value)).second) return std::nullopt;
  }
}

// Whether the bytes p[0, avail) that begin with (a prefix of) a delimiter of
// plen bytes are a delimiter: 1 yes, -1 no, 0 not known without more bytes.
// After the boundary come transport padding or a line break, or "--".
int afterPrefix(const char* p, size_t avail, size_t plen) {
  // Example: with dash "--xyz" (plen 5), five bytes give 0, "--xyz\r" gives 1, "--xyz-" gives 0
  // and "--xyzA" gives -1, because the boundary is only a prefix of longer text.
  if (avail <= plen) return 0;
  char c = p[plen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (avail == plen + 1) return 0;
    if (p[plen + 1] == '-') return 1;
  }
  return -1;
}

// Keeps at most 100 bytes of a bad line for messages.
std::string_view clip(std::string_view s) { return s.substr(0, 100); }

}  // namespace

bool ValidBoundary(std::string_view b) {
  // Example: "abc def" is accepted, while "abc " and any text holding ';' are refused.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt) return Fail(Error::Of(kMultipart, fmt::format("malformed Content-Type {}", Quote(contentType))));
  if (mt->type != "multipart/form-data")
    return Fail(Error::Of(kMultipart, fmt::format("Content-Type {} is not multipart/form-data", Quote(mt->type))));
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) return Fail(Error::Of(kMultipart, "Content-Type has no boundary parameter"));
  if (!ValidBoundary(it->second))
    return Fail(Error::Of(kMultipart, fmt::format("invalid boundary {}: it must be 1 to 70 letters, digits, "
                                                  "spaces or '()+_,-./:=? and not end in a space",
                                                  Quote(it->second))));
  return it->second;
}

// The buffer is at least 256 bytes. firstBoundary and scan need a whole "--boundary" plus the
// bytes after it buffered at once, and a valid boundary is at most 70 bytes.
MultipartReader::MultipartReader(ReadStream& body, std::string_view boundary, size_t bufferSize)
    : src_(body),
      dash_("--" + std::string(boundary)),
      cap_(std::max<size_t>(bufferSize, 256)),
      buf_(new char[cap_]),
      part_(*this) {
  if (!ValidBoundary(boundary)) malformed(fmt::format("invalid boundary {}", Quote(boundary)));
}

Error MultipartReader::fail(Error e) {
  // Only the first error is kept; later ones still set kFailed but return that first error.
  if (!err_) err_ = std::move(e);
  state_ = State::kFailed;
  return *err_;
}

Status MultipartReader::fill() {
  // Unread bytes move to the front so that all free space is at the end. safe_ counts from pos_,
  // so it stays valid across the move.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Never happens: every caller needs far fewer bytes than the buffer holds.
  if (end_ == cap_) return Fail(fail(Error("multipart: buffer full")));
  auto n = src_.Read(buf_.get() + end_, cap_ - end_);
  if (!n) return Fail(fail(n.error()));
  // A zero-byte read marks the end of input. Callers look at eof_ only after the buffered bytes
  // are used up.
  if (*n == 0) eof_ = true;
  end_ += *n;
  return Ok();
}

Result<bool> MultipartReader::ensure(size_t k) {
  // Returns false when input ends with fewer than k bytes buffered; those bytes stay in place.
  while (end_ - pos_ < k) {
    if (eof_) return false;
    DOVRANE_TRY(fill());
  }
  return true;
}

void MultipartReader::scan() {
  // Only bytes before a delimiter that may begin in the buffer count as safe. If no candidate is
  // found, every buffered byte is content.
  const char* d = buf_.get() + pos_;
  const size_t len = end_ - pos_;
  safe_ = len;
  delimFound_ = false;
  // Some writers put the boundary of an empty part right after its blank
  // line, without a line break of its own; at the start of the content that
  // still ends the part.
  if (partStart_ && std::memcmp(d, dash_.data(), std::min(len, dash_.size())) == 0) {
    int r = afterPrefix(d, len, dash_.size());
    if (r >= 0) {
      // With r == 0 nothing is safe yet; the part may be empty, and more bytes must decide.
      safe_ = 0;
      delimFound_ = r > 0;
      delimLen_ = dash_.size();
      return;
    }
  }
  size_t i = 0;
  while (i < len) {
    // Candidates start at the delimiter's first byte, a line break. One cut off by the buffer's
    // end gives r == 0 and is held back. Example: delim_ "\r\n--b" and buffer "abc\r\n--" give
    // safe_ = 3, with no delimiter found yet.
    const auto* p = static_cast<const char*>(std::memchr(d + i, delim_[0], len - i));
    if (!p) return;
    size_t j = static_cast<size_t>(p - d);
    if (std::memcmp(p, delim_.data(), std::min(len - j, delim_.size())) == 0) {
      int r = afterPrefix(p, len - j, delim_.size());
      if (r >= 0) {
        safe_ = j;
        delimFound_ = r > 0;
        delimLen_ = delim_.size();
        return;
      }
    }
    // A candidate rejected with -1, such as "\r\n--bx", is content; the search resumes one byte
    // later.
    i = j + 1;
  }
}

// A null out discards the bytes; NextPart uses this to skip the rest of a part.
Result<size_t> MultipartReader::readPart(char* out, size_t n) {
  if (err_) return Fail(*err_);
  if (state_ != State::kInPart || n == 0) return size_t{0};
  while (true) {
    if (safe_ > 0) {
      size_t k = std::min(safe_, n);
      if (out) std::memcpy(out, buf_.get() + pos_, k);
      pos_ += k;
      safe_ -= k;
      partStart_ = false;
      return k;
    }
    // The safe bytes are used up and a whole delimiter follows, so the part ends; NextPart will
    // step over the delimiter.
    if (delimFound_) {
      state_ = State::kAtDelimiter;
      return size_t{0};
    }
    // needMore_ stops a rescan of bytes that could not be decided. Only a fill clears it.
    if (pos_ < end_ && !needMore_) {
      scan();
      needMore_ = safe_ == 0 && !delimFound_;
      continue;
    }
    // A body that ends inside a part, before its delimiter, is malformed.
    if (eof_) return Fail(malformed("unexpected end of body"));
    DOVRANE_TRY(fill());
    needMore_ = false;
  }
}

Result<MultipartReader::LineEnd> MultipartReader::afterBoundary(bool first) {
  DOVRANE_ASSIGN(bool two, ensure(2));
  // "--" right after a boundary closes the body; no line break is needed after it.
  if (two && buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
    pos_ += 2;
    return LineEnd::kClose;
  }
  while (true) {
    while (pos_ < end_ && isSpaceTab(buf_[pos_])) ++pos_;
    if (pos_ < end_) break;
    if (eof_) return Fail(malformed("unexpected end of body"));
    DOVRANE_TRY(fill());
  }
  // The first boundary's line end sets crlf_. After a CRLF start, a later bare LF is not a line
  // end.
  if (buf_[pos_] == '\n') {
    if (first) {
      crlf_ = false;
    } else if (crlf_) {
      return LineEnd::kOther;
    }
    ++pos_;
    return LineEnd::kEnd;
  }
  // After the padding, any character other than a line break is unexpected text.
  if (buf_[pos_] != '\r') return LineEnd::kOther;
  DOVRANE_ASSIGN(bool crlf, ensure(2));
  // A lone '\r' as the body's last byte is an unexpected end.
  if (!crlf) return Fail(malformed("unexpected end of body"));
  if (buf_[pos_ + 1] != '\n') return LineEnd::kOther;
  pos_ += 2;
  if (first) crlf_ = true;
  return LineEnd::kEnd;
}

// Discards through the next '\n'; used for preamble lines before the first boundary.
Status MultipartReader::skipLine() {
  while (true) {
    const char* b = buf_.get();
    const auto* p = static_cast<const char*>(std::memchr(b + pos_, '\n', end_ - pos_));
    if (p) {
      pos_ = static_cast<size_t>(p - b) + 1;
      return Ok();
    }
    pos_ = end_;
    if (eof_) return Fail(malformed("body ends before the first boundary"));
    DOVRANE_TRY(fill());
  }
}

Result<bool> MultipartReader::firstBoundary() {
  while (true) {
    // A buffered "--boundary" always fits, since dash_ is at most 72 bytes and the buffer at least
    // 256.
    DOVRANE_ASSIGN(bool have, ensure(dash_.size()));
    if (!have) return Fail(malformed("body ends before the first boundary"));
    if (std::memcmp(buf_.get() + pos_, dash_.data(), dash_.size()) == 0) {
      pos_ += dash_.size();
      DOVRANE_ASSIGN(LineEnd e, afterBoundary(true));
      // A close delimiter first, as in "--b--", means a body with no parts.
      if (e == LineEnd::kClose) return false;
      if (e == LineEnd::kEnd) {
        // The delimiter includes the line break before the boundary, so that break is not part
        // content. Example: "--b\r\n" gives "\r\n--b".
        delim_ = (crlf_ ? "\r\n" : "\n") + dash_;
        return true;
      }
    }
    DOVRANE_TRY(skipLine());
  }
}

Status MultipartReader::readHeaderLine(std::string& line, size_t& total) {
  line.clear();
  while (true) {
    const char* b = buf_.get();
    const auto* p = static_cast<const char*>(std::memchr(b + pos_, '\n', end_ - pos_));
    size_t take = p ? static_cast<size_t>(p - (b + pos_)) + 1 : end_ - pos_;
    total += take;
    // The limit covers all of a part's header lines together. It is checked before appending, so
    // an endless line stops early.
    if (total > kHeaderLimit) return Fail(malformed(fmt::format("part headers longer than {} bytes", kHeaderLimit)));
    line.append(b + pos_, take);
    pos_ += take;
    if (p) break;
    if (eof_) return Fail(malformed("unexpected end of body"));
    DOVRANE_TRY(fill());
  }
  // The '\n' is always there: the loop only breaks once one was found.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Ok();
}

Result<PartHeaders> MultipartReader::readHeaders() {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;
  size_t total = 0;
  while (true) {
    DOVRANE_TRY(readHeaderLine(line, total));
    if (line.empty()) break;
    if (isSpaceTab(line[0])) {
      // A folded line continues the field before it.
      if (fields.empty()) return Fail(malformed(fmt::format("malformed part header line {}", Quote(clip(line)))));
      std::string_view more = trimSpaceTab(line);
      std::string& value = fields.back().second;
      // Example: "a" followed by the folded line "  b" becomes "a b".
      if (!more.empty() && !value.empty()) value += ' ';
      value += more;
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = std::string_view(line).substr(0, colon);
    // The name must be non-empty tchars; "Bad Name: x" fails on its space.
    if (colon == std::string::npos || name.empty() || !std::all_of(name.begin(), name.end(), isTChar))
      return Fail(malformed(fmt::format("malformed part header line {}", Quote(clip(line)))));
    fields.emplace_back(std::string(name), std::string(trimSpaceTab(std::string_view(line).substr(colon + 1))));
  }

  PartHeaders h;
  bool sawDisposition = false, sawType = false;
  // Only the first Content-Disposition and the first Content-Type count. A disposition that does
  // not parse leaves name and filename empty instead of failing.
  for (const auto& [name, value] : fields) {
    if (!sawDisposition && EqualFold(name, "Content-Disposition")) {
      sawDisposition = true;
      if (auto mt = parseMediaType(value)) {
        h.disposition = mt->type;
        // operator[] yields an empty string for a missing parameter.
        h.name = mt->params["name"];
        h.filename = mt->params["filename"];
      }
    } else if (!sawType && EqualFold(name, "Content-Type")) {
      sawType = true;
      h.contentType = value;
    }
  }
  return h;
}

Result<std::optional<PartHeaders>> MultipartReader::NextPart() {
  if (err_) return Fail(*err_);
  switch (state_) {
    case State::kDone:
    case State::kFailed:
      return std::nullopt;
    case State::kStart: {
      DOVRANE_ASSIGN(bool more, firstBoundary());
      if (!more) {
        state_ = State::kDone;
        return std::nullopt;
      }
      break;
    }
    case State::kInPart:
      while (state_ == State::kInPart) DOVRANE_TRY(readPart(nullptr, SIZE_MAX));
      [[fallthrough]];
    case State::kAtDelimiter: {
      // The scan that found the delimiter also saw it whole in the buffer.
      pos_ += delimLen_;
      DOVRANE_ASSIGN(LineEnd e, afterBoundary(false));
      if (e == LineEnd::kClose) {
        state_ = State::kDone;
        return std::nullopt;
      }
      if (e == LineEnd::kOther) return Fail(malformed("unexpected text after a boundary"));
      break;
    }
  }
  DOVRANE_ASSIGN(PartHeaders h, readHeaders());
  state_ = State::kInPart;
  // Scan state is reset for the new part. partStart_ lets scan accept a delimiter with no line
  // break of its own at the content's start.
  safe_ = 0;
  delimFound_ = false;
  needMore_ = false;
  partStart_ = true;
  return std::optional<PartHeaders>(std::move(h));
}

}  // namespace dovrane
