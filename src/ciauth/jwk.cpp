/*
 * Turns JWK Set JSON into OpenSSL public keys and checks JWS signatures with them. ParseKeySet
 * runs each entry through parseKey, which reads base64url members with bytesOf and builds an
 * EVP_PKEY through an OSSL_PARAM builder in rsaKey or ecKey, then fromParams; entries that fail
 * are dropped. FindAlgorithm and KeyFits pick a supported algorithm and a key that suits it, and
 * VerifySignature turns ECDSA signatures into DER before the OpenSSL digest-verify call. The
 * deleter structs let unique_ptr free each OpenSSL object on every early return.
 */
#include "ciauth/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <optional>

#include "ciauth/jwt.h"
#include "util/encoding.h"

namespace dovrane::ciauth {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// One row per supported JWS algorithm. coordBytes is the byte width of each of r and s: for
// example, 66 for ES512, because P-521 coordinates take 521 bits rounded up to whole bytes. Names
// not listed here make FindAlgorithm return nullptr.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", "RSA", "", Algorithm::kPKCS1, 0, "SHA256"},
    {"RS384", "RSA", "", Algorithm::kPKCS1, 0, "SHA384"},
    {"RS512", "RSA", "", Algorithm::kPKCS1, 0, "SHA512"},
    {"PS256", "RSA", "", Algorithm::kPSS, 0, "SHA256"},
    {"PS384", "RSA", "", Algorithm::kPSS, 0, "SHA384"},
    {"PS512", "RSA", "", Algorithm::kPSS, 0, "SHA512"},
    {"ES256", "EC", "P-256", Algorithm::kECDSA, 32, "SHA256"},
    {"ES384", "EC", "P-384", Algorithm::kECDSA, 48, "SHA384"},
    {"ES512", "EC", "P-521", Algorithm::kECDSA, 66, "SHA512"},
};

struct Curve {
  std::string_view crv;
  const char* group;
  size_t coordBytes;
};
// Maps the JWK "crv" text to OpenSSL's group name and to the exact width each coordinate must
// have.
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
};

