// Minisign public keys, key ids and signatures, in the classic Ed25519 form
// and the minisign2 SLH-DSA form, and the one signature check that every
// trust decision of the system goes through: Verify.
//
// Byte forms (little-endian key ids):
//   public key  = algorithm "Ed"|"SL" (2) || key id (8) || key (32)
//   signature   = algorithm "ED"|"Ed"|"SL" (2) || key id (8) || 64 or 7856 bytes
// "ED" is Ed25519 over BLAKE2b-512(message), "Ed" Ed25519 over the message
// itself (legacy, verified only), "SL" SLH-DSA-SHA2-128s with context
// "minisign" over SHA-256(message) || trusted comment.
//
// Thread-safe: every function is pure; values are immutable once built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace dovrane::signing {

// Every failed signature check wraps this kind; its text begins every
// message of Verify.
inline const Sentinel kSignatureNotAccepted{"signature not accepted"};

enum class KeyAlgorithm : uint8_t {
  kEd25519,  // "Ed"
  kSLHDSA,   // "SL", SLH-DSA-SHA2-128s
};

// A key id as text: 16 upper-case hexadecimal digits ("%016X").
std::string KeyIdText(uint64_t id);
// The id of a new key: the first 8 bytes of BLAKE2b-256 of its public key
// bytes, read little-endian.
uint64_t KeyIdFor(const std::array<uint8_t, 32>& publicKey);

struct PublicKey {
  KeyAlgorithm algorithm = KeyAlgorithm::kSLHDSA;
  uint64_t id = 0;
  // The Ed25519 public key, or SLH-DSA's PK.seed || PK.root.
  std::array<uint8_t, 32> key{};

  bool operator==(const PublicKey&) const = default;
  std::string IdText() const { return KeyIdText(id); }
  // The 42-byte form, in standard Base64 (the last line of a .pub file).
  std::string Base64() const;
  // The .pub file: untrusted comment line and Base64 line.
  std::string Text() const;
};

// Reads a public key from a whole .pub file or its Base64 line alone
// (surrounding white space allowed). Errors: "minisign public key: <reason>".
Result<PublicKey> ParsePublicKey(std::string_view text);

enum class SignatureAlgorithm : uint8_t {
  kPrehashed,  // "ED": Ed25519 over BLAKE2b-512 of the message
  kLegacy,     // "Ed": Ed25519 over the message
  kSLHDSA,     // "SL"
};

// A decoded signature file.
struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kSLHDSA;
  uint64_t keyId = 0;
  std::string signature;         // 64 or 7856 bytes
  std::string untrustedComment;  // after "untrusted comment: "
  std::string trustedComment;    // after "trusted comment: "
  std::string commentSignature;  // "ED"/"Ed": the 64-byte global signature

  // The signature file text (each line ends in a line feed).
  std::string Text() const;
};

// Decodes a signature file. Errors are the minisign decoder messages
// ("minisign: invalid signature...").
Result<Signature> DecodeSignature(std::string_view text);

// Checks the signature text over the message against the trusted keys in
// order and returns the first key that verifies it. Every error wraps
// kSignatureNotAccepted: "signature not accepted: <decoder message>" or
// "signature not accepted: no trusted key <id> verifies it".
Result<PublicKey> Verify(const std::vector<PublicKey>& trusted, std::string_view message,
                         std::string_view signature);
// The same over a message read from a stream: only its digest is kept for a
// prehashed or SLH-DSA signature; a legacy "Ed" signature reads it whole.
// Read errors are returned as they are.
Result<PublicKey> Verify(const std::vector<PublicKey>& trusted, ReadStream& message, std::string_view signature);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

// The digest that a prehashed signature by a key of the given algorithm
// covers: BLAKE2b-512 for Ed25519 ("ED"), SHA-256 for SLH-DSA ("SL"), fed
// piece by piece. Not thread-safe: one per message.
class Prehasher {
 public:
  explicit Prehasher(KeyAlgorithm algorithm);
  ~Prehasher();
  Prehasher(const Prehasher&) = delete;
  Prehasher& operator=(const Prehasher&) = delete;

  void Update(std::string_view data);
  std::string Final();  // 64 or 32 bytes

 private:
  KeyAlgorithm algorithm_;
  alignas(64) unsigned char blake_[384];  // crypto_generichash_state
  void* sha_ = nullptr;                   // EVP_MD_CTX
};

std::string Prehash(KeyAlgorithm algorithm, std::string_view message);
Result<std::string> Prehash(KeyAlgorithm algorithm, ReadStream& message);

}  // namespace dovrane::signing
