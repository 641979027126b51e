// Minisign secret keys (Ed25519 and SLH-DSA), their text files, unencrypted
// or scrypt-encrypted with a password, and prehashed signing.
//
// Byte form (158 bytes): algorithm "Ed"|"SL" (2) || KDF "Sc" or zero (2) ||
// checksum algorithm "B2" (2) || scrypt salt (32) || ops limit (8) ||
// memory limit (8) || key id (8) || secret key (64) || checksum (32), where
// the checksum is BLAKE2b-256(algorithm || key id || secret key) and the
// last 104 bytes are XOR-masked with scrypt output when encrypted.
//
// Thread-safe: pure functions; a SecretKey is a value owned by one caller
// and wiped when it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "signing/minisign.h"
#include "util/error.h"
#include "util/stream.h"
#include "util/time.h"

namespace dovrane::signing {

// The scrypt limits new keys are encrypted with, and the most a key file may
// ask for (N = 2^20, r = 8, p = 1: one GiB of memory).
inline constexpr uint64_t kScryptOpsLimit = 33554432;
inline constexpr uint64_t kScryptMemLimit = 1073741824;

class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  KeyAlgorithm algorithm = KeyAlgorithm::kSLHDSA;
  uint64_t id = 0;
  // Ed25519: seed || public key. SLH-DSA: SK.seed || SK.prf || PK.seed || PK.root.
  std::array<uint8_t, 64> bytes{};

  PublicKey Public() const;
};

// A new key from the system's random source; its id is KeyIdFor(public key).
SecretKey GenerateSecretKey(KeyAlgorithm algorithm);

// True when the text is a secret key whose KDF is scrypt (it needs a password).
bool IsEncryptedSecretKey(std::string_view text);
// Reads an unencrypted secret key: a whole .key file or its Base64 line.
// Errors are the minisign messages ("minisign: invalid private key...",
// "minisign: private key is encrypted").
Result<SecretKey> ParseSecretKey(std::string_view text);
// Reads an encrypted secret key with its password. Every failure (wrong
// password, limits above the bounds, malformed key) is "minisign: decryption failed".
Result<SecretKey> DecryptSecretKey(std::string_view text, std::string_view password);

// The .key file text, unencrypted.
std::string SecretKeyText(const SecretKey& key);
// The .key file text, encrypted with the password under the given limits.
std::string EncryptedSecretKeyText(const SecretKey& key, std::string_view password,
                                   uint64_t opsLimit = kScryptOpsLimit, uint64_t memLimit = kScryptMemLimit);

// A prehashed signature file ("ED" for Ed25519, "SL" for SLH-DSA) over a
// message digest from Prehash/Prehasher of the key's algorithm, with the
// trusted comment "timestamp:<unix seconds>" of now.
std::string SignPrehashed(const SecretKey& key, std::string_view digest, Time now);
std::string Sign(const SecretKey& key, std::string_view message, Time now);
Result<std::string> Sign(const SecretKey& key, ReadStream& message, Time now);

}  // namespace dovrane::signing
