/*
 * Implements minisign public keys and signatures in three forms: "Ed" signs the message itself
 * with Ed25519, "ED" signs its BLAKE2b-512 digest, and "SL" signs the SHA-256 digest followed by
 * the trusted comment with SLH-DSA. DecodeSignature splits a signature file into its lines and raw
 * fields. Verify then picks the bytes the form covers, the message or a Prehash of it, and
 * verifyDecoded tries each trusted key with a matching id through verifyOne. The Ed25519 forms
 * also need a global signature over the signature bytes and the trusted comment. Prehasher feeds
 * either digest incrementally, so a streamed message need not sit in memory.
 */
#include "signing/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "signing/codec.h"
#include "signing/slhdsa/slhdsa.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::signing {

namespace internal {

// call_once makes concurrent first callers wait for a single sodium_init; each libsodium use in
// this file calls this before it.
void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be signed
  });
}

bool Ed25519Verify(const std::array<uint8_t, 32>& pk, std::string_view msg, std::string_view sig) {
  // The length is checked before libsodium sees the buffer, so a signature that is too short or
  // too long is simply false.
  if (sig.size() != crypto_sign_BYTES) return false;
  InitSodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     pk.data()) == 0;
}

Result<std::string> DecodeKeyText(std::string_view text) {
  // Only a first line starting with exactly this prefix is dropped; otherwise the whole text, line
  // breaks included, goes to the decoder.
  constexpr std::string_view kComment = "untrusted comment: ";
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos && text.substr(0, lf).starts_with(kComment)) text = text.substr(lf + 1);
  return Base64Decode(text);
}

}  // namespace internal

using internal::LoadLE16;
using internal::LoadLE64;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The Ed25519 signature size; the SLH-DSA size comes from slhdsa::kSignatureBytes.
constexpr size_t kEdSigBytes = 64;

Error invalidSignature(std::string_view detail = {}) {
  return Error(detail.empty() ? "minisign: invalid signature" : fmt::format("minisign: invalid signature: {}", detail));
}

// Trailing carriage returns are stripped so that comment lines from files with CRLF line ends
// still match their prefixes.
std::string_view trimCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// This is true for an empty string too, so a file ending in a line feed after the trusted comment
// has an empty fourth part that passes.
bool onlyLineBreaks(std::string_view s) { return s.find_first_not_of("\r\n") == std::string_view::npos; }

std::string bytes(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

// The full check of one decoded signature against one key. `signed_` is what
// the algorithm's signature covers before the trusted comment: the
// BLAKE2b-512 digest ("ED"), the message ("Ed") or the SHA-256 digest ("SL").
bool verifyOne(const PublicKey& key, const Signature& sig, std::string_view signed_) {
  // The id must match before any signature work. Key and signature algorithms must then agree, so
  // an SL signature is never checked against an Ed25519 key, or the other way round.
  if (key.id != sig.keyId) return false;
  if (sig.algorithm == SignatureAlgorithm::kSLHDSA) {
    if (key.algorithm != KeyAlgorithm::kSLHDSA) return false;
    std::string msg = std::string(signed_) + sig.trustedComment;
    // A single signature covers signed_ followed by the trusted comment, so this form has no
    // separate comment signature.
    return slhdsa::Verify(key.key, msg, "minisign", sig.signature);
  }
  if (key.algorithm != KeyAlgorithm::kEd25519) return false;
  if (!internal::Ed25519Verify(key.key, signed_, sig.signature)) return false;
  // Both checks are required: first the signature over signed_, then the global signature over the
  // raw signature bytes followed by the trusted comment, which binds the comment to this
  // signature.
  return internal::Ed25519Verify(key.key, sig.signature + sig.trustedComment, sig.commentSignature);
}

Result<PublicKey> verifyDecoded(const std::vector<PublicKey>& trusted, const Signature& sig,
                                std::string_view signed_) {
  // Keys are tried in list order and the first one that verifies is returned; several keys sharing
  // the id are each tried.
  for (const PublicKey& key : trusted)
    if (key.id == sig.keyId && verifyOne(key, sig, signed_)) return key;
  // The id appears in KeyIdText form, e.g. id 0xAB as 00000000000000AB.
  return Fail(Error::Of(kSignatureNotAccepted, fmt::format("no trusted key {} verifies it", KeyIdText(sig.keyId))));
}

Result<SignatureAlgorithm> signatureAlgorithm(std::string_view id) {
  if (id == "ED") return SignatureAlgorithm::kPrehashed;
  if (id == "Ed") return SignatureAlgorithm::kLegacy;
  if (id == "SL") return SignatureAlgorithm::kSLHDSA;
  // The caller has already checked there are at least ten bytes. Unknown letters are reported as
  // LoadLE16 reads them: "XY" is 0x58 | 0x59 << 8 = 22872.
  return Fail(invalidSignature(fmt::format("invalid algorithm {}", LoadLE16(id.data()))));
}

std::string_view algorithmId(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::kPrehashed: return "ED";
    case SignatureAlgorithm::kLegacy: return "Ed";
    case SignatureAlgorithm::kSLHDSA: return "SL";
  }
  return "";
}

}  // namespace

