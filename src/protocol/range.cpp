/*
 * Turns a single Range header into a ByteRange for a file of known size. Requests it does not
 * handle (not GET, no Range, a stale If-Range, another unit, several ranges) get the whole file; a
 * bytes range it cannot satisfy or parse fails with kBadRange.
 */
#include "protocol/range.h"

#include <optional>

namespace dovrane::server {

namespace {

// A decimal number of digits only; nullopt when empty, when any other byte
// appears, or past int64_t.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so v * 10 + digit can never pass INT64_MAX; an overlong number
    // is rejected, not wrapped.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<ByteRange> byteRange(const Request& req, std::string_view etag, int64_t size) {
  const ByteRange whole{0, size, false};
  std::string_view rangeText = req.headers.Get("Range");
  if (req.method != "GET" || rangeText.empty()) return whole;
  if (req.headers.Has("If-Range") && req.headers.Get("If-Range") != etag) return whole;
  constexpr std::string_view kUnit = "bytes=";
  if (rangeText.substr(0, kUnit.size()) != kUnit || rangeText.find(',') != std::string_view::npos)
    return whole;
  rangeText.remove_prefix(kUnit.size());

  size_t dash = rangeText.find('-');
  // This comes after the unit check, so "bytes=5" with no dash is a bad range, not the whole file;
  // size <= 0 makes every range of an empty file fail.
  if (dash == std::string_view::npos || size <= 0) return Fail(kBadRange);
  std::string_view firstText = rangeText.substr(0, dash), lastText = rangeText.substr(dash + 1);
  if (!firstText.empty()) {
    auto first = decimal(firstText);
    if (!first || *first >= size) return Fail(kBadRange);
    int64_t last = size - 1;
    if (!lastText.empty()) {
      auto given = decimal(lastText);
      if (!given || *given < *first) return Fail(kBadRange);
      // The end is clamped to the file: "bytes=10-999" on a 50-byte file gives first 10, last 49,
      // length 40.
      last = std::min(*given, size - 1);
    }
    return ByteRange{*first, last - *first + 1, true};
  }
  auto suffix = decimal(lastText);
  if (!suffix || *suffix <= 0) return Fail(kBadRange);
  // A suffix longer than the file takes all of it: "bytes=-500" on 200 bytes gives first 0, length
  // 200.
  int64_t n = std::min(*suffix, size);
  return ByteRange{size - n, n, true};
}

}  // namespace dovrane::server
