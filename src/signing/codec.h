// Byte-level helpers shared by the minisign files of this module (not for
// other modules): little-endian ids, the two-letter identifiers, the key
// reader's Base64 rule, libsodium's one-time initialisation and its Ed25519
// check.
// Thread-safe (pure).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::signing::internal {

// Makes sure libsodium is initialised (idempotent, thread-safe).
void InitSodium();

// Whether sig is a valid Ed25519 signature of msg under the public key pk;
// a signature of the wrong length is not.
bool Ed25519Verify(const std::array<uint8_t, 32>& pk, std::string_view msg, std::string_view sig);

inline uint64_t LoadLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}
inline void StoreLE64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Two identifier bytes as the little-endian number that messages print.
inline unsigned LoadLE16(const char* p) {
  return static_cast<uint8_t>(p[0]) | static_cast<unsigned>(static_cast<uint8_t>(p[1])) << 8;
}

// A key file's content: split once at the first line feed; when the first
// part is an untrusted comment the rest is the key, otherwise all of it is.
// Decoded as standard Base64 (line breaks ignored).
Result<std::string> DecodeKeyText(std::string_view text);

}  // namespace dovrane::signing::internal
