/*
 * Implements Go-style %q quoting of strings. DecodeRune reads one UTF-8 code point at a time,
 * IsPrintRune decides whether it may appear as is, and QuoteWhole escapes the value rune by rune.
 * Quote caps the literal at kQuoteCap bytes by cutting at a character boundary and noting how many
 * bytes were left out; RuneCount counts code points with the same decoder.
 */
#include "util/quote.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "util/encoding.h"

namespace dovrane {

// Lead bytes 0xC0, 0xC1 and 0xF5 and above are refused outright; min then rejects overlong forms,
// and surrogates and values past U+10FFFF are refused too. For example, C3 A9 gives (0x03 << 6) |
// 0x29 = 0xE9 and length 2.
std::pair<int, int> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  int need;
  int cp;
  int min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // The sequence occupies s[i..i+need], so a sequence truncated at the end of s counts as one
  // invalid byte.
  if (i + need >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    unsigned char n = b(i + k);
    if ((n & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (n & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

bool IsPrintRune(int r) {
  if (r < 0) return false;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  // Unicode spaces other than U+0020 (category Z) and format characters
  // (category Cf) are not printable in Go's sense; glibc's classes do not
  // separate them reliably, so they are listed here.
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x1680: case 0x061C: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE)
    return false;
  // The locale is created once; when it cannot be created, every code point that survives the
  // exclusions above counts as printable.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswgraph_l(static_cast<wint_t>(r), utf8) != 0;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

std::string Quote(std::string_view s) {
  if (s.size() <= kQuoteCap) return QuoteWhole(s);
  // Whole characters only: a cut inside one would show its first bytes as
  // invalid UTF-8.
  size_t cut = 0;
  // Advances whole characters while they end within kQuoteCap: a 2-byte character starting at byte
  // 1023 would end at 1025, so the cut stays at 1023.
  while (cut < s.size()) {
    size_t next = cut + static_cast<size_t>(DecodeRune(s, cut).second);
    if (next > kQuoteCap) break;
    cut = next;
  }
  return QuoteWhole(s.substr(0, cut)) + fmt::format("... ({} more bytes)", s.size() - cut);
}

std::string QuoteWhole(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // An invalid byte is shown as \xHH and skipped alone, so decoding resumes at the very next
    // byte.
    if (r < 0) {
      out += "\\x";
      HexEncodeTo(out, s.substr(i, 1));
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          HexEncodeTo(out, s.substr(i, 1));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace dovrane
