// Errors as values. An Error carries its message text and the set of kinds
// (sentinels) it was built on; wrapping adds context to the text and keeps
// the kinds, so callers test `err.Is(kNotFound)` through any number of layers,
// as with Go's errors.Is. Functions return Result<T>; nothing is thrown across
// a module boundary.
//
// Thread-safe: Error is an immutable value type.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace dovrane {

// A kind of error, compared by identity (its address). Define one as a
// namespace-scope constant: `inline const Sentinel kObjectExists{"storage: object exists"};`
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The plain kind: its text alone.
  static Error Of(const Sentinel& kind) {
    Error e(std::string(kind.text));
    e.kinds_.push_back(&kind);
    return e;
  }
  // "kind: detail", testable as the kind.
  static Error Of(const Sentinel& kind, std::string_view detail) {
    Error e(fmt::format("{}: {}", kind.text, detail));
    e.kinds_.push_back(&kind);
    return e;
  }

  const std::string& message() const { return message_; }
  bool Is(const Sentinel& kind) const {
    for (const Sentinel* k : kinds_)
      if (k == &kind) return true;
    return false;
  }

  // "prefix: <this message>", keeping this error's kinds.
  Error Wrap(std::string_view prefix) const {
    Error e(fmt::format("{}: {}", prefix, message_));
    e.kinds_ = kinds_;
    return e;
  }
  // A new text (already formatted, usually containing this message as %w)
  // that keeps this error's kinds.
  Error Rewrite(std::string text) const {
    Error e(std::move(text));
    e.kinds_ = kinds_;
    return e;
  }
  // Adds a kind to this error without changing its text.
  Error With(const Sentinel& kind) const {
    Error e = *this;
    e.kinds_.push_back(&kind);
    return e;
  }

 private:
  std::string message_;
  std::vector<const Sentinel*> kinds_;
};

template <typename T = void>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(const Sentinel& kind) { return Fail(Error::Of(kind)); }

// Fail(fmt, args...): a plain error with a formatted message.
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

}  // namespace dovrane

// Returns the error of a Result-valued expression from the enclosing function.
#define DOVRANE_TRY(expr)                                   \
  do {                                                      \
    auto&& dovrane_try_r_ = (expr);                         \
    if (!dovrane_try_r_) return ::dovrane::Fail(std::move(dovrane_try_r_.error())); \
  } while (0)

#define DOVRANE_CONCAT_INNER(a, b) a##b
#define DOVRANE_CONCAT(a, b) DOVRANE_CONCAT_INNER(a, b)
// DOVRANE_ASSIGN(auto x, expr): declares x from a Result, or returns its error.
#define DOVRANE_ASSIGN(decl, expr) DOVRANE_ASSIGN_IMPL(DOVRANE_CONCAT(dovrane_r_, __LINE__), decl, expr)
#define DOVRANE_ASSIGN_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::dovrane::Fail(std::move(tmp.error()));           \
  decl = std::move(*tmp)
