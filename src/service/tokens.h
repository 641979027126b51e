// Access tokens: issue, check, use record and revocation. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/apps.h"
#include "service/context.h"

namespace dovrane::service {

// A token as issued: the text "dov_<id>_<secret>" is shown this once.
struct IssuedToken {
  std::string text;
  models::Token token;
};

class TokenService {
 public:
  // Checks the apps a token covers through apps.
  TokenService(Context& ctx, AppService& apps) : ctx_(ctx), apps_(apps) {}

  // Issues a token (admin only). Only the SHA-256 of the secret is stored.
  // ttl <= 0: no expiry; an expiry past LatestTime (util/time.h) is refused.
  Result<IssuedToken> Create(const Actor& actor, const std::string& label, const std::string& role,
                             const std::vector<std::string>& apps, Duration ttl);
  // The active token that this text presents. Every refusal (malformed text,
  // unknown id, wrong secret, revoked, expired) is the plain forbidden kind;
  // only database failures pass through.
  Result<models::Token> Authenticate(std::string_view text);
  // Records a use of the token (version may be empty); throttled to one
  // write a minute for the same app and version. Failures are only logged.
  void Seen(const models::Token& token, std::string_view app, std::string_view version);
  // Revokes an active token (admin only); "not found" for an unknown or
  // already revoked id.
  Status Revoke(const Actor& actor, const std::string& id);
  // All tokens, newest first (admin only).
  Result<std::vector<models::Token>> List(const Actor& actor);

 private:
  Context& ctx_;
  AppService& apps_;
};

}  // namespace dovrane::service
