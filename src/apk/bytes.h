// Little-endian reads over untrusted bytes. Every read is bounds-checked and
// reports failure instead of reading past the end, so the decoders built on
// it cannot overrun their input. Thread-safe (values only).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace dovrane::apk {

inline uint16_t Le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t Le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t Le64(const char* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }

inline void PutLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}

// A forward cursor over a byte range.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : d_(data) {}

  size_t Remaining() const { return d_.size() - pos_; }
  bool Empty() const { return pos_ == d_.size(); }
  std::string_view Rest() const { return d_.substr(pos_); }

  bool U32(uint32_t& v) {
    if (Remaining() < 4) return false;
    v = Le32(d_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (Remaining() < 8) return false;
    v = Le64(d_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (Remaining() < n) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // A 32-bit little-endian length followed by that many bytes.
  bool LengthPrefixed(std::string_view& out) {
    size_t save = pos_;
    uint32_t n;
    if (!U32(n) || !Bytes(n, out)) {
      pos_ = save;
      return false;
    }
    return true;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace dovrane::apk
