// Channels: drafting the next manifest, moving a channel by a signed draft,
// and the update check.
//
// Promotion trusts nothing in the submitted manifest but its serial and
// issue time: it rebuilds the draft from the catalogue with those two and
// accepts only the exact bytes, so one comparison covers the version, its
// SHA256SUMS digest, versionCode, provenance, expiry, the yanked list and
// the byte form. The serial rule (the row's serial + 1, checked inside the
// transaction) is what stops replays, across processes too.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <mutex>

#include "service/catalogue.h"
#include "service/objects.h"
#include "service/records.h"
#include "service/channels.h"
#include "service/versions.h"
#include "signing/documents.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

using std::chrono::floor;
using std::chrono::seconds;

// How far a manifest's issue time may lie from the clock at promotion.
constexpr auto kIssueWindow = std::chrono::hours(1);

// "t.a, t.b, ..." for a column list, for joins.
std::string qualified(std::string_view table, std::string_view columns) {
  std::string out;
  for (const auto& c : Split(columns, ", ")) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", table, c);
  }
  return out;
}

// A channel's row (or the unsaved value of one that never moved) and the
// version it stands on, with its files.
struct ChannelRow {
  models::Channel channel;
  std::optional<models::Version> version;
};

Status checkChannelName(const std::string& channel) {
  static const RE2 kChannel("^[a-z][a-z0-9-]{0,31}$");
  if (!RE2::FullMatch(channel, kChannel)) return Fail(Invalid("channel {}", Quote(channel)));
  return Ok();
}

Result<std::vector<models::File>> filesOf(db::Querier& h, int64_t versionId) {
  std::vector<models::File> out;
  DOVRANE_TRY(h.Query(
      fmt::format("SELECT {} FROM files WHERE version_id = ? ORDER BY name", kFileColumns),
      {versionId}, [&](const db::Row& r) -> Status {
        out.push_back(ScanFile(r));
        return Ok();
      }));
  return out;
}

// The channel, its version and the version's files in one query: the
// update check's whole cost (each statement outside a transaction pays for
// its own read lock). The channel name must have been checked.
Result<ChannelRow> readChannel(db::Querier& h, const std::string& slug, const std::string& channel) {
  static const std::string sql = fmt::format(
      "SELECT {}, {}, {} FROM channels LEFT JOIN versions ON versions.id = channels.version_id "
      "LEFT JOIN files ON files.version_id = versions.id "
      "WHERE channels.app = ? AND channels.name = ? ORDER BY files.name",
      qualified("versions", kVersionColumns), qualified("channels", kChannelColumns),
      qualified("files", kFileColumns));
  static const int channelFirst = static_cast<int>(Split(kVersionColumns, ", ").size());
  static const int fileFirst = channelFirst + static_cast<int>(Split(kChannelColumns, ", ").size());
  ChannelRow out{models::Channel{.App = slug, .Name = channel}, std::nullopt};
  bool first = true, versionMissing = false;
  DOVRANE_TRY(h.Query(sql, {slug, channel}, [&](const db::Row& r) -> Status {
    if (first) {
      first = false;
      out.channel = ScanChannel(r, channelFirst);
      if (!out.channel.VersionID) return Ok();
      if (r.IsNull(0)) {
        versionMissing = true;
        return Ok();
      }
      out.version = ScanVersion(r);
    }
    if (out.version && !r.IsNull(fileFirst)) out.version->Files.push_back(ScanFile(r, fileFirst));
    return Ok();
  }));
  if (versionMissing) return Fail(kNotFound);
  return out;
}

// The app's record and its channel; a channel that never moved comes back
// unsaved, at serial 0 and on no version. An app that does not exist comes
// back as its stand-in (exists false) after the same queries, so that the
// caller can judge the actor alike before answering "not found".
struct ChannelState {
  models::App app;
  bool exists = false;
  models::Channel channel;
  std::optional<models::Version> current;
};

Result<ChannelState> channelState(Context& ctx, db::Querier& h, const std::string& slug,
                                  const std::string& channel) {
  DOVRANE_TRY(checkChannelName(channel));
  DOVRANE_ASSIGN(FoundApp found, ctx.FindApp(h, slug));
  DOVRANE_ASSIGN(ChannelRow row, readChannel(h, slug, channel));
  return ChannelState{std::move(found.app), found.exists, std::move(row.channel),
                      std::move(row.version)};
}

