/*
 * Holds the checks a CI job runs before it signs a channel manifest drafted by the service, and
 * the move that uses them. moveChannel gathers DraftExpectations from the request, the environment
 * and the clock. For a re-sign it also fetches the current manifest, and for a version move the
 * signed SHA256SUMS digest. It then POSTs for a draft, runs checkDraft on the exact bytes, signs
 * those bytes and PUTs the manifest with its signature. currentManifest and signedSums accept only
 * content that verifies with the job's own public key.
 */
#include "cli/ci_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/ci_answers.h"
#include "client/http.h"
#include "signing/minisign.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::cli::ci {
namespace {

using Json = nlohmann::json;

// Returns true when every member name of obj matches one of fields under EqualFold. Otherwise it
// stores the first unmatched name in unknown and returns false.
bool known(const Json& obj, std::initializer_list<std::string_view> fields, std::string& unknown) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = std::any_of(fields.begin(), fields.end(), [&](std::string_view f) { return EqualFold(it.key(), f); });
    if (!found) {
      unknown = it.key();
      return false;
    }
  }
  return true;
}

// A manifest decoded strictly: a member the manifest does not have, at the
// top or inside "provenance", is an error rather than silently dropped,
// since the job would otherwise sign bytes it did not read.
Result<signing::Manifest> decodeStrict(std::string_view data) {
  // A document that is not an object skips these member checks, and ParseManifest decides whether
  // to accept it.
  DOVRANE_ASSIGN(Json doc, ParseJson(data));
  std::string unknown;
  if (doc.is_object()) {
    if (!known(doc, {"app", "channel", "serial", "issued", "expires", "version", "version_code", "sums_sha256",
                     "yanked", "provenance", "rollout", "rollout_from"},
               unknown))
      return Failf("json: unknown field {}", Quote(unknown));
    // Nested members are checked only where provenance or rollout_from is itself an object. A
    // value of any other type is left for ParseManifest to judge.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (EqualFold(it.key(), "provenance") && it->is_object() &&
          !known(*it, {"commit", "pipeline", "tag"}, unknown))
        return Failf("json: unknown field {}", Quote(unknown));
      if (EqualFold(it.key(), "rollout_from") && it->is_object() &&
          !known(*it, {"version", "version_code", "sums_sha256"}, unknown))
        return Failf("json: unknown field {}", Quote(unknown));
    }
  }
  // The manifest is parsed again from the original bytes; the JSON document served only for the
  // member checks.
  return signing::ParseManifest(data);
}

// Gives the distance between two times whichever comes first, so the skew check bounds a draft's
// issue time in both directions.
Duration absDiff(Time a, Time b) { return a > b ? a - b : b - a; }

// The share of devices a manifest reaches: a manifest without a rollout
// reaches every device.
int64_t reach(const signing::Manifest& m) { return m.Rollout == 0 ? kEveryDevice : m.Rollout; }

// A new move's rollout: the percentage the job asked for, and a from-version
// that is another version. (A re-sign is held to the current manifest's
// rollout by checkResign instead.)
Status checkRollout(const signing::Manifest& d, int64_t asked) {
  // Rollout 0 means no staged rollout and 1 to 99 are staged. A negative value is refused, and so
  // is 100 or more, because a full rollout must be written as 0.
  if (d.Rollout < 0 || d.Rollout >= kEveryDevice)
    return Failf("draft's rollout {} is not a percentage from 1 to 99", d.Rollout);
  // Example: asking for 100 with Rollout 0 gives reach 100, which passes. Asking for 30 with
  // Rollout 0 gives reach 100, which fails.
  if (reach(d) != asked) return Failf("draft rolls out to {}%, this job asked {}%", reach(d), asked);
  // A staged rollout needs a from-version for the remaining devices, and it must differ from the
  // version being rolled out.
  if (d.Rollout != 0 && (d.From.Version.empty() || d.From.Version == d.Version))
    return Failf("draft rolls {} out from {}", d.Version, Quote(d.From.Version));
  return Ok();
}

