// Fuzzes the Range header reader of file downloads (byteRange) against a
// model of what it must do, written independently with std::from_chars:
//   line 1: "<method> <file size>"
//   line 2: the Range value
//   line 3: the If-Range value (absent when there is no third line)
// A range sent back is always a non-empty run of bytes inside the file, it
// reads back the same written in each of the Range forms that name it, and a
// refusal is kBadRange, never another error.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/range.h"

namespace {

using namespace dovrane;
using namespace dovrane::server;

constexpr std::string_view kETag = "\"3f2a9c\"";

[[noreturn]] void fault() { std::abort(); }

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return l;
}

// Digits only, fitting in int64_t; nullopt otherwise (from_chars alone
// would take a leading '-').
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<ByteRange> ask(std::string_view method, std::string_view range, std::optional<std::string_view> ifRange,
                      int64_t size) {
  Request req;
  req.method = std::string(method);
  req.headers.Add("Range", std::string(range));
  if (ifRange) req.headers.Add("If-Range", std::string(*ifRange));
  return byteRange(req, kETag, size);
}

bool same(const ByteRange& a, const ByteRange& b) {
  return a.first == b.first && a.length == b.length && a.partial == b.partial;
}

// What the reader must answer: nullopt for kBadRange.
std::optional<ByteRange> model(std::string_view method, std::string_view range,
                               std::optional<std::string_view> ifRange, int64_t size) {
  const ByteRange whole{0, size, false};
  if (method != "GET" || range.empty()) return whole;
  if (ifRange && *ifRange != kETag) return whole;
  if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) return whole;
  range.remove_prefix(6);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || size <= 0) return std::nullopt;
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix || *suffix == 0) return std::nullopt;
    int64_t n = std::min(*suffix, size);
    return ByteRange{size - n, n, true};
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  if (b.empty()) return ByteRange{*first, size - *first, true};
  auto last = number(b);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, std::min(*last, size - 1) - *first + 1, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view head = line(in);
  std::string_view range = line(in);
  std::optional<std::string_view> ifRange;
  if (!in.empty()) ifRange = line(in);
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view method = head.substr(0, sp);
  auto fileSize = number(head.substr(sp + 1));
  if (!fileSize) return 0;

  auto got = ask(method, range, ifRange, *fileSize);
  auto want = model(method, range, ifRange, *fileSize);
  if (got.has_value() != want.has_value()) fault();
  if (!got) {
    if (!got.error().Is(kBadRange)) fault();
    return 0;
  }
  if (!same(*got, *want)) fault();
  if (!got->partial) {
    if (got->first != 0 || got->length != *fileSize) fault();
    return 0;
  }

  // A partial answer: a non-empty run of bytes inside the file...
  const int64_t first = got->first, length = got->length;
  if (first < 0 || length < 1 || first >= *fileSize || length > *fileSize - first) fault();
  // ...that reads back the same from each form naming it.
  const int64_t last = first + length - 1;
  auto again = ask("GET", "bytes=" + std::to_string(first) + "-" + std::to_string(last), kETag, *fileSize);
  if (!again || !same(*again, *got)) fault();
  if (last == *fileSize - 1) {
    auto open = ask("GET", "bytes=" + std::to_string(first) + "-", std::nullopt, *fileSize);
    auto suffix = ask("GET", "bytes=-" + std::to_string(length), std::nullopt, *fileSize);
    if (!open || !same(*open, *got) || !suffix || !same(*suffix, *got)) fault();
  }
  // Any other method, or an If-Range naming something else, gets the whole file.
  for (auto [m, ir] : {std::pair<std::string_view, std::optional<std::string_view>>{"HEAD", std::nullopt},
                       {"GET", std::string_view("W/") }}) {
    auto whole = ask(m, range, ir, *fileSize);
    if (!whole || whole->partial || whole->length != *fileSize) fault();
  }
  return 0;
}
