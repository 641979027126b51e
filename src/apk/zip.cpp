/*
 * Reads zip archives over a random-access reader. Open finds the end record near the file's end,
 * switches to the zip64 record when a field is saturated, checks that the central directory lies
 * before the end record, and walks it once to confirm its entry count. walk streams directory
 * records through a WindowReader and hands each decoded entry to a callback; Find uses it to pick
 * an entry by name. Read then checks that entry's local header and copies or inflates its content
 * under a size limit, checking size and CRC. readEntry joins Find and Read and turns their
 * outcomes into errors.
 */
#include "apk/zip.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "apk/bytes.h"
#include "apk/signature.h"

namespace dovrane::apk {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// The end record is 22 bytes before its comment; a directory record is 46 bytes before its name,
// extra field and comment.
constexpr int64_t kEndSize = 22;
constexpr int64_t kDirHeader = 46;
constexpr size_t kWindow = 256 << 10;

// Reads a range of the file through one window, so that walking a directory
// of many small records costs few reads.
class WindowReader {
 public:
  // bufStart_ starts at the range's start with an empty buffer, so the first View always reads.
  WindowReader(const RandomAccess& r, int64_t start, int64_t end) : r_(r), end_(end), bufStart_(start) {}

  // The returned view points into buf_ and lasts only until a View that reloads, so callers must
  // finish with one view, or copy it, before asking for the next; a reload reads at least a window
  // from off, clipped at end_.
  bool View(int64_t off, size_t n, std::string_view& out) {
    // Written as end_ - off so that off + n cannot overflow.
    if (off < 0 || off > end_ || static_cast<int64_t>(n) > end_ - off) return false;
    if (off < bufStart_ || off + static_cast<int64_t>(n) > bufStart_ + static_cast<int64_t>(buf_.size())) {
      size_t want = static_cast<size_t>(std::min<int64_t>(std::max(n, kWindow), end_ - off));
      buf_.resize(want);
      auto got = r_.ReadAt(off, buf_.data(), want);
      // A short read empties the buffer so no stale bytes are served next time.
      if (!got || *got != want) {
        buf_.clear();
        return false;
      }
      bufStart_ = off;
    }
    out = std::string_view(buf_.data() + (off - bufStart_), n);
    return true;
  }

 private:
  const RandomAccess& r_;
  int64_t end_;
  int64_t bufStart_;
  std::vector<char> buf_;
};

// The zip64 extra field replaces each 32-bit field that holds 0xFFFFFFFF,
// in this order.
bool applyZip64Extra(std::string_view extra, ZipEntry& e) {
  // Each extra record is a 2-byte id and a 2-byte length, then the body; only id 1 is read, and
  // records before it are skipped.
  Cursor c(extra);
  while (c.Remaining() >= 4) {
    std::string_view head, body;
    c.Bytes(4, head);
    uint16_t id = Le16(head.data()), len = Le16(head.data() + 2);
    // A record whose length runs past the extra field fails the entry.
    if (!c.Bytes(len, body)) return false;
    if (id != 0x0001) continue;
    Cursor f(body);
    // Only saturated fields are present, in size, compressed size, offset order; a body too short
    // for them fails.
    if (e.size == 0xFFFFFFFF && !f.U64(e.size)) return false;
    if (e.compressedSize == 0xFFFFFFFF && !f.U64(e.compressedSize)) return false;
    if (e.localOffset == 0xFFFFFFFF && !f.U64(e.localOffset)) return false;
    return true;
  }
  // Without a zip64 record the 32-bit values stay as read.
  return true;
}

}  // namespace