Status checkResign(const signing::Manifest& d, const signing::Manifest& current) {
  // The serial must strictly increase. For example, a current serial of 7 requires a draft serial
  // of at least 8.
  if (d.Serial <= current.Serial)
    return Failf("draft serial {} is not past the current {}", d.Serial, current.Serial);
  // Every version yanked in the current manifest must stay yanked. The draft may add new yanks.
  for (const std::string& y : current.Yanked)
    if (std::find(d.Yanked.begin(), d.Yanked.end(), y) == d.Yanked.end()) return Failf("draft un-yanks {}", y);
  // Starts from the current manifest and overwrites only the fields a re-sign may change, so any
  // other change shows up as a difference in the canonical bytes.
  signing::Manifest same = current;
  same.Serial = d.Serial;
  same.Issued = d.Issued;
  same.Expires = d.Expires;
  same.Yanked = d.Yanked;
  if (same.Canonical() != d.Canonical()) return Failf("draft re-signs something other than the current manifest");
  return Ok();
}

}  // namespace

Result<signing::Manifest> checkDraft(std::string_view draft, const DraftExpectations& want) {
  auto decoded = decodeStrict(draft);
  if (!decoded) return Fail(decoded.error().Wrap("draft"));
  const signing::Manifest& d = *decoded;
  // The draft's bytes must equal the canonical encoding of what was decoded, so the bytes signed
  // are exactly the bytes checked.
  if (d.Canonical() != draft) return Failf("draft is not in canonical form");
  if (d.App != want.app || d.Channel != want.channel) return Failf("draft is for {}/{}", d.App, d.Channel);
  if (d.Serial < 1) return Failf("draft serial {}", d.Serial);
  // The issue time must lie within kIssuedSkew, ten minutes, of the job's clock, before or after.
  if (absDiff(d.Issued, want.now) > kIssuedSkew)
    return Failf("draft issued {}, this job's clock says {}", FormatRFC3339(d.Issued), FormatRFC3339(want.now));
  // No expiry passes. An expiry must come after the issue time and no later than maxTTL after it.
  // With the default 192 hours, 8 days passes and 8 days plus a minute fails.
  if (d.Expires && (*d.Expires <= d.Issued || *d.Expires - d.Issued > want.maxTTL))
    return Failf("draft expires {}, outside {}", FormatRFC3339(*d.Expires), FormatDuration(want.maxTTL));
  // Each of the following comparisons applies only when the job has a value of its own to compare.
  if (!want.version.empty() && d.Version != want.version)
    return Failf("draft names {}, this job promotes {}", d.Version, want.version);
  if (!want.tag.empty() && d.Provenance.Tag != want.tag)
    return Failf("draft's tag {} is not this job's {}", Quote(d.Provenance.Tag), Quote(want.tag));
  if (!want.commit.empty() && d.Provenance.Commit != want.commit)
    return Failf("draft's commit {} is not this job's {}", Quote(d.Provenance.Commit), Quote(want.commit));
  if (!want.sums.empty() && d.SumsSHA256 != want.sums)
    return Failf("draft points at SHA256SUMS {}, not the signed {}", d.SumsSHA256, want.sums);
  // A re-sign keeps the current rollout, so the --rollout percentage is checked only for a new
  // move.
  if (want.current) {
    DOVRANE_TRY(checkResign(d, *want.current));
  } else {
    DOVRANE_TRY(checkRollout(d, want.rollout));
  }
  return decoded;
}

// Here 100 is allowed as the flag's way of asking for every device, even though a draft must write
// it as rollout 0.
Status checkRolloutFlag(int64_t percent) {
  if (percent < 1 || percent > kEveryDevice)
    return Failf("--rollout {}: want a percentage of devices from 1 to {}", percent, kEveryDevice);
  return Ok();
}

Result<signing::Manifest> currentManifest(const CIClient& client, const std::string& app,
                                          const std::string& channel, const signing::SecretKey& key) {
  // PathSegment keeps each app and channel text as a single segment of the URL.
  std::string path = "/" + PathSegment(app) + "/channels/" + PathSegment(channel) + ".json";
  DOVRANE_ASSIGN(std::string bytes, client.get(path));
  DOVRANE_ASSIGN(std::string sig, client.get(path + ".minisig"));
  // Only the job's own public key is accepted, so a manifest signed by any other key is refused.
  if (!signing::Verify({key.Public()}, bytes, sig))
    return Failf("the current {}/{} manifest is not signed by this job's key; promote a version explicitly", app,
                 channel);
  return signing::ParseManifest(bytes);
}

