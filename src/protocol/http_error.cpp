/*
 * Maps HTTP status codes 400-599 to error kinds, so that the code can be recovered from an error
 * after wrapping. It also builds the JSON error body.
 */
#include "protocol/http_error.h"

#include <array>

#include "protocol/request.h"
#include "util/json.h"

namespace dovrane::server {

namespace {

constexpr int kFirst = 400;
constexpr int kLast = 599;

// One kind per code, so that the code survives wrapping like any kind.
const std::array<Sentinel, kLast - kFirst + 1>& kinds() {
  // The table is built once on first use; the initialisation of a function-local static runs once
  // even under concurrent first calls.
  static const auto table = [] {
    std::array<Sentinel, kLast - kFirst + 1> t{};
    for (int c = kFirst; c <= kLast; ++c) t[c - kFirst] = Sentinel{StatusText(c)};
    return t;
  }();
  return table;
}

}  // namespace

Error HTTPError(int code, std::string_view message) {
  // Any code out of range becomes 500. Example: HTTPError(302) yields a 500 "Internal Server
  // Error"-kind error.
  if (code < kFirst || code > kLast) code = 500;
  const Sentinel& kind = kinds()[code - kFirst];
  std::string text(message.empty() ? StatusText(code) : message);
  return Error(std::move(text)).With(kind);
}

int HTTPCode(const Error& err) {
  const auto& t = kinds();
  // This scans all 200 kinds and returns the lowest code whose kind err carries.
  for (int c = kFirst; c <= kLast; ++c)
    if (err.Is(t[c - kFirst])) return c;
  return 0;
}

std::string ErrorBody(std::string_view message) {
  std::string body = "{\"error\":";
  JsonQuoteTo(body, message);
  body += "}\n";
  return body;
}

}  // namespace dovrane::server