Result<ZipArchive> ZipArchive::Open(const RandomAccess& r, int64_t size) {
  if (size < kEndSize) return Failf("file too short");
  // The end record can be followed by a comment of at most 65535 bytes, so it lies in the last 22
  // + 65535 bytes.
  int64_t tailLen = std::min<int64_t>(size, kEndSize + 65535);
  std::string tail(static_cast<size_t>(tailLen), '\0');
  auto got = r.ReadAt(size - tailLen, tail.data(), tail.size());
  if (!got || *got != tail.size()) return Failf("cannot read the end of the file");
  int64_t at = -1;
  // Scans backwards from the last place a record fits and takes the first signature whose comment
  // length, at +20, ends inside the tail; for a 100-byte file the scan starts at 78.
  for (int64_t i = tailLen - kEndSize; i >= 0; i--) {
    const char* p = tail.data() + i;
    if (Le32(p) == kEndSig && i + kEndSize + Le16(p + 20) <= tailLen) {
      at = i;
      break;
    }
  }
  if (at < 0) return Failf("no end of central directory");
  const char* end = tail.data() + at;
  // Absolute offset of the end record in the file.
  int64_t endOffset = size - tailLen + at;

  ZipArchive z(r, size);
  // Entry total at +10, directory size at +12 and directory offset at +16.
  z.count_ = Le16(end + 10);
  z.cdSize_ = Le32(end + 12);
  z.cdOffset_ = Le32(end + 16);
  // A field at its maximum asks for the zip64 locator, which sits in the 20 bytes just before the
  // end record; without a locator the 32-bit values are used as read.
  if ((z.count_ == 0xFFFF || z.cdSize_ == 0xFFFFFFFF || z.cdOffset_ == 0xFFFFFFFF) && endOffset >= 20) {
    char loc[20], rec[56];
    auto n = r.ReadAt(endOffset - 20, loc, sizeof loc);
    if (n && *n == sizeof loc && Le32(loc) == kLocator64Sig) {
      // Locator +8 holds the zip64 end record's offset; in that record +32 is the entry total, +40
      // the directory size and +48 its offset.
      uint64_t recOffset = Le64(loc + 8);
      if (recOffset > static_cast<uint64_t>(endOffset)) return Failf("bad zip64 locator");
      n = r.ReadAt(static_cast<int64_t>(recOffset), rec, sizeof rec);
      if (!n || *n != sizeof rec || Le32(rec) != kEnd64Sig) return Failf("bad zip64 end record");
      uint64_t cdSize = Le64(rec + 40), cdOffset = Le64(rec + 48);
      if (cdSize > static_cast<uint64_t>(size) || cdOffset > static_cast<uint64_t>(size))
        return Failf("bad zip64 end record");
      z.count_ = Le64(rec + 32);
      z.cdSize_ = static_cast<int64_t>(cdSize);
      z.cdOffset_ = static_cast<int64_t>(cdOffset);
      z.zip64_ = true;
    }
  }
  // The directory must end by the start of the end record.
  if (z.cdOffset_ + z.cdSize_ > endOffset) return Failf("central directory outside the file");
  uint64_t seen = 0;
  // Counts the directory's records by walking it fully once.
  z.walk([](const ZipEntry&) { return true; }, &seen);
  // A plain end record keeps only 16 bits of the count, so only the low 16 bits are compared:
  // 70000 records match a count of 4464.
  bool countOK = z.zip64_ ? seen == z.count_ : (seen & 0xFFFF) == (z.count_ & 0xFFFF);
  if (!countOK) return Failf("central directory holds {} entries, its end says {}", seen, z.count_);
  return z;
}

bool ZipArchive::walk(const std::function<bool(const ZipEntry&)>& fn, uint64_t* seen) const {
  int64_t end = cdOffset_ + cdSize_;
  WindowReader w(*r_, cdOffset_, end);
  int64_t off = cdOffset_;
  uint64_t n = 0;
  std::string_view h, name, extra;
  // Records are read one after another from the directory start; a missing signature or a record
  // that does not fit ends the walk.
  while (w.View(off, kDirHeader, h) && Le32(h.data()) == kDirSig) {
    ZipEntry e;
    // Header fields are flags at +8, method +10, CRC +16, compressed size +20, size +24, name,
    // extra and comment lengths at +28, +30 and +32, and the local header offset at +42.
    e.flags = Le16(h.data() + 8);
    e.method = Le16(h.data() + 10);
    e.crc32 = Le32(h.data() + 16);
    e.compressedSize = Le32(h.data() + 20);
    e.size = Le32(h.data() + 24);
    uint16_t nameLen = Le16(h.data() + 28), extraLen = Le16(h.data() + 30), commentLen = Le16(h.data() + 32);
    e.localOffset = Le32(h.data() + 42);
    // h is done with before this View, which may reload the window, and the name is copied before
    // the extra field is viewed.
    if (!w.View(off + kDirHeader, nameLen, name)) break;
    e.name = std::string(name);
    if (!w.View(off + kDirHeader + nameLen, extraLen, extra) || !applyZip64Extra(extra, e)) break;
    // The comment is only skipped, so its length is checked against the directory end without
    // reading it.
    if (end - (off + kDirHeader + nameLen + extraLen) < commentLen) break;
    off += kDirHeader + nameLen + extraLen + commentLen;
    // An entry is counted before fn sees it, so one that stops the walk is included in seen.
    n++;
    if (!fn(e)) break;
  }
  if (seen) *seen = n;
  return true;
}

std::optional<ZipEntry> ZipArchive::Find(std::string_view name) const {
  std::optional<ZipEntry> found;
  walk(
      [&](const ZipEntry& e) {
        if (e.name != name) return true;
        found = e;
        return false;
      },
      nullptr);
  return found;
}

