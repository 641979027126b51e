// Public keys of an issuer's key set (RFC 7517 JWK: RSA, and EC on P-256,
// P-384 and P-521) as OpenSSL keys, and JWS signature checks with them
// (RFC 7518: RS256/384/512, PS256/384/512, ES256/384/512). HMAC and "none"
// are not algorithms here at all: a token naming one is refused.
// Thread-safe: a KeySet is immutable once parsed; its keys may be used by any
// number of threads at once.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrane::ciauth {

struct Jwk {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string crv;  // EC only
  std::string alg;  // as published; empty when the key set leaves it open
  std::shared_ptr<EVP_PKEY> key;
};

struct KeySet {
  std::vector<Jwk> keys;
};

// Parses a JWK Set document. Keys of other types, for other uses or that do
// not decode are left out (a set may carry keys this verifier cannot use);
// a document that is not a JSON object with a "keys" array is an error.
Result<std::shared_ptr<const KeySet>> ParseKeySet(std::string_view json);

// A supported JWS algorithm.
struct Algorithm {
  std::string_view name;
  std::string_view kty;  // key type it needs
  std::string_view crv;  // curve it needs (EC only)
  enum Scheme { kPKCS1, kPSS, kECDSA } scheme;
  int coordBytes;      // ECDSA: bytes of r and of s in the signature
  const char* digest;  // OpenSSL's name for the hash
};

// nullptr for anything not supported, which includes "none" and "HS*".
const Algorithm* FindAlgorithm(std::string_view name);

// Whether a key may be used with the algorithm: right type and curve, and
// the key's own "alg", when published, naming the same algorithm.
bool KeyFits(const Jwk& key, const Algorithm& alg);

// Checks a JWS signature (ECDSA as raw r||s) over the signing input.
bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature);

}  // namespace dovrane::ciauth
