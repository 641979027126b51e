/*
 * Reads Android resource chunks and the string pool inside one. ReadChunk checks a chunk header's
 * sizes. Parse keeps the pool's offset table and string area as views into the chunk, and locate
 * turns an index into the start and length of its characters. Parse runs locate on every index
 * once, so a pool with any string out of bounds is rejected whole rather than at lookup. UTF-8
 * pools are returned as stored; UTF-16 pools are converted code unit by code unit.
 */
#include "apk/string_pool.h"

#include "apk/bytes.h"

namespace dovrane::apk {

namespace {

// Encodes code point r as one to four UTF-8 bytes chosen by its range; for example U+00E9 gives
// 0xC3 0xA9.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

// Layout is type at 0, header size at 2 and total size at 4, all little-endian; the view is cut to
// the total size, so bytes after it stay for the next chunk.
std::optional<Chunk> ReadChunk(std::string_view data, uint16_t minHeader) {
  if (data.size() < 8) return std::nullopt;
  Chunk c;
  c.type = Le16(data.data());
  c.headerSize = Le16(data.data() + 2);
  uint32_t size = Le32(data.data() + 4);
  if (c.headerSize < minHeader || c.headerSize < 8 || size < c.headerSize || size > data.size())
    return std::nullopt;
  c.bytes = data.substr(0, size);
  return c;
}

Result<StringPool> StringPool::Parse(const Chunk& chunk) {
  std::string_view b = chunk.bytes;
  if (chunk.type != res::kStringPool || chunk.headerSize < 28) return Failf("bad string pool header");
  // After the 8-byte chunk header come the string count, style count and flags, then the starts of
  // the string and style data, both relative to the chunk start.
  uint32_t count = Le32(b.data() + 8), styles = Le32(b.data() + 12), flags = Le32(b.data() + 16);
  uint32_t stringsStart = Le32(b.data() + 20), stylesStart = Le32(b.data() + 24);
  // Widened to 64 bits so a huge count cannot wrap the offset table's size.
  if (uint64_t{chunk.headerSize} + uint64_t{count} * 4 > b.size()) return Failf("string offsets outside the pool");
  StringPool p;
  p.count_ = count;
  // Flag bit 8 (0x100) marks a UTF-8 pool; otherwise strings are UTF-16.
  p.utf8_ = (flags & (1u << 8)) != 0;
  p.offsets_ = b.substr(chunk.headerSize, size_t{count} * 4);
  if (count > 0) {
    if (stringsStart > b.size()) return Failf("strings outside the pool");
    size_t end = b.size();
    // When styles follow the strings, the string area stops where styles begin, so no string may
    // run into style data.
    if (styles > 0 && stylesStart > stringsStart && stylesStart <= b.size()) end = stylesStart;
    p.strings_ = b.substr(stringsStart, end - stringsStart);
  }
  size_t start, length;
  for (uint32_t i = 0; i < count; i++)
    if (!p.locate(i, start, length)) return Failf("string {} outside the pool", i);
  return p;
}

bool StringPool::locate(uint32_t i, size_t& start, size_t& length) const {
  // Offsets are relative to the start of strings_, not of the chunk.
  size_t at = Le32(offsets_.data() + size_t{i} * 4);
  const std::string_view s = strings_;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (utf8_) {
    // UTF-16 length, then UTF-8 length, each one or two bytes.
    for (int field = 0; field < 2; field++) {
      if (at >= s.size()) return false;
      // A length byte with its high bit set takes the next byte as its low 8 bits: 0x85 0x02 gives
      // (5 << 8) | 2 = 1282; only the second field, the UTF-8 byte count, survives the loop.
      length = byte(at) & 0x7F;
      if (byte(at++) & 0x80) {
        if (at >= s.size()) return false;
        length = (length << 8) | byte(at++);
      }
    }
    start = at;
    return length <= s.size() - at;
  }
  // A UTF-16 length is one 16-bit unit, or two when its high bit is set: 0x8001 then 0x0002 gives
  // (1 << 16) | 2 = 65538 code units.
  if (at > s.size() || s.size() - at < 2) return false;
  length = Le16(s.data() + at);
  at += 2;
  if (length & 0x8000) {
    if (s.size() - at < 2) return false;
    length = ((length & 0x7FFF) << 16) | Le16(s.data() + at);
    at += 2;
  }
  start = at;
  // Length counts 2-byte units, so it must fit in half of what remains.
  return length <= (s.size() - at) / 2;
}

bool StringPool::Equals(uint32_t i, std::string_view ascii) const {
  size_t start = 0, length = 0;
  // An ASCII text has one byte and one code unit per character, so a length mismatch rules it out
  // before any character is read.
  if (i >= count_ || !locate(i, start, length) || length != ascii.size()) return false;
  if (utf8_) return strings_.substr(start, length) == ascii;
  for (size_t k = 0; k < length; k++)
    if (Le16(strings_.data() + start + 2 * k) != static_cast<unsigned char>(ascii[k])) return false;
  return true;
}

std::string StringPool::At(uint32_t i) const {
  size_t start = 0, length = 0;
  if (i >= count_ || !locate(i, start, length)) return "";
  if (utf8_) return std::string(strings_.substr(start, length));
  std::string out;
  out.reserve(length);
  const char* p = strings_.data() + start;
  for (size_t k = 0; k < length; k++) {
    uint32_t u = Le16(p + 2 * k);
    // A high surrogate followed by a low one joins into one code point: 0xD83D then 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < length) {
      uint32_t lo = Le16(p + 2 * (k + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        k++;
        continue;
      }
    }
    // Any surrogate left unpaired becomes U+FFFD.
    appendUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace dovrane::apk
