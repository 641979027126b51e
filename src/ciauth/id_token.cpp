/*
 * Verifies a CI job's ID token against one provider. Verify decodes the token, verifySignature
 * finds a key in the cached key set and checks the signature, and only then does checkClaims check
 * issuer, audience and time bounds. The key set is shared under keysMu_ and replaced whole when
 * fetched again. refreshMu_ serializes refreshes, and lastFetch_ spaces fetches by refreshPause,
 * so unknown key ids cause at most one fetch per pause.
 */
#include "ciauth/id_token.h"

#include <cmath>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::ciauth {
namespace {

// Key ids come from unverified input: quoted, and only when short.
std::string kidText(const std::string& kid) {
  // Longer key ids are reported by size only.
  return kid.size() <= 64 ? Quote(kid) : std::string("(a key id of ") + std::to_string(kid.size()) + " bytes)";
}

double unixSeconds(Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string timeText(double seconds) {
  // NaN, negative times and times past year 9999 print as raw numbers; others are floored to whole
  // seconds, so 1.5 shows as one second after the epoch.
  if (!(seconds >= 0 && seconds < 253402300800.0)) return fmt::format("{}", seconds);  // past year 9999
  return FormatRFC3339(FromUnix(static_cast<int64_t>(std::floor(seconds))));
}

// aud may be one string or an array of strings; any other shape, or a non-string element, fails.
Result<std::vector<std::string>> audiences(const Json& payload) {
  const Json* aud = FindMember(payload, "aud");
  std::vector<std::string> out;
  if (aud && aud->is_string()) {
    out.push_back(aud->get<std::string>());
    return out;
  }
  if (!aud || !aud->is_array()) return Failf("id token: no audience (aud)");
  for (const auto& a : *aud) {
    if (!a.is_string()) return Failf("id token: malformed audience (aud)");
    out.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace

IDTokenVerifier::IDTokenVerifier(Provider provider, Options opts)
    : provider_(std::move(provider)), opts_(std::move(opts)), lastFetch_(opts_.clock()) {
  // An empty set keeps keys() from returning null.
  if (!provider_.keys) provider_.keys = std::make_shared<KeySet>();
}

std::shared_ptr<const KeySet> IDTokenVerifier::keys() const {
  MutexLock lk(keysMu_);
  return provider_.keys;
}

// True when the key set changed since seen was taken, false when a fetch would come too soon after
// the last, an error when the fetch fails.
Result<bool> IDTokenVerifier::refresh(const std::shared_ptr<const KeySet>& seen,
                                      std::optional<Deadline> deadline) {
  MutexLock lk(refreshMu_);
  // Pointer comparison: a different set means another caller replaced it while this one waited for
  // refreshMu_.
  if (keys() != seen) return true;  // another thread fetched meanwhile
  Time now = opts_.clock();
  if (now - lastFetch_ < opts_.refreshPause) return false;
  // Set before fetching, so a failed fetch also starts the pause.
  lastFetch_ = now;
  Deadline limit = std::chrono::steady_clock::now() + opts_.fetchLimit;
  // The fetch ends at the earlier of fetchLimit from now and the caller's deadline.
  if (deadline && *deadline < limit) limit = *deadline;
  DOVRANE_ASSIGN(client::Reply resp, client::Get(provider_.jwksURI, limit, Duration::zero()));
  if (resp.status != 200) return Failf("key set {}: status {}", Quote(provider_.jwksURI), resp.status);
  DOVRANE_ASSIGN(auto set, ParseKeySet(resp.body));
  // keysMu_ is held only for the swap; callers holding the old set keep using it through their
  // shared_ptr.
  MutexLock klk(keysMu_);
  provider_.keys = std::move(set);
  return true;
}

Status IDTokenVerifier::verifySignature(const UnverifiedJWT& jwt, std::string_view signingInput,
                                        std::optional<Deadline> deadline) {
  auto algIt = jwt.header.find("alg");
  if (algIt == jwt.header.end() || !algIt->is_string()) return Failf("id token: no signing algorithm (alg)");
  const std::string algName = algIt->get<std::string>();
  const Algorithm* alg = FindAlgorithm(algName);
  if (!alg) return Failf("id token: signing algorithm {} is not accepted", Quote(algName.substr(0, 32)));
  // Any crit header is refused, whatever it lists.
  if (jwt.header.contains("crit")) return Failf("id token: critical header parameters are not supported");
  std::string kid;
  if (auto it = jwt.header.find("kid"); it != jwt.header.end()) {
    if (!it->is_string()) return Failf("id token: malformed key id (kid)");
    kid = it->get<std::string>();
  }

  auto set = keys();
  // Without a key id any key of the right kind may have signed.
  auto held = [&](const KeySet& s) {
    for (const Jwk& k : s.keys)
      if (kid.empty() ? KeyFits(k, *alg) : k.kid == kid) return true;
    return false;
  };
  std::string refreshErr;
  // A missing key triggers at most one refresh per token; a refresh error is kept only to explain
  // a failure below.
  if (!held(*set)) {
    auto changed = refresh(set, deadline);
    if (!changed) refreshErr = "; fetching the key set again: " + changed.error().message();
    else if (*changed) set = keys();
  }
  if (!held(*set)) {
    if (kid.empty()) return Failf("id token: no key for {} in the issuer's key set{}", alg->name, refreshErr);
    return Failf("id token: no key with id {} in the issuer's key set{}", kidText(kid), refreshErr);
  }
  bool fitting = false;
  // Every key that matches kid, or any key when there is none, and fits alg is tried until one
  // verifies.
  for (const Jwk& k : set->keys) {
    if (!kid.empty() && k.kid != kid) continue;
    if (!KeyFits(k, *alg)) continue;
    fitting = true;
    if (VerifySignature(*alg, k.key.get(), signingInput, jwt.signature)) return Ok();
  }
  // Reached only with a key id: without one, held already found a fitting key.
  if (!fitting) return Failf("id token: key {} does not fit algorithm {}", kidText(kid), alg->name);
  return Failf("id token: signature does not verify");
}

Status IDTokenVerifier::checkClaims(const Json& payload) const {
  auto iss = MemberText(payload, "iss");
  if (!iss) return Fail(iss.error().Wrap("id token"));
  std::string want = NormalizeIssuer(provider_.issuer);
  // An absent iss fails here; both sides are normalized, so trailing slashes do not matter.
  if (!*iss || NormalizeIssuer(**iss) != want)
    return Failf("id token: issued by {}, expected {}", Quote(iss->value_or("")), Quote(want));

  // An empty configured audience is refused rather than matched.
  if (opts_.audience.empty()) return Failf("id token: no audience is configured to check");
  DOVRANE_ASSIGN(auto auds, audiences(payload));
  bool found = false;
  for (const auto& a : auds) found = found || a == opts_.audience;
  if (!found) {
    std::vector<std::string> quoted;
    for (const auto& a : auds) quoted.push_back(Quote(a));
    return Failf("id token: expected audience {}, got [{}]", Quote(opts_.audience), Join(quoted, " "));
  }

  double now = unixSeconds(opts_.clock());
  double leeway = std::chrono::duration<double>(opts_.leeway).count();
  const Json* exp = FindMember(payload, "exp");
  if (!exp || !exp->is_number()) return Failf("id token: no expiry (exp)");
  // Expired once now passes exp + leeway: exp 1000 with a 60-second leeway passes at 1060 and
  // fails at 1061.
  if (now > exp->get<double>() + leeway) return Failf("id token: expired at {}", timeText(exp->get<double>()));
  // nbf is optional, and null counts as absent.
  if (const Json* nbf = FindMember(payload, "nbf"); nbf && !nbf->is_null()) {
    if (!nbf->is_number()) return Failf("id token: malformed not-before time (nbf)");
    if (now + leeway < nbf->get<double>())
      return Failf("id token: not valid before {}", timeText(nbf->get<double>()));
  }
  return Ok();
}

Result<Json> IDTokenVerifier::Verify(const JWTParts& parts, Json payload,
                                     std::optional<Deadline> deadline) {
  auto decoded = DecodeJWT(parts, std::move(payload));
  if (!decoded) return Fail(decoded.error().Wrap("id token"));
  // The signature is checked against the raw signing input, not a re-encoding of the decoded
  // parts.
  auto sig = verifySignature(*decoded, parts.signingInput, deadline);
  if (!sig) return Fail(sig.error());
  // From here on the payload is the issuer's own word.
  auto claims = checkClaims(decoded->payload);
  if (!claims) return Fail(claims.error());
  return std::move(decoded->payload);
}

}  // namespace dovrane::ciauth