// A version of the app by its text, with its files; nullopt when none.
Result<std::optional<models::Version>> versionOf(db::Querier& h, const std::string& slug,
                                                 const std::string& version) {
  std::optional<models::Version> v;
  DOVRANE_TRY(h.QueryRow(fmt::format("SELECT {} FROM versions WHERE app = ? AND version = ? LIMIT 1",
                                     kVersionColumns),
                         {slug, version}, [&](const db::Row& r) -> Status {
                           v = ScanVersion(r);
                           return Ok();
                         }));
  if (v) {
    DOVRANE_ASSIGN(v->Files, filesOf(h, v->ID));
  }
  return v;
}

// A version by its id, with its files; nullopt when none.
Result<std::optional<models::Version>> versionByID(db::Querier& h, int64_t id) {
  std::optional<models::Version> v;
  DOVRANE_TRY(h.QueryRow(fmt::format("SELECT {} FROM versions WHERE id = ? LIMIT 1", kVersionColumns), {id},
                         [&](const db::Row& r) -> Status {
                           v = ScanVersion(r);
                           return Ok();
                         }));
  if (v) {
    DOVRANE_ASSIGN(v->Files, filesOf(h, v->ID));
  }
  return v;
}

}  // namespace

Status ChannelService::mayMove(db::Querier& h, const Actor& actor, const models::App& app,
                        const std::string& channel, bool resign) {
  if (actor.CI)
    return ctx_.CIAllows(h, actor, app, resign ? ResignCheck(channel) : PromoteCheck(channel));
  if (!actor.mayPublish(app.Slug)) return Fail(refuse(actor, app));
  return Ok();
}

namespace {

// The manifest the service stands behind for this channel, serial, version
// and issue time. Times are cut to whole seconds in UTC, so a draft and its
// rebuild at promotion agree to the byte.
Result<signing::Manifest> manifest(const Context& ctx, db::Querier& h, const models::App& app,
                                   const std::string& channel, int64_t serial,
                                   const models::Version& v, Time issued) {
  signing::Manifest m{.App = app.Slug, .Channel = channel, .Serial = serial,
                      .Issued = floor<seconds>(issued), .Version = v.Version,
                      .VersionCode = v.VersionCode,
                      .SumsSHA256 = signing::SHA256Hex(VersionService::VersionSums(v.Files)),
                      .Provenance = {v.CommitSHA, v.PipelineID, v.Tag}};
  DOVRANE_TRY(h.Query(
      "SELECT version FROM versions WHERE app = ? AND yanked_at IS NOT NULL "
      "ORDER BY major, minor, patch",
      {app.Slug}, [&](const db::Row& r) -> Status {
        m.Yanked.push_back(r.Text(0));
        return Ok();
      }));
  Duration ttl = ctx.Config().signing.manifest_ttl;
  if (ttl > Duration::zero()) m.Expires = floor<seconds>(issued + ttl);
  return m;
}

Error yanked(const std::string& version) { return KindError(kConflict, "{} is yanked", version); }

// What a manifest for v rolls out, and from which version.
struct RolloutPlan {
  int64_t rollout = 0;  // 0: every device
  std::optional<models::Version> from;
};

// The rollout of a draft for v at `asked` percent (100: every device; 0:
// not given, which keeps a re-sign's rollout as it stands and means every
// device otherwise). A rollout starts from the version the channel stands
// on; widening one keeps its from-version; a third version starts anew
// from the version most devices have, the from-version.
Result<RolloutPlan> planRollout(db::Querier& h, const ChannelState& st, const std::string& slug,
                                const std::string& channel, const models::Version& v,
                                int64_t asked) {
  const bool rolling = st.channel.Rollout > 0 && st.channel.RolloutFromID;
  std::optional<models::Version> rollingFrom;
  if (rolling) {
    DOVRANE_ASSIGN(rollingFrom, versionByID(h, *st.channel.RolloutFromID));
    if (!rollingFrom) return Fail(KindError(kConflict, "{}/{} rolls out from a missing version", slug, channel));
  }
  const bool same = st.current && st.current->ID == v.ID;
  if (asked == 0) {
    if (rolling && same) return RolloutPlan{st.channel.Rollout, std::move(rollingFrom)};
    return RolloutPlan{};
  }
  if (asked < 1 || asked > 100) return Fail(Invalid("rollout {} is not between 1 and 100", asked));
  if (asked == 100) return RolloutPlan{};
  if (!st.current)
    return Fail(KindError(kConflict, "{}/{} points at no version yet; promote a first version to every device",
                          slug, channel));
  if (rolling && same && asked < st.channel.Rollout)
    return Fail(KindError(kConflict, "rollout of {} is at {}%; halt it by promoting {}", v.Version,
                          st.channel.Rollout, rollingFrom->Version));
  models::Version from = rolling ? std::move(*rollingFrom) : *st.current;
  if (from.ID == v.ID)
    return Fail(KindError(kConflict, "{} is what {}/{} gives every device; roll out another version", v.Version,
                          slug, channel));
  return RolloutPlan{asked, std::move(from)};
}

void applyPlan(signing::Manifest& m, const RolloutPlan& plan) {
  if (!plan.rollout || !plan.from) return;
  m.Rollout = plan.rollout;
  m.From = {plan.from->Version, plan.from->VersionCode,
            signing::SHA256Hex(VersionService::VersionSums(plan.from->Files))};
}

Status putDocument(storage::Storage& store, const std::string& key, const std::string& type,
                   std::string_view bytes) {
  StringReader body{std::string(bytes)};
  return store.Replace(key, type, static_cast<int64_t>(bytes.size()), body);
}

}  // namespace

