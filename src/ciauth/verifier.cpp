/*
 * Maps each configured issuer to an IDTokenVerifier built on first use. Verify reads the issuer
 * without verifying it, finds its IssuerState, and gets or builds the verifier under that issuer's
 * lock in verifierFor. It then verifies the token and reads Claims from the verified payload.
 */
#include "ciauth/verifier.h"

#include <mutex>

#include "ciauth/id_token.h"
#include "ciauth/jwt.h"
#include "util/quote.h"
#include "util/mutex.h"

namespace dovrane::ciauth {

struct Verifier::IssuerState {
  std::string url;
  Mutex mu;  // held through discovery
  std::shared_ptr<IDTokenVerifier> v GUARDED_BY(mu);
  Time lastTry GUARDED_BY(mu){};
  std::optional<Error> lastErr GUARDED_BY(mu);
};

Verifier::Verifier(const std::vector<std::string>& issuers, std::string audience)
    : audience_(std::move(audience)), discover_(Discover), clock_(SystemNow) {
  for (const auto& raw : issuers) {
    std::string url = NormalizeIssuer(raw);
    // Issuers that normalize to the same text keep a single entry.
    if (url.empty() || issuers_.contains(url)) continue;
    auto is = std::make_unique<IssuerState>();
    is->url = url;
    issuers_.emplace(url, std::move(is));
  }
}

Verifier::~Verifier() = default;

std::vector<std::string> Verifier::Issuers() const {
  std::vector<std::string> out;
  for (const auto& [url, is] : issuers_) out.push_back(url);
  return out;
}

Result<std::shared_ptr<IDTokenVerifier>> Verifier::verifierFor(IssuerState& is,
                                                                 std::optional<Deadline> deadline) {
  // The lock stays held across discovery, so other tokens for the same issuer wait and then find v
  // already set instead of fetching again.
  MutexLock lk(is.mu);
  if (is.v) return is.v;
  Time now = clock_();
  // A failure is returned as it is until kRetryPause has passed since that attempt: after a
  // failure at t, a token at t+20s gets the same error, and one at t+30s causes a new try.
  if (is.lastErr && now - is.lastTry < kRetryPause) return Fail(*is.lastErr);
  is.lastTry = now;
  Deadline limit = std::chrono::steady_clock::now() + kDiscoveryLimit;
  // A caller deadline that comes sooner than the discovery limit shortens it.
  if (deadline && *deadline < limit) limit = *deadline;
  auto provider = discover_(is.url, limit);
  if (!provider) {
    is.lastErr = provider.error().Wrap(fmt::format("ci issuer {}", is.url));
    return Fail(*is.lastErr);
  }
  is.v = std::make_shared<IDTokenVerifier>(
      std::move(*provider), IDTokenVerifier::Options{is.url, audience_, clock_, kKeyRefreshPause,
                                                     kDiscoveryLimit, kLeeway});
  is.lastErr.reset();
  return is.v;
}

Result<Claims> Verifier::Verify(std::string_view rawToken, std::optional<Deadline> deadline) {
  DOVRANE_ASSIGN(auto token, ReadUnverifiedIssuer(rawToken));
  std::string iss = NormalizeIssuer(token.issuer);
  auto it = issuers_.find(iss);
  if (it == issuers_.end())
    return Fail(Error::Of(ErrNotAllowed, fmt::format("issuer {} is not in ci.issuers", Quote(iss))));
  DOVRANE_ASSIGN(auto v, verifierFor(*it->second, deadline));
  DOVRANE_ASSIGN(Json payload, v->Verify(token.parts, std::move(token.payload), deadline));
  DOVRANE_ASSIGN(Claims claims, ClaimsFromPayload(payload));
  claims.Issuer = NormalizeIssuer(claims.Issuer);
  return claims;
}

}  // namespace dovrane::ciauth
