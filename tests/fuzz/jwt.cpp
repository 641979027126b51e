// Fuzzes what the CI token verifier reads before any signature has verified:
// splitting the token, base64url, the JSON header and payload, claim
// decoding, key-set documents, and Verify itself against an issuer whose
// discovery is answered in memory (no network).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ciauth/jwk.h"
#include "ciauth/jwt.h"
#include "ciauth/verifier.h"
#include "util/encoding.h"

namespace {

using namespace dovrane;
using namespace dovrane::ciauth;

std::string bn(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(b);
  return out;
}

// One RSA and one P-256 key, as a key set document.
std::string keySetDocument() {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string doc = R"({"keys":[{"kty":"RSA","kid":"rsa","n":")" + Base64URLEncode(bn(rsa, OSSL_PKEY_PARAM_RSA_N)) +
                    R"(","e":")" + Base64URLEncode(bn(rsa, OSSL_PKEY_PARAM_RSA_E)) +
                    R"("},{"kty":"EC","kid":"ec","crv":"P-256","x":")" +
                    Base64URLEncode(bn(ec, OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
                    Base64URLEncode(bn(ec, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("}]})";
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  return doc;
}

Verifier& verifier() {
  static Verifier* v = [] {
    auto* v = new Verifier({"https://issuer.example/"}, "https://dovrane.example");
    static const std::string doc = keySetDocument();
    v->SetDiscover([](const std::string& url, Deadline) -> Result<Provider> {
      DOVRANE_ASSIGN(auto keys, ParseKeySet(doc));
      return Provider{url, "", keys};
    });
    // A clock that never moves: the key set is never fetched again.
    v->SetClock([] { return FromUnix(1700000000); });
    return v;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto iss = UnverifiedIssuer(raw);
  if (!iss && iss.error().message() != "not a JWT") std::abort();

  if (auto jwt = ParseJWT(raw)) {
    // A token that parses whole also yields its issuer (unless "iss" is not text).
    if (!iss && MemberText(jwt->payload, "iss")) std::abort();
    auto parts = SplitJWT(raw);
    if (!parts || raw.substr(0, parts->signingInput.size()) != parts->signingInput) std::abort();
    if (auto alg = jwt->header.find("alg"); alg != jwt->header.end() && alg->is_string())
      (void)FindAlgorithm(alg->get<std::string>());
    (void)ClaimsFromPayload(jwt->payload);
  }

  auto claims = verifier().Verify(raw);
  // Nothing here is signed by the in-memory issuer's keys.
  if (claims) std::abort();

  (void)DecodeClaims(raw);
  (void)ParseKeySet(raw);
  return 0;
}
