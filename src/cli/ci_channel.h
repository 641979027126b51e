// Moving a channel from a CI job: the service drafts the next manifest, the
// job checks the draft against what it knows on its own (its clock, its tag
// and commit, the SHA256SUMS it signed, or the current manifest it signed)
// and signs the exact bytes only when every check passes.
//
// Not thread-safe: one move per call, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/ci_client.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "signing/tlog.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::cli::ci {

inline constexpr Duration kDefaultMaxTTL = std::chrono::hours(192);
// How far a draft's issue time may lie from the job's clock, either way.
inline constexpr Duration kIssuedSkew = std::chrono::minutes(10);
// The share of devices a move reaches when the job asks for no staged
// rollout; a manifest writes it as no rollout at all.
inline constexpr int64_t kEveryDevice = 100;

// What the job expects of a draft, gathered before the draft is asked for.
struct DraftExpectations {
  std::string app, channel;
  std::string version;  // empty: a re-sign
  std::string tag;      // empty: not a tag pipeline
  std::string commit;   // compared only with a tag
  Duration maxTTL = kDefaultMaxTTL;
  std::string sums;     // expected SHA256SUMS digest; empty: not compared
  int64_t rollout = kEveryDevice;  // the percentage asked for; a re-sign keeps the current one
  std::optional<signing::Manifest> current;  // a re-sign's current manifest
  Time now{};
};

// The draft, decoded, when it passes every test; the first failing test's
// reason otherwise (the caller adds "not signing: ").
Result<signing::Manifest> checkDraft(std::string_view draft, const DraftExpectations& want);

// The channel's manifest in force, verified with the job's own key.
Result<signing::Manifest> currentManifest(const CIClient& client, const std::string& app,
                                          const std::string& channel, const signing::SecretKey& key);

// The SHA-256 of a version's SHA256SUMS, verified with the job's own key.
Result<std::string> signedSums(const CIClient& client, const std::string& app, const std::string& version,
                               const signing::SecretKey& key);

struct MoveRequest {
  std::string app;
  std::string channel = "stable";
  std::string version;  // empty: re-sign the channel's current version
  std::string sums;     // the digest `publish` returned (ci release), or empty
  Duration maxTTL = kDefaultMaxTTL;
  int64_t rollout = kEveryDevice;  // 1 to 100; below 100 a staged rollout (not for a re-sign)
  // When set, receives the transparency-log record of the manifest the
  // service accepted, for the job's own check of the log.
  signing::tlog::Record* logged = nullptr;
};

// Refuses a --rollout outside 1 to 100 before anything is sent.
Status checkRolloutFlag(int64_t percent);

// Drafts, checks, signs and submits the channel's next manifest, then
// prints "<app>/<channel> → <version> (serial N, expires ...)" to out; while
// a staged rollout is in progress the version reads "<version> to N% of
// devices, <from-version> for the rest".
// CI_COMMIT_TAG and CI_COMMIT_SHA come from env.
Status moveChannel(const CIClient& client, const signing::SecretKey& key, const MoveRequest& req,
                   const Getenv& env, std::ostream& out, const Clock& clock = SystemNow);

}  // namespace dovrane::cli::ci