ZipArchive::ReadError ZipArchive::Read(const ZipEntry& e, size_t limit, std::string& out) const {
  out.clear();
  // Flag bit 0 marks an encrypted entry.
  if (e.flags & 1) return ReadError::kUnreadable;  // encrypted
  if (e.localOffset > static_cast<uint64_t>(size_)) return ReadError::kUnreadable;
  char local[30];
  auto got = r_->ReadAt(static_cast<int64_t>(e.localOffset), local, sizeof local);
  if (!got || *got != sizeof local || Le32(local) != kLocalSig) return ReadError::kUnreadable;
  // The local header is 30 bytes; its own name and extra lengths, at +26 and +28, place the data,
  // since the local extra field may differ in length from the directory's.
  uint16_t nameLen = Le16(local + 26), extraLen = Le16(local + 28);
  // Android refuses an entry whose local name differs from its directory
  // name; reading it anyway would let the two disagree about the content.
  std::string localName(nameLen, '\0');
  got = r_->ReadAt(static_cast<int64_t>(e.localOffset) + 30, localName.data(), nameLen);
  if (!got || *got != nameLen || localName != e.name) return ReadError::kUnreadable;
  int64_t dataStart = static_cast<int64_t>(e.localOffset) + 30 + nameLen + extraLen;
  // The compressed bytes must fit between the data start and the file's end; min keeps the
  // subtraction from going negative when the data start lies past the end.
  if (e.compressedSize > static_cast<uint64_t>(size_ - std::min(size_, dataStart)))
    return ReadError::kUnreadable;
  int64_t compressed = static_cast<int64_t>(e.compressedSize);

  if (e.method == 0) {
    // Reading one byte past limit detects a too-large entry without reading it all: with limit 100
    // and 1000 stored bytes, 101 are read and kTooLarge is returned.
    size_t n = static_cast<size_t>(std::min<uint64_t>(e.compressedSize, uint64_t{limit} + 1));
    out.resize(n);
    got = r_->ReadAt(dataStart, out.data(), n);
    if (!got || *got != n) return ReadError::kUnreadable;
    if (n > limit) return ReadError::kTooLarge;
  } else if (e.method == 8) {
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ReadError::kUnreadable;
    std::vector<char> in(64 << 10);
    int64_t consumed = 0;
    size_t produced = 0;
    ReadError result = ReadError::kNone;
    while (true) {
      if (produced > limit) { result = ReadError::kTooLarge; break; }
      // Input is fed in pieces of up to 64 KiB, each only after zlib has used the previous one.
      if (zs.avail_in == 0 && consumed < compressed) {
        size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(in.size()), compressed - consumed));
        got = r_->ReadAt(dataStart + consumed, in.data(), k);
        if (!got || *got != k) { result = ReadError::kUnreadable; break; }
        consumed += static_cast<int64_t>(k);
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(k);
      }
      // Output grows by at most 1 MiB a round and never past limit + 1 in total, so one byte over
      // limit is enough to report kTooLarge; room is at least 1 because produced is at most limit
      // here.
      size_t room = std::min<size_t>(limit + 1 - produced, 1 << 20);
      out.resize(produced + room);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      int rc = inflate(&zs, Z_NO_FLUSH);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // No progress possible: the stream is cut short, or broken.
      if (rc != Z_BUF_ERROR || zs.avail_in != 0 || consumed >= compressed) { result = ReadError::kUnreadable; break; }
    }
    inflateEnd(&zs);
    // Drops the unused room left by the last round.
    out.resize(produced);
    // A stream that ends just after passing limit is still too large.
    if (result == ReadError::kNone && produced > limit) result = ReadError::kTooLarge;
    if (result != ReadError::kNone) {
      if (result == ReadError::kTooLarge) out.clear();
      return result;
    }
  } else {
    return ReadError::kUnreadable;
  }
  // The content size must match the directory's size exactly.
  if (out.size() != e.size) return ReadError::kUnreadable;
  // A zero CRC is not checked.
  if (e.crc32 != 0) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const Bytef* p = reinterpret_cast<const Bytef*>(out.data());
    for (size_t left = out.size(); left > 0;) {
      // crc32 takes a uInt length, so the content goes in pieces of at most 1 GiB.
      uInt k = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      crc = crc32(crc, p, k);
      p += k;
      left -= k;
    }
    if (crc != e.crc32) return ReadError::kUnreadable;
  }
  return ReadError::kNone;
}

Result<std::optional<std::string>> readEntry(const ZipArchive& zip, std::string_view name, size_t limit) {
  std::optional<ZipEntry> e = zip.Find(name);
  // A missing entry is not an error but an empty optional.
  if (!e) return std::optional<std::string>();
  std::string data;
  switch (zip.Read(*e, limit, data)) {
    case ZipArchive::ReadError::kNone: return std::optional<std::string>(std::move(data));
    case ZipArchive::ReadError::kTooLarge: return Fail(invalid("{} is too large", name));
    case ZipArchive::ReadError::kUnreadable: break;
  }
  return Fail(invalid("{} cannot be read", name));
}

}  // namespace dovrane::apk