Result<std::string> signedSums(const CIClient& client, const std::string& app, const std::string& version,
                               const signing::SecretKey& key) {
  std::string path = "/" + PathSegment(app) + "/" + PathSegment(version) + "/SHA256SUMS";
  DOVRANE_ASSIGN(std::string sums, client.get(path));
  // A missing signature is reported with its own message rather than the bare GET error.
  auto sig = client.get(path + ".minisig");
  if (!sig) return Failf("{} {} is not signed: {}", app, version, sig.error().message());
  if (!signing::Verify({key.Public()}, sums, *sig))
    return Failf("{} {}'s SHA256SUMS is not signed by this job's key", app, version);
  // This digest is computed over the bytes that verified, and the draft's SumsSHA256 must equal
  // it.
  return signing::SHA256Hex(sums);
}

Status moveChannel(const CIClient& client, const signing::SecretKey& key, const MoveRequest& req,
                   const Getenv& env, std::ostream& out, const Clock& clock) {
  // The flag is checked before any request is sent.
  DOVRANE_TRY(checkRolloutFlag(req.rollout));
  DraftExpectations want;
  want.app = req.app;
  want.channel = req.channel;
  want.version = req.version;
  want.maxTTL = req.maxTTL;
  want.sums = req.sums;
  want.rollout = req.rollout;
  want.now = clock();
  // The commit is read only in a tag pipeline, so an untagged job compares neither the tag nor the
  // commit.
  want.tag = env("CI_COMMIT_TAG");
  if (!want.tag.empty()) want.commit = env("CI_COMMIT_SHA");
  // An empty version means a re-sign. A version move without a digest from publish fetches and
  // verifies the SHA256SUMS itself.
  if (req.version.empty()) {
    DOVRANE_ASSIGN(want.current, currentManifest(client, req.app, req.channel, key));
  } else if (req.sums.empty()) {
    DOVRANE_ASSIGN(want.sums, signedSums(client, req.app, req.version, key));
  }

  std::string channelPath = "/api/v1/apps/" + PathSegment(req.app) + "/channels/" + PathSegment(req.channel);
  JsonWriter ask;
  ask.BeginObject();
  if (!req.version.empty()) ask.Member("version", req.version);
  // The rollout is sent only for a staged version move. A full rollout omits it, as a re-sign
  // does.
  if (!req.version.empty() && req.rollout < kEveryDevice) ask.Member("rollout", req.rollout);
  ask.EndObject();
  auto askBody = client::MemoryBody(ask.Take());
  DOVRANE_ASSIGN(Json draftAnswer,
                 client.doRequest("POST", channelPath + "/draft", "application/json", askBody.get(), true));
  DOVRANE_ASSIGN(std::string draft, DecodeDraft(draftAnswer));
  auto checked = checkDraft(draft, want);
  // The draft is signed only after checkDraft passes.
  if (!checked) return Fail(checked.error().Wrap("not signing"));

  // Signs the draft string itself, the same bytes checkDraft compared, with a fresh clock reading.
  std::string signature = signPrehashed(draft, key, clock());
  JsonWriter put;
  put.BeginObject().Member("manifest", Base64Encode(draft)).Member("signature", signature).EndObject();
  auto putBody = client::MemoryBody(put.Take());
  DOVRANE_ASSIGN(Json moved, client.doRequest("PUT", channelPath, "application/json", putBody.get(), true));
  DOVRANE_ASSIGN(MovedChannel ch, DecodeChannel(moved));
  // The record's subject is "<channel>#<serial>" taken from the checked draft, for example
  // "stable#8".
  if (req.logged)
    *req.logged = signing::tlog::MakeRecord("manifest", req.app, fmt::format("{}#{}", req.channel, checked->Serial),
                                            draft, signature);
  // The expiry is printed with the offset the service wrote, so "Z" stays "Z".
  std::string validity =
      ch.expiresAt ? "expires " + FormatRFC3339In(*ch.expiresAt, ch.expiresOffset) : std::string("no expiry");
  std::string target = ch.version;
  // The rollout and from-version come from the checked draft, not from the service's answer.
  if (checked->Rollout != 0)
    target += fmt::format(" to {}% of devices, {} for the rest", checked->Rollout, checked->From.Version);
  out << fmt::format("{}/{} \u2192 {} (serial {}, {})\n", req.app, req.channel, target, ch.serial, validity);
  out.flush();
  return Ok();
}

}  // namespace dovrane::cli::ci
