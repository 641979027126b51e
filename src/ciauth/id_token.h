// The ID-token verifier of one discovered issuer: signature against the
// issuer's key set, then issuer, audience and validity period. Keeps the key
// set and fetches it again when a token names a key id it does not hold, at
// most once per refresh pause.
// Thread-safe: Verify may run on any number of threads; a key-set fetch
// blocks only other tokens that need a fetch, never tokens whose key is held.
#pragma once

#include "util/mutex.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ciauth/jwk.h"
#include "ciauth/jwt.h"
#include "ciauth/verifier.h"

namespace dovrane::ciauth {

class IDTokenVerifier {
 public:
  struct Options {
    std::string issuerURL;  // normalized, as configured
    std::string audience;
    Clock clock;
    Duration refreshPause;
    Duration fetchLimit;
    Duration leeway;
  };
  IDTokenVerifier(Provider provider, Options opts);

  // The verified payload of a split token whose payload has been decoded
  // (and not yet trusted).
  Result<Json> Verify(const JWTParts& parts, Json payload, std::optional<Deadline> deadline);

 private:
  std::shared_ptr<const KeySet> keys() const;
  // Fetches the key set again unless one was fetched within the refresh
  // pause. True when the caller should look again (the set changed since
  // `seen`); an error when the fetch itself failed.
  Result<bool> refresh(const std::shared_ptr<const KeySet>& seen, std::optional<Deadline> deadline);
  Status verifySignature(const UnverifiedJWT& jwt, std::string_view signingInput,
                         std::optional<Deadline> deadline);
  Status checkClaims(const Json& payload) const;

  Provider provider_;
  Options opts_;
  mutable Mutex keysMu_;  // guards provider_.keys
  Mutex refreshMu_ ACQUIRED_BEFORE(keysMu_);  // one fetch at a time
  Time lastFetch_ GUARDED_BY(refreshMu_);
};

}  // namespace dovrane::ciauth