std::string KeyIdText(uint64_t id) { return fmt::format("{:016X}", id); }

// The id is the first eight bytes of a 32-byte BLAKE2b digest of the key, read little-endian,
// which KeyIdText then prints as hex.
uint64_t KeyIdFor(const std::array<uint8_t, 32>& publicKey) {
  internal::InitSodium();
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, publicKey.data(), publicKey.size(), nullptr, 0);
  return LoadLE64(reinterpret_cast<const char*>(digest));
}

std::string PublicKey::Base64() const {
  // The decoded bytes are the two algorithm letters, the id as eight little-endian bytes, then the
  // 32 key bytes, which is the layout ParsePublicKey reads.
  std::string b = algorithm == KeyAlgorithm::kEd25519 ? "Ed" : "SL";
  internal::StoreLE64(b, id);
  b += bytes(key);
  return Base64Encode(b);
}

std::string PublicKey::Text() const {
  return fmt::format("untrusted comment: {} public key {}\n{}\n",
                     algorithm == KeyAlgorithm::kEd25519 ? "minisign" : "minisign2", IdText(), Base64());
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  text = TrimSpace(text);
  // Only the last line after trimming is kept, so both a whole .pub file and its bare Base64 line
  // are accepted.
  if (size_t lf = text.rfind('\n'); lf != std::string_view::npos) text = TrimSpace(text.substr(lf + 1));
  auto fail = [](std::string msg) { return Fail(Error(fmt::format("minisign public key: {}", msg))); };
  auto decoded = internal::DecodeKeyText(text);
  if (!decoded) return fail(fmt::format("minisign: invalid public key: {}", decoded.error().message()));
  const std::string& b = *decoded;
  // 42 = 2 algorithm bytes + 8 id bytes + 32 key bytes; any other decoded length fails before the
  // algorithm is looked at.
  if (b.size() != 42) return fail(fmt::format("minisign: invalid public key length {}", b.size()));
  PublicKey key;
  std::string_view alg(b.data(), 2);
  if (alg == "Ed") {
    key.algorithm = KeyAlgorithm::kEd25519;
  } else if (alg == "SL") {
    key.algorithm = KeyAlgorithm::kSLHDSA;
  } else {
    return fail(fmt::format("minisign: invalid public key algorithm {}", LoadLE16(b.data())));
  }
  key.id = LoadLE64(b.data() + 2);
  std::memcpy(key.key.data(), b.data() + 10, 32);
  return key;
}

Result<Signature> DecodeSignature(std::string_view text) {
  // At most four parts: the fourth keeps the whole remainder.
  std::string_view parts[4];
  size_t n = 0;
  // Example: "u\nB\nt\nG\n" gives u, B, t and "G\n". With only two line feeds there are three
  // parts and no fourth, and with fewer the file is rejected below.
  while (n < 3) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    parts[n++] = text.substr(0, lf);
    text = text.substr(lf + 1);
  }
  parts[n++] = text;
  if (n < 3) return Fail(invalidSignature());
  bool hasFourth = n == 4;

  std::string_view untrusted = trimCR(parts[0]), trusted = trimCR(parts[2]);
  if (!untrusted.starts_with(kUntrusted)) return Fail(invalidSignature("invalid untrusted comment"));
  if (!trusted.starts_with(kTrusted)) return Fail(invalidSignature("invalid trusted comment"));

  auto raw = Base64Decode(parts[1]);
  if (!raw) return Fail(invalidSignature(raw.error().message()));
  // The two algorithm bytes and eight id bytes must be present before they are read; what follows
  // must then be exactly the form's signature size.
  if (raw->size() < 10) return Failf("minisign: invalid signature length {}", raw->size());
  DOVRANE_ASSIGN(SignatureAlgorithm alg, signatureAlgorithm(std::string_view(raw->data(), 2)));
  size_t want = alg == SignatureAlgorithm::kSLHDSA ? slhdsa::kSignatureBytes : kEdSigBytes;
  if (raw->size() - 10 != want) return Failf("minisign: invalid signature length {}", raw->size() - 10);

  Signature sig;
  sig.algorithm = alg;
  sig.keyId = LoadLE64(raw->data() + 2);
  sig.signature = raw->substr(10);
  sig.untrustedComment = std::string(untrusted.substr(kUntrusted.size()));
  sig.trustedComment = std::string(trusted.substr(kTrusted.size()));
  if (alg == SignatureAlgorithm::kSLHDSA) {
    // The SLH-DSA signature already covers the trusted comment: a global
    // signature line would be a sign of a mixed-up or tampered file.
    if (hasFourth && !onlyLineBreaks(parts[3]))
      return Fail(invalidSignature("unexpected line after the trusted comment"));
    return sig;
  }
  // Both Ed25519 forms need the global signature line, and it must decode to exactly 64 bytes.
  if (!hasFourth) return Fail(invalidSignature());
  auto global = Base64Decode(parts[3]);
  if (!global) return Fail(invalidSignature(global.error().message()));
  if (global->size() != kEdSigBytes) return Failf("minisign: invalid comment signature length {}", global->size());
  sig.commentSignature = std::move(*global);
  return sig;
}

