// Test access to the service's shared context: the helpers that its
// publishing and channel code calls (CI publisher matching, the app keys of
// the document in force, reloading and the cached keys) and its database.
// Each forwards its arguments unchanged, so it follows the helper's own
// signature. For tests only; thread-safety as the helper forwarded to.
#pragma once

#include <utility>

#include "service/service.h"

namespace dovrane::testing {

class ServiceProbe {
 public:
  template <typename... Args>
  static auto ciAllows(service::Service& s, Args&&... args) {
    return s.ctx_.CIAllows(std::forward<Args>(args)...);
  }
  template <typename... Args>
  static auto appKeys(service::Service& s, Args&&... args) {
    return s.ctx_.AppKeys(std::forward<Args>(args)...);
  }
  template <typename... Args>
  static auto loadKeys(service::Service& s, Args&&... args) {
    return s.ctx_.LoadKeys(std::forward<Args>(args)...);
  }
  static auto keysFor(service::Service& s, std::string_view app) { return s.ctx_.KeysFor(app); }
  static db::DB& DB(service::Service& s) { return s.ctx_.DB(); }
};

}  // namespace dovrane::testing
