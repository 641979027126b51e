/*
 * Reads, writes, encrypts and decrypts minisign secret keys in the 158-byte form of secret_key.h,
 * and signs digests with them. Parsing decodes the Base64 text, checks the header fields in a
 * fixed order, then reads id and secret with readBody. Decryption first XORs the last 104 bytes
 * with an scrypt mask made from the password and salt; the BLAKE2b checksum then tells a right
 * password from a wrong one. Writing puts together the header, then id, secret and checksum,
 * masking that tail when a password is given. Buffers holding key material are Scrubbed or wiped
 * with sodium_memzero.
 */
#include "signing/secret_key.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "signing/codec.h"
#include "signing/slhdsa/slhdsa.h"
#include "util/encoding.h"
#include "util/random.h"

namespace dovrane::signing {

using internal::LoadLE16;
using internal::LoadLE64;

namespace {

constexpr size_t kKeyBytes = 158;
// Offsets into the 158-byte form: the 6 header bytes put the salt at 6; 32 salt bytes put ops at
// 38; then mem at 46, id at 54, secret at 62 and checksum at 126, ending at 158.
constexpr size_t kSaltAt = 6, kOpsAt = 38, kMemAt = 46, kIdAt = 54, kSecretAt = 62, kSumAt = 126;
// 8 + 64 + 32 = 104: everything from the key id on, the part scrypt masks.
constexpr size_t kMaskedBytes = kKeyBytes - kIdAt;  // key id, secret key, checksum
constexpr std::string_view kScrypt = "Sc";
constexpr std::string_view kBlake2 = "B2";

// Wipes a buffer that held key material when it goes away.
struct Scrubbed {
  std::string b;
  // Wiping in the destructor also covers every early return of the callers.
  ~Scrubbed() { sodium_memzero(b.data(), b.size()); }
};

std::string_view algorithmId(KeyAlgorithm a) { return a == KeyAlgorithm::kEd25519 ? "Ed" : "SL"; }

// Unkeyed BLAKE2b with a 32-byte output over the algorithm id, the little-endian key id and the 64
// secret bytes (74 bytes in all). The input sits in a Scrubbed buffer because it holds the secret.
std::array<uint8_t, 32> checksum(std::string_view alg, uint64_t id, const std::array<uint8_t, 64>& secret) {
  internal::InitSodium();
  Scrubbed in;
  in.b = alg;
  internal::StoreLE64(in.b, id);
  in.b.append(reinterpret_cast<const char*>(secret.data()), secret.size());
  std::array<uint8_t, 32> sum;
  crypto_generichash(sum.data(), sum.size(), reinterpret_cast<const unsigned char*>(in.b.data()), in.b.size(),
                     nullptr, 0);
  return sum;
}

// scrypt's N, r and p from the stored limits, as libsodium derives them.
struct ScryptParams {
  uint64_t n;
  uint32_t r, p;
};
ScryptParams scryptParams(uint64_t ops, uint64_t mem) {
  // Limits below 32768 are raised to it before N is chosen.
  if (ops < 32768) ops = 32768;
  ScryptParams sp{0, 8, 1};
  // With r fixed at 8: when ops < mem/32, ops bound N (limit = ops/64) and p stays 1; otherwise
  // memory bounds N (limit = mem/2048). For the defaults, 33554432 is not below 1073741824/32, so
  // limit = 524288 = 2^19.
  uint64_t limit = ops < mem / 32 ? ops / 64 : mem / 2048;
  int k = 1;
  while (k < 63 && (uint64_t{1} << k) <= limit) ++k;
  // N is the smallest power of two above limit, and at least 2; k < 63 keeps the shift in range.
  // For limit 2^19, k stops at 20 and N = 2^20.
  sp.n = uint64_t{1} << k;
  // The remaining work divided by r; for the defaults, (8388608 / 2^20) / 8 = 1.
  if (!(ops < mem / 32)) sp.p = static_cast<uint32_t>(std::min<uint64_t>((ops / 4) / sp.n, 1073741823) / 8);
  return sp;
}

// Fills out with 104 bytes of scrypt output from the password and the 32 salt bytes; false when
// libsodium's call fails.
bool scryptMask(std::string_view password, const char* salt, uint64_t ops, uint64_t mem, uint8_t out[kMaskedBytes]) {
  internal::InitSodium();
  ScryptParams sp = scryptParams(ops, mem);
  return crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                               reinterpret_cast<const uint8_t*>(salt), 32, sp.n, sp.r, sp.p, out,
                                               kMaskedBytes) == 0;
}

void readBody(const std::string& b, SecretKey& key) {
  // Callers have already required "Ed" or "SL", so anything other than "Ed" is SLH-DSA here.
  key.algorithm = b.compare(0, 2, "Ed") == 0 ? KeyAlgorithm::kEd25519 : KeyAlgorithm::kSLHDSA;
  key.id = LoadLE64(b.data() + kIdAt);
  std::memcpy(key.bytes.data(), b.data() + kSecretAt, 64);
}

bool knownAlgorithm(const std::string& b) { return b.compare(0, 2, "Ed") == 0 || b.compare(0, 2, "SL") == 0; }

bool checksumMatches(const std::string& b, const SecretKey& key) {
  auto sum = checksum(algorithmId(key.algorithm), key.id, key.bytes);
  // sodium_memcmp's running time does not depend on where the first difference lies.
  return sodium_memcmp(sum.data(), b.data() + kSumAt, 32) == 0;
}

std::string keyText(const SecretKey& key, const std::string& raw) {
  // The comment line names minisign2 for SLH-DSA keys; the key type itself is carried in the
  // bytes.
  return fmt::format("untrusted comment: {} encrypted secret key\n{}\n",
                     key.algorithm == KeyAlgorithm::kEd25519 ? "minisign" : "minisign2", Base64Encode(raw));
}

// The byte form up to the key id; the caller appends the last 104 bytes.
std::string header(const SecretKey& key, std::string_view kdf, const uint8_t* salt, uint64_t ops, uint64_t mem) {
  // The 54 bytes before the key id: algorithm, KDF, "B2", salt, and the ops and memory limits.
  std::string b(algorithmId(key.algorithm));
  b += kdf;
  b += kBlake2;
  b.append(reinterpret_cast<const char*>(salt), 32);
  internal::StoreLE64(b, ops);
  internal::StoreLE64(b, mem);
  return b;
}

}  // namespace