std::string Signature::Text() const {
  // The raw field is rebuilt in the layout DecodeSignature reads: algorithm letters, little-endian
  // key id, then the signature bytes.
  std::string raw(algorithmId(algorithm));
  internal::StoreLE64(raw, keyId);
  raw += signature;
  std::string out = fmt::format("{}{}\n{}\n{}{}\n", kUntrusted, untrustedComment, Base64Encode(raw), kTrusted,
                                trustedComment);
  // Only the Ed25519 forms get the global signature line, matching what DecodeSignature requires
  // of each form.
  if (algorithm != SignatureAlgorithm::kSLHDSA) out += Base64Encode(commentSignature) + "\n";
  return out;
}

Result<PublicKey> Verify(const std::vector<PublicKey>& trusted, std::string_view message,
                         std::string_view signature) {
  auto sig = DecodeSignature(signature);
  // Decoding errors keep their message but take the kSignatureNotAccepted code, the same as failed
  // verification.
  if (!sig) return Fail(Error::Of(kSignatureNotAccepted, sig.error().message()));
  switch (sig->algorithm) {
    case SignatureAlgorithm::kLegacy: return verifyDecoded(trusted, *sig, message);
    case SignatureAlgorithm::kPrehashed: return verifyDecoded(trusted, *sig, Prehash(KeyAlgorithm::kEd25519, message));
    case SignatureAlgorithm::kSLHDSA: return verifyDecoded(trusted, *sig, Prehash(KeyAlgorithm::kSLHDSA, message));
  }
  return Fail(Error::Of(kSignatureNotAccepted));
}

Result<PublicKey> Verify(const std::vector<PublicKey>& trusted, ReadStream& message, std::string_view signature) {
  auto sig = DecodeSignature(signature);
  if (!sig) return Fail(Error::Of(kSignatureNotAccepted, sig.error().message()));
  // The legacy form signs the message itself, so the whole stream is read into memory; the other
  // forms are digested as the stream is read.
  if (sig->algorithm == SignatureAlgorithm::kLegacy) {
    DOVRANE_ASSIGN(std::string whole, ReadAll(message, SIZE_MAX, "message"));
    return verifyDecoded(trusted, *sig, whole);
  }
  KeyAlgorithm keys = sig->algorithm == SignatureAlgorithm::kSLHDSA ? KeyAlgorithm::kSLHDSA : KeyAlgorithm::kEd25519;
  DOVRANE_ASSIGN(std::string digest, Prehash(keys, message));
  return verifyDecoded(trusted, *sig, digest);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Prehasher::Prehasher(KeyAlgorithm algorithm) : algorithm_(algorithm) {
  // blake_ is raw storage for libsodium's BLAKE2b state, and this assertion keeps it large enough.
  static_assert(sizeof(crypto_generichash_state) <= sizeof blake_);
  if (algorithm_ == KeyAlgorithm::kEd25519) {
    internal::InitSodium();
    // A 64-byte output length gives the BLAKE2b-512 digest that the "ED" form signs.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(blake_), nullptr, 0, 64);
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();  // out of memory
    sha_ = ctx;
  }
}

// The SHA-256 context is released and the BLAKE2b storage is zeroed.
Prehasher::~Prehasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
  sodium_memzero(blake_, sizeof blake_);
}

void Prehasher::Update(std::string_view data) {
  if (algorithm_ == KeyAlgorithm::kEd25519) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(blake_),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
  } else {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), data.data(), data.size());
  }
}

// The result is 64 bytes of BLAKE2b for Ed25519 keys and 32 bytes of SHA-256 otherwise.
std::string Prehasher::Final() {
  if (algorithm_ == KeyAlgorithm::kEd25519) {
    std::string out(64, '\0');
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(blake_),
                             reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
  }
  std::string out(32, '\0');
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), reinterpret_cast<unsigned char*>(out.data()), nullptr);
  return out;
}

std::string Prehash(KeyAlgorithm algorithm, std::string_view message) {
  Prehasher h(algorithm);
  h.Update(message);
  return h.Final();
}

Result<std::string> Prehash(KeyAlgorithm algorithm, ReadStream& message) {
  Prehasher h(algorithm);
  // Each piece the copy hands over goes straight into the hasher; a failing read ends the copy
  // with its error before Final is reached.
  DOVRANE_TRY(Copy(message, [&](const char* p, size_t n) -> Status {
    h.Update(std::string_view(p, n));
    return Ok();
  }, 256 << 10));
  return h.Final();
}

}  // namespace dovrane::signing
