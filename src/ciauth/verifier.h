// The CI ID-token verifier: checks a raw OpenID Connect ID token from a CI
// job against a fixed list of trusted issuers and one expected audience, and
// yields the job's verified Claims.
//
// Each trusted issuer is discovered lazily, on the first token that names it:
// nothing is fetched at construction, and a token naming an issuer outside
// the list never causes network traffic. Discovery (the OpenID Connect
// discovery document, then the key set at its jwks_uri) is limited to 10
// seconds; a failure is remembered and returned as is for 30 seconds. A
// discovered issuer is kept for the life of the process; its key set is
// fetched again when a token names a key id it does not hold, at most once a
// minute, so made-up key ids cannot turn into a flood of requests.
//
// Thread-safe: one Verifier serves every request thread. Each issuer has its
// own lock, held during its discovery only; different issuers never wait for
// each other. SetDiscover and SetClock are for tests and must be called
// before the first Verify.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ciauth/claims.h"
#include "client/http.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::ciauth {

using Deadline = client::Deadline;

struct KeySet;
class IDTokenVerifier;

// What discovery yields for one issuer.
struct Provider {
  std::string issuer;   // as the discovery document names it
  std::string jwksURI;  // where its key set is published
  std::shared_ptr<const KeySet> keys;  // the key set as fetched during discovery
};

// Runs discovery for one (normalized) issuer URL; must give up at the deadline.
using DiscoverFunc = std::function<Result<Provider>(const std::string& issuerURL, Deadline deadline)>;

// OpenID Connect discovery over HTTP: GET <issuer>/.well-known/openid-configuration,
// check that it names this issuer, then GET its jwks_uri. Documents are read
// with a 1 MiB cap.
Result<Provider> Discover(const std::string& issuerURL, Deadline deadline);

class Verifier {
 public:
  static constexpr Duration kDiscoveryLimit = std::chrono::seconds(10);
  static constexpr Duration kRetryPause = std::chrono::seconds(30);
  static constexpr Duration kKeyRefreshPause = std::chrono::minutes(1);
  // Allowed clock difference with the issuer for "exp" and "nbf".
  static constexpr Duration kLeeway = std::chrono::seconds(30);

  // Each issuer is normalized; empty ones are skipped. No network access.
  Verifier(const std::vector<std::string>& issuers, std::string audience);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The verified claims (Issuer normalized), or why the token is refused:
  // "not a JWT", an ErrNotAllowed error for an issuer outside the list,
  // "ci issuer <url>: ..." when discovery fails, "id token: ..." when the
  // token does not verify, "id token claims: ..." when a claim is not text.
  // The deadline, when given, also bounds discovery and key fetches.
  Result<Claims> Verify(std::string_view rawToken, std::optional<Deadline> deadline = std::nullopt);

  const std::string& Audience() const { return audience_; }
  std::vector<std::string> Issuers() const;

  void SetDiscover(DiscoverFunc discover) { discover_ = std::move(discover); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct IssuerState;
  Result<std::shared_ptr<IDTokenVerifier>> verifierFor(IssuerState& is, std::optional<Deadline> deadline);

  std::string audience_;
  std::map<std::string, std::unique_ptr<IssuerState>, std::less<>> issuers_;
  DiscoverFunc discover_;
  Clock clock_;
};

}  // namespace dovrane::ciauth