Result<std::string> ChannelService::Draft(const Actor& actor, const std::string& slug,
                                   const std::string& channel, const std::string& version,
                                   std::optional<int64_t> rollout) {
  if (rollout && (*rollout < 1 || *rollout > 100))
    return Fail(Invalid("rollout {} is not between 1 and 100", *rollout));
  DOVRANE_ASSIGN(ChannelState st, channelState(ctx_, ctx_.DB(), slug, channel));
  bool resign = version.empty() || (st.current && st.current->Version == version);
  Status may = mayMove(ctx_.DB(), actor, st.app, channel, resign);
  if (!st.exists) return Fail(kNotFound);
  DOVRANE_TRY(may);
  models::Version v;
  if (version.empty()) {
    if (!st.current)
      return Fail(KindError(kConflict, "{}/{} points at no version yet", slug, channel));
    v = std::move(*st.current);
  } else {
    DOVRANE_ASSIGN(auto found, versionOf(ctx_.DB(), slug, version));
    if (!found) return Fail(kNotFound);
    v = std::move(*found);
  }
  if (v.Yanked()) return Fail(yanked(v.Version));
  // Without a percentage, the scheduled re-sign (no version) keeps the
  // rollout as it stands and a named version goes to every device.
  const int64_t asked = rollout ? *rollout : version.empty() ? 0 : 100;
  DOVRANE_ASSIGN(RolloutPlan plan, planRollout(ctx_.DB(), st, slug, channel, v, asked));
  DOVRANE_ASSIGN(signing::Manifest m,
                 manifest(ctx_, ctx_.DB(), st.app, channel, st.channel.Serial + 1, v, ctx_.Now()));
  applyPlan(m, plan);
  return m.Canonical();
}