// Wipes the 64 secret bytes; each copy made by the defaulted copy operations wipes its own.
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

PublicKey SecretKey::Public() const {
  PublicKey pk;
  pk.algorithm = algorithm;
  pk.id = id;
  std::memcpy(pk.key.data(), bytes.data() + 32, 32);  // both layouts end in the public key
  return pk;
}

SecretKey GenerateSecretKey(KeyAlgorithm algorithm) {
  internal::InitSodium();
  SecretKey key;
  key.algorithm = algorithm;
  if (algorithm == KeyAlgorithm::kEd25519) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // libsodium writes its 64-byte secret key (seed, then public key) straight into bytes; pk is
    // only a required output.
    crypto_sign_keypair(pk, key.bytes.data());
  } else {
    slhdsa::SecretKey sk = slhdsa::GenerateKey();
    std::memcpy(key.bytes.data(), sk.data(), sk.size());
    sodium_memzero(sk.data(), sk.size());
  }
  // The id is computed last, from bytes 32 to 63, once they hold the public key.
  key.id = KeyIdFor(key.Public().key);
  return key;
}

bool IsEncryptedSecretKey(std::string_view text) {
  auto b = internal::DecodeKeyText(text);
  // A short or undecodable text counts as not encrypted rather than as an error.
  bool encrypted = b && b->size() == kKeyBytes && b->compare(2, 2, kScrypt) == 0;
  if (b) sodium_memzero(b->data(), b->size());
  return encrypted;
}

Result<SecretKey> ParseSecretKey(std::string_view text) {
  auto decoded = internal::DecodeKeyText(text);
  if (!decoded) return Failf("minisign: invalid private key: {}", decoded.error().message());
  Scrubbed raw{std::move(*decoded)};
  const std::string& b = raw.b;
  if (b.size() != kKeyBytes) return Failf("minisign: invalid private key");
  // The checks run in this order: an unknown algorithm is reported first, and an encrypted key is
  // reported as such before its KDF field is examined. The numbers in the messages are the field
  // read as a little-endian 16-bit value.
  if (!knownAlgorithm(b)) return Failf("minisign: invalid private key: invalid key type '{}'", LoadLE16(b.data()));
  if (b.compare(2, 2, kScrypt) == 0) return Failf("minisign: private key is encrypted");
  // Unencrypted keys must carry two zero bytes as their KDF.
  if (b[2] != 0 || b[3] != 0) return Failf("minisign: invalid private key: invalid KDF '{}'", LoadLE16(b.data() + 2));
  if (b.compare(4, 2, kBlake2) != 0)
    return Failf("minisign: invalid private key: invalid hash type '{}'", LoadLE16(b.data() + 4));
  SecretKey key;
  readBody(b, key);
  // Classic minisign writes no checksum into an unencrypted Ed25519 key.
  if (key.algorithm == KeyAlgorithm::kSLHDSA && !checksumMatches(b, key))
    return Failf("minisign: invalid private key: invalid checksum");
  return key;
}

