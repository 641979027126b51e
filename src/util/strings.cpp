/*
 * ASCII-only text helpers for splitting, joining, trimming, case mapping and folding, plus integer
 * and boolean parsing that return Go's strconv error texts. The functions share no state, and
 * Fields and TrimSpace use the same six-character idea of white space.
 */
#include "util/strings.h"

#include <charconv>

#include "util/quote.h"

namespace dovrane {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // Every separator ends an entry, so "a,,b" on "," gives "a", "" and "b", and an empty s gives
    // one empty string.
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Bytes above 127 never count as space.
static bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing space leaves i equal to start here, so no empty field is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: {"a","b"} with "-" gives "a-b".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // The text must be one optional sign and then at least one digit and nothing else, so "", "+"
  // and "1_000" fail before from_chars runs.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s));
  // from_chars takes a leading '-' but not '+', so '+' is stripped here. s is non-empty because
  // the check above passed.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // -9223372036854775808 fits, while 9223372036854775808 is out of range.
  if (ec == std::errc::result_out_of_range)
    return Failf("strconv.ParseInt: parsing {}: value out of range", Quote(s));
  if (ec != std::errc() || p != num.data() + num.size())
    return Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s));
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted: "yes" or " true" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Failf("strconv.ParseBool: parsing {}: invalid syntax", Quote(s));
}

}  // namespace dovrane
