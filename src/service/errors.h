// The service's error kinds and the helpers that build errors of them.
// Thread-safe (constants and pure functions).
#pragma once

#include <fmt/format.h>

#include "util/error.h"

namespace dovrane::service {

inline const Sentinel kNotFound{"not found"};
inline const Sentinel kForbidden{"forbidden"};
inline const Sentinel kConflict{"conflict"};
inline const Sentinel kInvalid{"invalid"};
// Raised by the HTTP layer when presented credentials fail.
inline const Sentinel kCredentials{"credentials not accepted"};

// Whether err is the catalogue database being out of reach (a lost
// connection, a database restarting or failing over, a transaction that
// kept conflicting): the request may succeed when tried again.
bool Unavailable(const Error& err);

// "invalid: <formatted text>", of the invalid kind.
template <typename... Args>
Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Of(kInvalid, fmt::format(f, std::forward<Args>(args)...));
}

// "<kind>: <formatted text>", of that kind.
template <typename... Args>
Error KindError(const Sentinel& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Of(kind, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace dovrane::service
