// Access tokens: issue, check, use record and revocation. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <string_view>
#include <thread>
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
  // Stops the flusher and writes what it had not written yet.
  ~TokenService();
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // Issues a token (admin only). Only the SHA-256 of the secret is stored.
  // ttl <= 0: no expiry; an expiry past LatestTime (util/time.h) is refused.
  Result<IssuedToken> Create(const Actor& actor, const std::string& label, const std::string& role,
                             const std::vector<std::string>& apps, Duration ttl);
  // The active token that this text presents. Every refusal (malformed text,
  // unknown id, wrong secret, revoked, expired) is the plain forbidden kind;
  // only database failures pass through.
  Result<models::Token> Authenticate(std::string_view text);
  // Records a use of the token (version may be empty) in memory, never
  // waiting on the database: the uses of a token coalesce, the last one
  // winning, and a background thread (started by the first use) writes them
  // in one transaction at most once a flush interval. A use of the same app
  // and version as the stored one within a minute of it is not recorded
  // again. Failures are only logged.
  void Seen(const models::Token& token, std::string_view app, std::string_view version)
      EXCLUDES(seenMu_);
  // Writes every use recorded so far now, in one transaction; failures are
  // only logged. List calls it first, so an admin sees every use.
  void FlushSeen() EXCLUDES(flushMu_, seenMu_);
  // How long the flusher gathers uses before writing them (1 s unless
  // changed; tests that flush by hand set it long).
  void SetFlushInterval(std::chrono::milliseconds interval) EXCLUDES(seenMu_);
  // Revokes an active token (admin only); "not found" for an unknown or
  // already revoked id.
  Status Revoke(const Actor& actor, const std::string& id);
  // All tokens, newest first (admin only).
  Result<std::vector<models::Token>> List(const Actor& actor);

 private:
  // A use waiting to be written; an empty version keeps the stored one.
  struct SeenUse {
    Time at;
    std::string app, version;
  };
  void flushLoop() EXCLUDES(seenMu_);

  Context& ctx_;
  AppService& apps_;

  // flushMu_ is held while one batch is taken and written, so batches reach
  // the database in the order they were taken; seenMu_ only around the map.
  Mutex flushMu_ ACQUIRED_BEFORE(seenMu_);
  Mutex seenMu_;
  std::map<std::string, SeenUse> pending_ GUARDED_BY(seenMu_);  // by token id
  std::chrono::milliseconds interval_ GUARDED_BY(seenMu_) = std::chrono::seconds(1);
  bool stopping_ GUARDED_BY(seenMu_) = false;
  std::condition_variable_any seenCv_;  // pending_ gained a token, or stopping_
  std::thread flusher_ GUARDED_BY(seenMu_);  // joinable once started
};

}  // namespace dovrane::service