Result<SecretKey> DecryptSecretKey(std::string_view text, std::string_view password) {
  auto failed = [] { return Failf("minisign: decryption failed"); };
  auto decoded = internal::DecodeKeyText(text);
  // Every failure returns the same message, so callers cannot tell a wrong password from a
  // malformed file.
  if (!decoded) return failed();
  Scrubbed raw{std::move(*decoded)};
  std::string& b = raw.b;
  if (b.size() != kKeyBytes || !knownAlgorithm(b) || b.compare(2, 2, kScrypt) != 0 || b.compare(4, 2, kBlake2) != 0)
    return failed();
  uint64_t ops = LoadLE64(b.data() + kOpsAt), mem = LoadLE64(b.data() + kMemAt);
  // The stored limits are bounded before scrypt runs, so a key file cannot ask for more than the
  // limits new keys use.
  if (ops > kScryptOpsLimit || mem > kScryptMemLimit) return failed();
  Scrubbed mask{std::string(kMaskedBytes, '\0')};
  if (!scryptMask(password, b.data() + kSaltAt, ops, mem, reinterpret_cast<uint8_t*>(mask.b.data()))) return failed();
  // The XOR undoes the mask over the 104 bytes from the key id on; with a wrong password they come
  // out as unrelated bytes.
  for (size_t i = 0; i < kMaskedBytes; ++i) b[kIdAt + i] ^= mask.b[i];
  SecretKey key;
  readBody(b, key);
  // The checksum is the only password check: with a wrong password, the id, secret and checksum
  // almost surely disagree, and the key is refused.
  if (!checksumMatches(b, key)) return failed();
  return key;
}

std::string SecretKeyText(const SecretKey& key) {
  static const uint8_t zeroSalt[32] = {};
  // Unencrypted form: zero KDF, zero salt and zero limits in the header.
  Scrubbed b{header(key, std::string_view("\0\0", 2), zeroSalt, 0, 0)};
  internal::StoreLE64(b.b, key.id);
  b.b.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  if (key.algorithm == KeyAlgorithm::kSLHDSA) {
    auto sum = checksum(algorithmId(key.algorithm), key.id, key.bytes);
    b.b.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  } else {
    // Ed25519 keys get 32 zero bytes in place of a checksum, which ParseSecretKey accepts without
    // checking.
    b.b.append(32, '\0');
  }
  return keyText(key, b.b);
}

std::string EncryptedSecretKeyText(const SecretKey& key, std::string_view password, uint64_t opsLimit,
                                   uint64_t memLimit) {
  uint8_t salt[32];
  // A fresh random salt on each call, so encrypting one key twice with one password gives
  // different files.
  RandomBytes(salt, sizeof salt);
  Scrubbed b{header(key, kScrypt, salt, opsLimit, memLimit)};
  Scrubbed body;
  internal::StoreLE64(body.b, key.id);
  body.b.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  auto sum = checksum(algorithmId(key.algorithm), key.id, key.bytes);
  // The checksum is written for both algorithms, because DecryptSecretKey relies on it to check
  // the password.
  body.b.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  Scrubbed mask{std::string(kMaskedBytes, '\0')};
  if (!scryptMask(password, reinterpret_cast<const char*>(salt), opsLimit, memLimit,
                  reinterpret_cast<uint8_t*>(mask.b.data())))
    std::abort();  // only out of memory: the limits are ours
  // body starts at the key id, so masking starts at its first byte; DecryptSecretKey unmasks the
  // same bytes from offset 54.
  for (size_t i = 0; i < kMaskedBytes; ++i) body.b[i] ^= mask.b[i];
  b.b += body.b;
  return keyText(key, b.b);
}

std::string SignPrehashed(const SecretKey& key, std::string_view digest, Time now) {
  Signature sig;
  sig.keyId = key.id;
  // Both algorithms sign the trusted comment, so the timestamp cannot change without failing
  // verification.
  sig.trustedComment = fmt::format("timestamp:{}", UnixSeconds(now));
  if (key.algorithm == KeyAlgorithm::kSLHDSA) {
    sig.algorithm = SignatureAlgorithm::kSLHDSA;
    sig.untrustedComment = "signature from minisign2 secret key";
    slhdsa::SecretKey sk;
    std::memcpy(sk.data(), key.bytes.data(), sk.size());
    // One SLH-DSA signature over digest || trusted comment, with context "minisign";
    // commentSignature stays empty.
    sig.signature = slhdsa::Sign(sk, std::string(digest) + sig.trustedComment, "minisign");
    sodium_memzero(sk.data(), sk.size());
    return sig.Text();
  }
  internal::InitSodium();
  sig.algorithm = SignatureAlgorithm::kPrehashed;
  // {:X} prints the id in upper-case hex without padding.
  sig.untrustedComment = fmt::format("signature from private key: {:X}", key.id);
  auto edSign = [&](std::string_view msg) {
    std::string out(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key.bytes.data());
    return out;
  };
  sig.signature = edSign(digest);
  // The global signature covers the digest signature followed by the trusted comment.
  sig.commentSignature = edSign(sig.signature + sig.trustedComment);
  return sig.Text();
}

std::string Sign(const SecretKey& key, std::string_view message, Time now) {
  // The digest follows the key's algorithm: BLAKE2b-512 for Ed25519, SHA-256 for SLH-DSA.
  return SignPrehashed(key, Prehash(key.algorithm, message), now);
}

Result<std::string> Sign(const SecretKey& key, ReadStream& message, Time now) {
  DOVRANE_ASSIGN(std::string digest, Prehash(key.algorithm, message));
  return SignPrehashed(key, digest, now);
}

}  // namespace dovrane::signing