std::optional<std::string> textOf(const Json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty decoded value counts as absent, so a member such as an empty "n" makes the key fail
// rather than build a zero.
std::optional<std::string> bytesOf(const Json& jwk, const char* name) {
  auto text = textOf(jwk, name);
  if (!text) return std::nullopt;
  auto bytes = Base64URLDecode(*text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return *bytes;
}

std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  // For EC this also refuses a point that is not on the curve.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // A refused import leaves entries on this thread's OpenSSL error queue; clearing them, as
    // VerifySignature also does, keeps the queue empty for later calls on this thread.
    ERR_clear_error();
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsaKey(const Json& jwk) {
  auto n = bytesOf(jwk, "n");
  auto e = bytesOf(jwk, "e");
  // The exponent may take at most eight bytes; the usual exponent 65537 takes three.
  if (!n || !e || e->size() > 8) return nullptr;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  Bn bn(BN_bin2bn(u(*n), static_cast<int>(n->size()), nullptr));
  Bn be(BN_bin2bn(u(*e), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld) return nullptr;
  // A key that cannot be right is left out here rather than failing every
  // signature check. (OpenSSL's full public-key check also tests the modulus
  // for primality, which costs milliseconds per key.)
  if (!BN_is_odd(bn.get()) || !BN_is_odd(be.get()) || BN_is_one(be.get())) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  return fromParams("RSA", bld.get());
}

std::shared_ptr<EVP_PKEY> ecKey(const Json& jwk, const std::string& crv) {
  const Curve* curve = nullptr;
  for (const auto& c : kCurves)
    if (c.crv == crv) curve = &c;
  auto x = bytesOf(jwk, "x");
  auto y = bytesOf(jwk, "y");
  // x and y must each be exactly the curve's width, leading zero bytes kept: 32 bytes each on
  // P-256, so the point built below is 65 bytes.
  if (!curve || !x || !y || x->size() != curve->coordBytes || y->size() != curve->coordBytes)
    return nullptr;
  std::string point = "\x04" + *x + *y;  // uncompressed SEC 1 form
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  return fromParams("EC", bld.get());
}

std::optional<Jwk> parseKey(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Jwk k;
  k.kty = textOf(j, "kty").value_or("");
  k.kid = textOf(j, "kid").value_or("");
  k.alg = textOf(j, "alg").value_or("");
  auto use = textOf(j, "use");
  // A missing "use" is accepted; any value other than "sig" drops the key.
  if (use && *use != "sig") return std::nullopt;
  if (k.kty == "RSA") {
    k.key = rsaKey(j);
  } else if (k.kty == "EC") {
    k.crv = textOf(j, "crv").value_or("");
    k.key = ecKey(j, k.crv);
  }
  // Any kty other than RSA or EC, an EC curve not in kCurves, or a key that did not build all
  // leave key null, which drops the entry.
  if (!k.key) return std::nullopt;
  return k;
}

// JWS carries ECDSA signatures as fixed-width r||s; OpenSSL wants DER.
std::optional<std::string> ecdsaToDER(std::string_view sig, size_t coordBytes) {
  // The signature must be r and s at full width, for example 64 bytes for ES256; each half is read
  // as a big-endian unsigned number.
  if (sig.size() != 2 * coordBytes) return std::nullopt;
  auto u = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(u, static_cast<int>(coordBytes), nullptr);
  BIGNUM* s = BN_bin2bn(u + coordBytes, static_cast<int>(coordBytes), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, and es frees them; only on failure are
  // they freed here.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // Handed a null pointer, i2d_ECDSA_SIG allocates der itself, so the bytes are copied out and der
  // is released with OPENSSL_free.
  int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Fetched once, not looked up again by name on every signature check.
const EVP_MD* digest(const Algorithm& alg) {
  static const std::array<EVP_MD*, 3> mds = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                             EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                             EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  std::string_view name = alg.digest;
  // Any name other than SHA256 or SHA384 maps to SHA512; kAlgorithms uses only these three names.
  return name == "SHA256" ? mds[0] : name == "SHA384" ? mds[1] : mds[2];
}

}  // namespace

// A "keys" array whose entries are all unusable still succeeds, giving an empty set. The set is
// handed out as const, so callers cannot change it after parsing.
Result<std::shared_ptr<const KeySet>> ParseKeySet(std::string_view json) {
  auto doc = ParseObject(json);
  if (!doc) return Failf("key set: not a JSON object");
  auto it = doc->find("keys");
  if (it == doc->end() || !it->is_array()) return Failf("key set: no \"keys\" array");
  auto set = std::make_shared<KeySet>();
  for (const auto& j : *it)
    if (auto k = parseKey(j)) set->keys.push_back(std::move(*k));
  return std::shared_ptr<const KeySet>(std::move(set));
}

const Algorithm* FindAlgorithm(std::string_view name) {
  // Names compare exactly, case included, so "rs256" is not found.
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

bool KeyFits(const Jwk& key, const Algorithm& alg) {
  if (key.kty != alg.kty) return false;
  // The curve matters only for ECDSA. An RSA key fits every RS* and PS* algorithm unless its own
  // "alg" names another; a key published with "RS256" is refused for "PS256".
  if (alg.scheme == Algorithm::kECDSA && key.crv != alg.crv) return false;
  return key.alg.empty() || key.alg == alg.name;
}

bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature) {
  std::string der;
  if (alg.scheme == Algorithm::kECDSA) {
    auto d = ecdsaToDER(signature, static_cast<size_t>(alg.coordBytes));
    if (!d) return false;
    der = std::move(*d);
    // signature now views der. der is declared outside this branch so that its bytes stay alive
    // until the verify call below.
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // DigestVerifyInit fills pctx with the key context, which is where the PSS settings below have
  // to be applied.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, digest(alg), nullptr, key) == 1;
  // RFC 7518: the PSS salt is as long as the digest.
  if (ok && alg.scheme == Algorithm::kPSS)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  // For PKCS1 and ECDSA the defaults set at init are enough. EVP_DigestVerify hashes the input and
  // checks the signature in one call, and any result other than 1 counts as refusal.
  ok = ok && EVP_DigestVerify(ctx.get(), u(signature), signature.size(), u(input), input.size()) == 1;
  // A refused signature leaves entries on this thread's OpenSSL error queue.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace dovrane::ciauth
