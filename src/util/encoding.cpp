/*
 * Encodes bytes as base64 (padded standard or unpadded URL alphabet), unpadded base32 and lower-
 * or upper-case hex, and decodes base64 and hex. Base64 encoding packs three bytes into 24 bits
 * and emits four 6-bit symbols; decoding reads quanta of four symbols through 256-entry tables
 * built once from the same alphabets and reports the input offset of the first bad byte. The
 * allocating hex forms reserve twice the input size and delegate to the appending ones.
 */
#include "util/encoding.h"

#include <array>

namespace dovrane {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  // Exact padded length: each started group of three bytes becomes four symbols, e.g. 4 bytes
  // reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    // One leftover byte gives two symbols: "M" encodes as "TQ", plus "==" when padded.
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // Every other byte stays -1, which decode rejects.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

// Decoding in the manner of Go's encoding/base64: quanta of four symbols,
// padding only at the end, unused trailing bits must be zero (strict=false
// there, as Go's default decoder does not check them).
Result<std::string> decode(std::string_view in, const char* alpha, bool padded, bool skipNewlines) {
  static const auto stdT = table(kStd);
  static const auto urlT = table(kURL);
  // Compares pointers, not contents: any alphabet other than kStd itself gets the URL table.
  const auto& t = alpha == kStd ? stdT : urlT;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  size_t i = 0;
  auto bad = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  // Moves pos past CR and LF only when skipNewlines is set, then yields the byte there, or -1 at
  // the end.
  auto next = [&](size_t& pos) -> int {
    while (skipNewlines && pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    return pos < in.size() ? static_cast<unsigned char>(in[pos]) : -1;
  };
  // The last, short quantum: got symbols of 6 bits each.
  auto finish = [&](uint32_t v, int got) -> Result<std::string> {
    // Shifts the partial value up as if the quantum were full: "TQ" gives 19 and 16, whose top
    // byte after the shift is 77, the byte "M".
    v <<= 6 * (4 - got);
    out += static_cast<char>(v >> 16);
    if (got == 3) out += static_cast<char>((v >> 8) & 0xFF);
    return out;
  };
  while (true) {
    uint32_t v = 0;
    int got = 0;
    for (int j = 0; j < 4; ++j) {
      int c = next(i);
      if (c < 0) {
        // Input ending on a quantum boundary, empty input included, is complete.
        if (j == 0) return out;
        // Padded input must end in full quanta, and a lone symbol holds too few bits for a byte.
        if (padded || j == 1) return bad(i - j);
        return finish(v, got);
      }
      // In unpadded mode "=" is not special and fails the table lookup below.
      if (c == '=' && padded) {
        // Padding: valid only as the third or fourth symbol, and must finish the input.
        if (j < 2) return bad(i);
        size_t padAt = i;
        ++i;
        if (j == 2) {
          int c2 = next(i);
          // A third-position "=" needs a fourth; the error points at the input end when it is
          // missing, else at the first "=".
          if (c2 != '=') return bad(c2 < 0 ? in.size() : padAt);
          ++i;
        }
        next(i);
        // Only newlines may follow the padding.
        if (i < in.size()) return bad(i);
        return finish(v, got);
      }
      if (t[c] < 0) return bad(i);
      v = (v << 6) | static_cast<uint32_t>(t[c]);
      ++got;
      ++i;
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
}

}  // namespace

std::string Base64Encode(std::string_view b) { return encode(b, kStd, true); }
Result<std::string> Base64Decode(std::string_view t) { return decode(t, kStd, true, true); }
std::string Base64URLEncode(std::string_view b) { return encode(b, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view t) { return decode(t, kURL, false, false); }

std::string Base32Encode(std::string_view in) {
  static const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    // At most 12 bits are pending, so bits shifted out of the top of buf are never read again.
    while (bits >= 5) {
      out += alpha[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are zero-filled on the right and no "=" is added, so one byte gives two symbols.
  if (bits > 0) out += alpha[(buf << (5 - bits)) & 31];
  return out;
}

namespace {

void appendHexDigits(std::string& out, std::string_view b, const char* digits) {
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

}  // namespace

void HexEncodeTo(std::string& out, std::string_view b) { appendHexDigits(out, b, "0123456789abcdef"); }

void HexEncodeUpperTo(std::string& out, std::string_view b) { appendHexDigits(out, b, "0123456789ABCDEF"); }

std::string HexEncode(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  HexEncodeTo(out, b);
  return out;
}

std::string HexEncodeUpper(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  HexEncodeUpperTo(out, b);
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Rejected before any byte is decoded.
  if (hex.size() % 2) return Failf("encoding/hex: odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int a = val(hex[2 * i]), b = val(hex[2 * i + 1]);
    if (a < 0 || b < 0) return Failf("encoding/hex: invalid byte in hex string");
    out[i] = static_cast<char>(a << 4 | b);
  }
  return out;
}

}  // namespace dovrane
