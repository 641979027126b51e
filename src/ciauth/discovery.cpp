/*
 * Builds a Provider for an issuer by OpenID discovery. It fetches the configuration document,
 * checks that the document names the same issuer, then fetches and parses the key set at its
 * jwks_uri. Both fetches share the caller's deadline.
 */
#include "ciauth/jwk.h"
#include "ciauth/jwt.h"
#include "ciauth/verifier.h"
#include "util/quote.h"

namespace dovrane::ciauth {
namespace {

// Any status other than 200 fails; the body is returned unparsed.
Result<std::string> fetchDocument(const std::string& url, Deadline deadline) {
  DOVRANE_ASSIGN(client::Reply resp, client::Get(url, deadline, Duration::zero(), client::kDocumentCap));
  if (resp.status != 200) return Failf("Get {}: status {}", Quote(url), resp.status);
  return std::move(resp.body);
}

}  // namespace

Result<Provider> Discover(const std::string& issuerURL, Deadline deadline) {
  std::string docURL = issuerURL + "/.well-known/openid-configuration";
  DOVRANE_ASSIGN(std::string body, fetchDocument(docURL, deadline));
  auto doc = ParseObject(body);
  if (!doc) return Failf("discovery document {}: not a JSON object", Quote(docURL));
  Provider p;
  // A missing or non-string member reads as empty, so an absent jwks_uri fails below.
  auto text = [&](const char* name) -> std::string {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
  };
  p.issuer = text("issuer");
  p.jwksURI = text("jwks_uri");
  // A document naming another issuer would let that issuer's tokens pass as ours.
  if (NormalizeIssuer(p.issuer) != issuerURL)
    return Failf("discovery document names issuer {}, expected {}", Quote(p.issuer), Quote(issuerURL));
  if (p.jwksURI.empty()) return Failf("discovery document {}: no jwks_uri", Quote(docURL));
  DOVRANE_ASSIGN(std::string keys, fetchDocument(p.jwksURI, deadline));
  auto set = ParseKeySet(keys);
  // Key set errors are wrapped with the key set's URL.
  if (!set) return Fail(set.error().Wrap(fmt::format("key set {}", Quote(p.jwksURI))));
  p.keys = std::move(*set);
  return p;
}

}  // namespace dovrane::ciauth