Result<models::Channel> ChannelService::Promote(const Actor& actor, const std::string& slug,
                                         const std::string& channel, std::string_view bytes,
                                         std::string_view signature) {
  auto parsed = signing::ParseManifest(bytes);
  if (!parsed) return Fail(Invalid("manifest: {}", parsed.error().message()));
  const signing::Manifest& m = *parsed;
  if (m.App != slug || m.Channel != channel)
    return Fail(Invalid("manifest is for {}/{}", m.App, m.Channel));

  MutexLock lock(ctx_.WriteMu());
  models::Channel saved;
  std::string action;
  int64_t rolloutLog = 0;
  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    // The manifest's objects are stored below, before the commit.
    DOVRANE_TRY(Context::TurnOnChannel(tx, slug, channel));
    DOVRANE_ASSIGN(ChannelState st, channelState(ctx_, tx, slug, channel));
    bool resign = st.current && st.current->Version == m.Version;
    Status may = mayMove(tx, actor, st.app, channel, resign);
    if (!st.exists) return Fail(kNotFound);
    DOVRANE_TRY(may);
    int64_t expected = st.channel.Serial + 1;
    if (m.Serial != expected)
      return Fail(KindError(kConflict, "manifest serial {}, the channel expects {}", m.Serial,
                            expected));
    Time now = ctx_.Now();
    if (m.Issued < now - kIssueWindow || m.Issued > now + kIssueWindow)
      return Fail(Invalid("manifest issued {}; draft and sign it again", FormatRFC3339(m.Issued)));
    DOVRANE_ASSIGN(auto found, versionOf(tx, slug, m.Version));
    if (!found) return Fail(Invalid("manifest names unknown version {}", m.Version));
    const models::Version& v = *found;
    if (v.Yanked()) return Fail(yanked(v.Version));

    // The rollout is checked again by the rules of a draft: a manifest
    // without one asks for every device (or, for a re-sign, keeps none).
    DOVRANE_ASSIGN(RolloutPlan plan,
                   planRollout(tx, st, slug, channel, v, m.Rollout > 0 ? m.Rollout : 100));
    DOVRANE_ASSIGN(signing::Manifest draft,
                   manifest(ctx_, tx, st.app, channel, m.Serial, v, m.Issued));
    applyPlan(draft, plan);
    if (draft.Canonical() != bytes)
      return Fail(Invalid(
          "manifest is not the draft for {} serial {} as published; draft it again and sign it "
          "unchanged",
          v.Version, m.Serial));
    DOVRANE_ASSIGN(auto keys, ctx_.AppKeys(tx, slug));
    auto key = signing::Verify(keys, bytes, signature);
    if (!key) return Fail(KindError(kForbidden, "{}", key.error().message()));

    // A promotion that fails after this leaves the objects behind; the
    // channel still expects this serial, so the next attempt replaces them.
    std::string objectKey = ManifestKey(slug, channel, m.Serial);
    DOVRANE_TRY(putDocument(ctx_.Store(), objectKey, "application/json", bytes));
    DOVRANE_TRY(putDocument(ctx_.Store(), objectKey + ".minisig", "text/plain", signature));

    if (plan.rollout > 0)
      action = "rollout";
    else if (resign)
      action = "resign";
    else if (st.current && v.Sem().Less(st.current->Sem()))
      action = "rollback";
    else
      action = "promote";

    saved = st.channel;
    saved.VersionID = v.ID;
    saved.Serial = m.Serial;
    saved.ManifestKey = objectKey;
    saved.ExpiresAt = m.Expires;
    saved.UpdatedAt = now;
    saved.Rollout = plan.rollout;
    saved.RolloutFromID = plan.from ? std::optional<int64_t>(plan.from->ID) : std::nullopt;
    // A new channel's row is inserted; a stored one has every column written.
    DOVRANE_TRY(tx.Exec(
        fmt::format("INSERT INTO channels ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (app, name) DO UPDATE SET version_id = excluded.version_id, "
                    "serial = excluded.serial, manifest_key = excluded.manifest_key, "
                    "expires_at = excluded.expires_at, updated_at = excluded.updated_at, "
                    "rollout = excluded.rollout, rollout_from_id = excluded.rollout_from_id",
                    kChannelColumns),
        {saved.App, saved.Name, db::Opt(saved.VersionID), saved.Serial, saved.ManifestKey,
         db::Opt(saved.ExpiresAt), saved.UpdatedAt, saved.Rollout, db::Opt(saved.RolloutFromID)}));
    std::string detail = fmt::format("{} serial {}, key {}", channel, m.Serial, key->IdText());
    if (plan.rollout > 0) detail += fmt::format(", {}% of devices, the rest on {}", plan.rollout, plan.from->Version);
    rolloutLog = plan.rollout;
    DOVRANE_TRY(ctx_.AppendLeaf(tx, signing::tlog::MakeRecord("manifest", slug,
                                                              fmt::format("{}#{}", channel, m.Serial),
                                                              bytes, signature)));
    return ctx_.Event(tx, actor, action, slug, v.Version, detail);
  }));

  if (rolloutLog > 0) {
    ctx_.Log().Info(action, {{"app", slug},
                             {"channel", channel},
                             {"version", m.Version},
                             {"serial", m.Serial},
                             {"rollout", rolloutLog},
                             {"from", m.From.Version},
                             {"by", actor.Name()}});
  } else {
    ctx_.Log().Info(action, {{"app", slug},
                             {"channel", channel},
                             {"version", m.Version},
                             {"serial", m.Serial},
                             {"by", actor.Name()}});
  }
  return saved;
}

