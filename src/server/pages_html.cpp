/*
 * Implements the escaping behind HtmlWriter's data methods. Text, and Attr through it, scans for
 * bytes that need a reference and copies the untouched runs between them with one append each.
 * Segment and Encoded share percentEncode and differ only in the table of bytes kept as
 * themselves. A kept byte still goes through htmlReference, because these forms land inside
 * attributes.
 */
#include "server/pages_html.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "util/encoding.h"

namespace dovrane::server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The reference for a byte that cannot stand as itself in text or in an
// attribute; empty for one that can.
std::string_view htmlReference(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': case '\n': case '\r': return {};
    // Other C0 control bytes and DEL become U+FFFD; every remaining byte, including those at 0x80
    // and above, needs no reference.
    default: return (c < 0x20 || c == 0x7F) ? kReplacement : std::string_view();
  }
}

// The bytes a URL form writes as themselves.
struct UrlBytes {
  std::array<bool, 256> keep{};
  // constexpr, so both tables are filled at compile time rather than on each call.
  constexpr explicit UrlBytes(std::string_view extra) {
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    for (char c : std::string_view("-._~")) keep[static_cast<unsigned char>(c)] = true;
    for (char c : extra) keep[static_cast<unsigned char>(c)] = true;
  }
};
constexpr UrlBytes kUnreserved{""};
constexpr UrlBytes kPathChars{"!$&'()*+,;=:@"};

void percentEncode(std::string& out, std::string_view s, const UrlBytes& bytes) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    if (!bytes.keep[c]) {
      out.push_back('%');
      // The byte as "%" and two uppercase hex digits, so a space becomes "%20".
      HexEncodeUpperTo(out, s.substr(i, 1));
      continue;
    }
    // Only "&" and "'" from kPathChars reach a reference here: "a&b" is written as "a&amp;b".
    std::string_view ref = htmlReference(c);
    if (ref.empty()) {
      out.push_back(ch);
    } else {
      out.append(ref);
    }
  }
}

}  // namespace

HtmlWriter& HtmlWriter::Text(std::string_view text) {
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view ref = htmlReference(static_cast<unsigned char>(text[i]));
    if (ref.empty()) continue;
    // Flush the pending run before the reference so the output keeps the input's order.
    out_.append(text.substr(run, i - run)).append(ref);
    run = i + 1;
  }
  // The tail after the last escaped byte, or the whole text when none needed escaping.
  out_.append(text.substr(run));
  return *this;
}

HtmlWriter& HtmlWriter::Segment(std::string_view segment) {
  percentEncode(out_, segment, kPathChars);
  return *this;
}

HtmlWriter& HtmlWriter::Encoded(std::string_view name) {
  percentEncode(out_, name, kUnreserved);
  return *this;
}

HtmlWriter& HtmlWriter::Int(int64_t n) {
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

}  // namespace dovrane::server
