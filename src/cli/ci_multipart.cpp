/*
 * Streams a multipart/form-data request body built from an ordered list of segments. MultipartForm
 * adds a header segment for each part, followed by either the field's bytes held in memory or a
 * file segment that holds only a path and a byte count. Finish then appends the closing boundary
 * and moves the list into a FormBody. FormBody hands the segments out in order through Read,
 * opening each file when it is first needed and closing it once its recorded size has been read
 * and nothing is found past it. Size is the sum of the segment sizes, fixed at construction, and
 * Rewind starts again from the first segment.
 */
#include "cli/ci_multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "util/encoding.h"
#include "util/file.h"
#include "util/quote.h"
#include "util/random.h"

namespace dovrane::cli::ci {
namespace {

// The read position is the pair seg_ (which segment) and off_ (how far into it); both persist
// between Read calls, so one call can span several segments or stop partway through one.
class FormBody : public client::Body {
 public:
  explicit FormBody(std::vector<MultipartForm::Segment> segs) : segs_(std::move(segs)) {
    for (const auto& s : segs_) size_ += s.size;
  }
  int64_t Size() const override { return size_; }

  Result<size_t> Read(char* buf, size_t n) override {
    size_t out = 0;
    while (out < n && seg_ < segs_.size()) {
      const MultipartForm::Segment& s = segs_[seg_];
      int64_t left = s.size - off_;
      // A segment is only stepped past on the pass after its last byte was read, so the growth
      // check in endFile runs then, possibly at the start of the next Read call.
      if (left == 0) {
        if (s.file) DOVRANE_TRY(endFile(s));
        ++seg_;
        off_ = 0;
        continue;
      }
      // Takes the smaller of the room left in buf and the bytes left in the segment; for example,
      // n = 100 with out = 70 and 50 bytes left gives want = 30.
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - out), left));
      size_t got;
      if (!s.file) {
        std::memcpy(buf + out, s.data.data() + off_, want);
        got = want;
      } else {
        DOVRANE_TRY(open(s));
        // ReadAt may return fewer bytes than requested; the loop then carries on from the advanced
        // offset.
        DOVRANE_ASSIGN(got, file_->ReadAt(off_, buf + out, want));
        // Zero bytes before the recorded size is reached means the file has shrunk since it was
        // measured.
        if (got == 0)
          return Failf("read {}: the file is shorter than the {} bytes it had when it was hashed", s.path,
                       s.size);
      }
      out += got;
      off_ += static_cast<int64_t>(got);
    }
    consumed_ += static_cast<int64_t>(out);
    return out;
  }

  // Dropping the open file makes the next Read reopen it, so a retried request resends the same
  // bytes from the start.
  bool Rewind() override {
    file_.reset();
    seg_ = 0;
    off_ = 0;
    consumed_ = 0;
    return true;
  }

 private:
  // A file that grew since it was hashed would be sent cut short; the
  // service would then refuse its digest, but the cause reads better here.
  Status endFile(const MultipartForm::Segment& s) {
    // The probe reads one byte at offset size; any byte found there means the file is now longer.
    // The file is closed before the result is checked, so the next file segment opens its own
    // file.
    DOVRANE_TRY(open(s));
    char probe;
    DOVRANE_ASSIGN(size_t more, file_->ReadAt(s.size, &probe, 1));
    file_.reset();
    if (more > 0) return Failf("read {}: the file grew past the {} bytes it had when it was hashed", s.path, s.size);
    return Ok();
  }

  Status open(const MultipartForm::Segment& s) {
    // Keeps the already open file, so each file is opened once per pass rather than once per Read
    // call.
    if (file_) return Ok();
    DOVRANE_ASSIGN(file_, OpenRead(s.path));
    return Ok();
  }

  std::vector<MultipartForm::Segment> segs_;
  int64_t size_ = 0;
  size_t seg_ = 0;
  int64_t off_ = 0;
  FilePtr file_;
};

// Used to refuse names that would end a part header early.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Escapes only backslash and double quote; for example, a"b\c becomes "a\"b\\c", with the
// surrounding quotes added.
std::string QuoteParam(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The boundary is hex-encoded so that it can go into ContentType unquoted.
MultipartForm::MultipartForm() : MultipartForm(HexEncode(RandomString(30))) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartForm::header(std::string_view disposition, bool file) {
  // Every part after the first begins with CRLF, and that CRLF ends the previous part's body; the
  // first boundary has nothing before it.
  std::string h = first_ ? "--" : "\r\n--";
  first_ = false;
  h += boundary_;
  h += "\r\nContent-Disposition: ";
  h += disposition;
  h += "\r\n";
  if (file) h += "Content-Type: application/octet-stream\r\n";
  h += "\r\n";
  segments_.push_back(Segment{h, "", static_cast<int64_t>(h.size())});
}

Status MultipartForm::Field(std::string_view name, std::string_view value) {
  if (hasLineBreak(name)) return Failf("form field {} holds a line break", Quote(name));
  header(fmt::format("form-data; name={}", QuoteParam(name)), false);
  segments_.push_back(Segment{std::string(value), "", static_cast<int64_t>(value.size())});
  return Ok();
}

Status MultipartForm::File(std::string_view name, std::string_view fileName, std::string path, int64_t size) {
  if (hasLineBreak(name)) return Failf("form field {} holds a line break", Quote(name));
  if (hasLineBreak(fileName))
    return Failf("file name {} holds a line break, which a part header cannot carry", Quote(fileName));
  header(fmt::format("form-data; name={}; filename={}", QuoteParam(name), QuoteParam(fileName)), true);
  // The size is taken as given and is not measured here; FormBody fails the read if the file no
  // longer matches it.
  segments_.push_back(Segment{"", std::move(path), size, true});
  return Ok();
}

std::unique_ptr<client::Body> MultipartForm::Finish() {
  // On a form with no parts, the closing delimiter is written without a leading CRLF. first_ is
  // reset so that a later part starts like a first one.
  std::string close = (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n";
  segments_.push_back(Segment{close, "", static_cast<int64_t>(close.size())});
  first_ = true;
  return std::make_unique<FormBody>(std::move(segments_));
}

}  // namespace dovrane::cli::ci
