// Cost of a full CI ID-token verification with the issuer's key set already
// held (RS256 and ES256), on one core, beside the bare OpenSSL signature check
// it is built on, so the ratio shows what parsing and the claim checks add.
// Also the refusal of a token that is not a JWT and a key-set parse.
// The issuer is answered in memory: no network. Prints ratios; never fails.
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>

#include "ciauth/jwk.h"
#include "ciauth/verifier.h"
#include "util/encoding.h"

using namespace dovrane;
using namespace dovrane::ciauth;

namespace {

// Issuer and audience go into every token and into the Verifier; the discover hook answers for
// this issuer from memory.
constexpr const char* kIssuer = "https://gitlab.example";
constexpr const char* kAudience = "https://dovrane.example";

// Reads one big-number key parameter as big-endian bytes; with pad set (32 for the P-256
// coordinates) it left-pads with zeros to that width, otherwise it uses the number's own byte
// length, as for the RSA modulus and exponent.
std::string bn(EVP_PKEY* k, const char* name, int pad = 0) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  int len = pad ? pad : BN_num_bytes(b);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(b);
  return out;
}

// Signs with SHA-256 in two DigestSign calls: the first, with a null buffer, learns the maximum
// length, the second signs, and the string is then cut to the length actually written.
std::string sign(EVP_PKEY* key, bool ecdsa, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  EVP_DigestSign(ctx, nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  // RSA signatures are used as returned; ECDSA comes back DER-encoded, while JWS ES256 wants raw r
  // followed by s, each padded to 32 bytes, 64 in all.
  if (!ecdsa) return sig;
  auto p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

struct World {
  // Fresh 2048-bit RSA and P-256 keys for each run, made in member initialisers before the
  // constructor body uses them.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string keySet;
  std::string rs256, es256;
  std::unique_ptr<Verifier> verifier;

  World() {
    // JWK set holding both public keys, with kids "rsa" and "ec" matching the kid each token's
    // header carries.
    keySet = R"({"keys":[{"kty":"RSA","kid":"rsa","use":"sig","n":")" +
             Base64URLEncode(bn(rsa, OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
             Base64URLEncode(bn(rsa, OSSL_PKEY_PARAM_RSA_E)) +
             R"("},{"kty":"EC","kid":"ec","use":"sig","crv":"P-256","x":")" +
             Base64URLEncode(bn(ec, OSSL_PKEY_PARAM_EC_PUB_X, 32)) + R"(","y":")" +
             Base64URLEncode(bn(ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + R"("}]})";
    rs256 = token("RS256", "rsa", rsa, false);
    es256 = token("ES256", "ec", ec, true);
    verifier = std::make_unique<Verifier>(std::vector<std::string>{kIssuer}, kAudience);
    // Replaces issuer discovery: each call parses keySet again and returns a provider whose
    // key-set URL is the issuer URL plus /jwks.
    verifier->SetDiscover([this](const std::string& url, Deadline) -> Result<Provider> {
      DOVRANE_ASSIGN(auto keys, ParseKeySet(keySet));
      return Provider{url, url + "/jwks", keys};
    });
    // Verifies both tokens once before any timing, which runs the discover hook, and reports on
    // stderr if either is refused.
    if (!verifier->Verify(rs256) || !verifier->Verify(es256)) std::fprintf(stderr, "setup: tokens refused\n");
  }

  std::string token(const char* alg, const char* kid, EVP_PKEY* key, bool ecdsa) {
    // iat and nbf are the construction time and exp is one hour later, so a run lasting past that
    // hour would see the tokens refused.
    int64_t now = UnixSeconds(SystemNow());
    std::string header = std::string(R"({"alg":")") + alg + R"(","kid":")" + kid + R"(","typ":"JWT"})";
    std::string payload = R"({"namespace_id":"7","namespace_path":"group","project_id":"42",)"
                          R"("project_path":"group/app","user_id":"9","user_login":"alice",)"
                          R"("user_email":"alice@example.com","pipeline_id":"1001","pipeline_source":"push",)"
                          R"("job_id":"5005","ref":"v1.2.3","ref_type":"tag","ref_path":"refs/tags/v1.2.3",)"
                          R"("ref_protected":"true","environment":"stable","environment_protected":"true",)"
                          R"("deployment_tier":"production","sha":"0123456789abcdef0123456789abcdef01234567",)"
                          R"("iss":")" + std::string(kIssuer) + R"(","aud":")" + kAudience +
                          R"(","iat":)" + std::to_string(now) + R"(,"nbf":)" + std::to_string(now) +
                          R"(,"exp":)" + std::to_string(now + 3600) +
                          R"(,"sub":"project_path:group/app:ref_type:tag:ref:v1.2.3"})";
    // Compact JWS: the base64url header and payload joined by a dot form the signing input, and
    // the base64url signature follows after a second dot.
    std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
    return input + "." + Base64URLEncode(sign(key, ecdsa, input));
  }
};

World& world() {
  static World w;
  return w;
}

void verifyLoop(benchmark::State& state, const std::string& token) {
  Verifier& v = *world().verifier;
  for (auto _ : state) {
    auto c = v.Verify(token);
    // Any refusal ends the benchmark with the verifier's error message instead of a time.
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyRS256(benchmark::State& state) { verifyLoop(state, world().rs256); }
BENCHMARK(BM_VerifyRS256);
void BM_VerifyES256(benchmark::State& state) { verifyLoop(state, world().es256); }
BENCHMARK(BM_VerifyES256);

// The signature check alone, straight through OpenSSL, on the same bytes.
void bareLoop(benchmark::State& state, const std::string& token, const char* alg, EVP_PKEY* key) {
  // The signature is the text after the last dot and the signing input is everything before it, so
  // these are the same bytes Verify checks.
  auto dot = token.rfind('.');
  std::string input = token.substr(0, dot);
  std::string sig = *Base64URLDecode(token.substr(dot + 1));
  const Algorithm* a = FindAlgorithm(alg);
  for (auto _ : state) {
    if (!VerifySignature(*a, key, input, sig)) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BareRS256(benchmark::State& state) { bareLoop(state, world().rs256, "RS256", world().rsa); }
BENCHMARK(BM_BareRS256);
void BM_BareES256(benchmark::State& state) { bareLoop(state, world().es256, "ES256", world().ec); }
BENCHMARK(BM_BareES256);

void BM_RefuseNotAJWT(benchmark::State& state) {
  Verifier& v = *world().verifier;
  // Appending ".x" gives four dot-separated parts instead of three.
  std::string raw = world().rs256 + ".x";
  for (auto _ : state) benchmark::DoNotOptimize(v.Verify(raw));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefuseNotAJWT);

void BM_ParseKeySet(benchmark::State& state) {
  // Parses the two-key set on each iteration, the same work the discover hook repeats on each of
  // its calls.
  for (auto _ : state) benchmark::DoNotOptimize(ParseKeySet(world().keySet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseKeySet);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    auto at = [&](const std::string& n) { return rep.At(n); };
    for (const char* alg : {"RS256", "ES256"}) {
      // Pairs BM_VerifyRS256 with BM_BareRS256, then the ES256 pair; for example, full 60000 ns
      // and bare 50000 ns print 60.0 us, 16667 per second and a ratio of 1.20.
      double full = at(std::string("BM_Verify") + alg), bare = at(std::string("BM_Bare") + alg);
      if (full <= 0) continue;
      std::printf("\n%s token: %.1f us per verification, %.0f per second on one core\n", alg, full / 1000,
                  1e9 / full);
      if (bare > 0) std::printf("%s full verification / bare signature check: %.2f\n", alg, full / bare);
    }
  });
}
