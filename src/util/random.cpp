/*
 * Fills buffers with random bytes from a test-installed source when one is set, else from
 * libsodium, which is initialised on first use; the process aborts when that initialisation fails.
 */
#include "util/random.h"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>

namespace dovrane {

namespace {
std::function<void(uint8_t*, size_t)>& source() {
  static std::function<void(uint8_t*, size_t)> s;
  return s;
}
}  // namespace

void RandomBytes(uint8_t* out, size_t n) {
  if (source()) return source()(out, n);
  // The static is initialised once even when threads race here, and a failure aborts rather than
  // returning bytes that are not random.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) {
    std::fputs("fatal: the system's random source is unavailable\n", stderr);
    std::abort();
  }
  randombytes_buf(out, n);
}

std::string RandomString(size_t n) {
  std::string s(n, '\0');
  RandomBytes(reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}

void SetRandomSource(std::function<void(uint8_t*, size_t)> s) { source() = std::move(s); }

}  // namespace dovrane