Result<Current> ChannelService::Current(const models::App& app, const std::string& channel) {
  // The caller holds the app's record, so its row is not read again: a
  // channel row exists only for an existing app.
  DOVRANE_TRY(checkChannelName(channel));
  if (auto cat = ctx_.Snapshot()) {
    const CatalogueApp* a = cat->Find(app.Slug);
    const models::Channel* row = a ? a->Channel(channel) : nullptr;
    const models::Version* v =
        row && row->VersionID ? a->VersionByID(*row->VersionID) : nullptr;
    if (!v) return Fail(kNotFound);
    service::Current cur{app, *row, *v, row->ManifestKey, std::nullopt};
    if (row->Rollout > 0 && row->RolloutFromID) {
      if (const models::Version* from = a->VersionByID(*row->RolloutFromID)) cur.From = *from;
    }
    return cur;
  }
  DOVRANE_ASSIGN(ChannelRow row, readChannel(ctx_.DB(), app.Slug, channel));
  if (!row.version) return Fail(kNotFound);
  std::string key = row.channel.ManifestKey;
  service::Current cur{app, std::move(row.channel), std::move(*row.version), std::move(key), std::nullopt};
  if (cur.Channel.Rollout > 0 && cur.Channel.RolloutFromID) {
    DOVRANE_ASSIGN(cur.From, versionByID(ctx_.DB(), *cur.Channel.RolloutFromID));
  }
  return cur;
}

Result<std::optional<CheckResult>> ChannelService::Check(const models::App& app,
                                                  const std::string& channel,
                                                  const std::string& current, int64_t currentCode,
                                                  const std::string& platform,
                                                  const std::string& format,
                                                  const std::string& device) {
  auto cur = Current(app, channel);
  if (!cur) {
    if (cur.error().Is(kNotFound)) return std::optional<CheckResult>{};
    return Fail(cur.error());
  }
  const models::Version& v = cur->For(device);
  if (currentCode > 0) {
    if (currentCode >= v.VersionCode) return std::optional<CheckResult>{};
  } else if (!current.empty()) {
    auto have = models::ParseSemVer(current);
    if (!have) return Fail(Invalid("current: {}", have.error().message()));
    if (!have->Less(v.Sem())) return std::optional<CheckResult>{};
  }
  DOVRANE_ASSIGN(models::File f, PickFile(v.Files, platform, format));
  return std::optional<CheckResult>{CheckResult{
      .Version = v.Version,
      .VersionCode = v.VersionCode,
      .URL = FileURL(app.Slug, v.Version, f.Name),
      .SHA256 = f.SHA256,
      .Size = f.Size,
      .Manifest = ManifestURL(app.Slug, channel),
  }};
}

Result<models::File> ChannelService::PickFile(const std::vector<models::File>& files,
                                       std::string_view platform, std::string_view format) {
  const models::File* match = nullptr;
  for (const auto& f : files) {
    if ((!platform.empty() && f.Platform != platform) || (!format.empty() && f.Format != format))
      continue;
    if (match) return Fail(Invalid("several files match; name platform and format"));
    match = &f;
  }
  if (!match) return Fail(kNotFound);
  return *match;
}

std::string ChannelService::FileURL(std::string_view app, std::string_view version,
                             std::string_view name) const {
  return fmt::format("{}/{}/{}/{}", ctx_.Config().PublicBase(), app, version, name);
}

std::string ChannelService::ManifestURL(std::string_view app, std::string_view channel) const {
  return fmt::format("{}/{}/channels/{}.json", ctx_.Config().PublicBase(), app, channel);
}

}  // namespace dovrane::service
