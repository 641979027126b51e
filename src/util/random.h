// The one source of randomness (the operating system's, through libsodium),
// replaceable in tests. Thread-safe unless a test replaces the source while
// other threads draw from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dovrane {

void RandomBytes(uint8_t* out, size_t n);
std::string RandomString(size_t n);  // n random bytes
// Replaces the source (nullptr restores the system source).
void SetRandomSource(std::function<void(uint8_t*, size_t)> source);

}  // namespace dovrane
