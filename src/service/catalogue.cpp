/*
 * Builds immutable catalogue snapshots from one consistent database read and publishes them
 * through the context. rebuild reads apps, versions with files, channels, the keys document and
 * domains, fingerprints each app, and reuses the previous entry and its stamp when fingerprint and
 * keys are unchanged. Builds are serialized on mu_ and triggered by the commit hook and by a poll
 * thread that compares the database's data version with the one last built. Start must succeed
 * before the hook and thread exist; the destructor unhooks the callback before stopping the
 * thread.
 */
#include "service/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "service/domains.h"
#include "service/records.h"
#include "service/versions.h"

namespace dovrane::service {

// Version and VersionByID scan linearly and return a pointer into versions.
const models::Version* CatalogueApp::Version(std::string_view text) const {
  for (const models::Version& v : versions)
    if (v.Version == text) return &v;
  return nullptr;
}

const models::Version* CatalogueApp::VersionByID(int64_t id) const {
  for (const models::Version& v : versions)
    if (v.ID == id) return &v;
  return nullptr;
}

const models::Channel* CatalogueApp::Channel(std::string_view name) const {
  for (const models::Channel& c : channels)
    if (c.Name == name) return &c;
  return nullptr;
}

// lower_bound needs apps ascending by slug, which readApps' ORDER BY slug gives and rebuild keeps
// by pushing entries in that order.
const std::shared_ptr<const CatalogueApp>* Catalogue::entry(std::string_view slug) const {
  auto it = std::lower_bound(apps.begin(), apps.end(), slug,
                             [](const auto& a, std::string_view s) { return a->app.Slug < s; });
  if (it == apps.end() || (*it)->app.Slug != slug) return nullptr;
  return &*it;
}

const CatalogueApp* Catalogue::Find(std::string_view slug) const {
  const auto* e = entry(slug);
  return e ? e->get() : nullptr;
}

std::shared_ptr<const CatalogueApp> Catalogue::Share(std::string_view slug) const {
  // Copying the shared pointer keeps the CatalogueApp alive after this Catalogue is released.
  const auto* e = entry(slug);
  return e ? *e : nullptr;
}

namespace {

// Appends values so that two different records never give the same text:
// every string is prefixed by its length.
class Fingerprint {
 public:
  explicit Fingerprint(std::string& out) : out_(out) {}
  Fingerprint& S(std::string_view s) {
    // Example: S("ab").S("c") gives "2:ab1:c" and S("a").S("bc") gives "1:a2:bc", so moving text
    // between fields changes the fingerprint.
    fmt::format_to(std::back_inserter(out_), "{}:", s.size());
    out_.append(s);
    return *this;
  }
  Fingerprint& I(int64_t v) {
    fmt::format_to(std::back_inserter(out_), "{};", v);
    return *this;
  }
  Fingerprint& T(const Time& t) { return I(t.time_since_epoch().count()); }
  // A missing time is written as the string "-", i.e. "1:-", which no time value (ending in ';')
  // produces.
  Fingerprint& T(const OptTime& t) { return t ? T(*t) : S("-"); }

 private:
  std::string& out_;
};

void fingerprintApp(CatalogueApp& a) {
  std::string& out = a.fingerprint;
  Fingerprint f(out);
  const models::App& p = a.app;
  f.S(p.Slug).S(p.Name).S(models::Text(p.Kind)).S(models::Text(p.Access)).S(p.TagPrefix);
  f.S(p.APKPackage).S(p.APKSigner).T(p.CreatedAt);
  for (const models::Version& v : a.versions) {
    // The markers "v", "f" and "c" start each version, file and channel, so a list that gains or
    // loses an element cannot match an unchanged one.
    f.S("v").I(v.ID).S(v.Version).I(v.VersionCode).S(v.Notes).S(v.CommitSHA).S(v.PipelineID);
    f.S(v.Tag).S(v.PublishedBy).T(v.PublishedAt).T(v.YankedAt).S(v.YankReason);
    f.S(v.SumsSHA256).S(v.SignedBy);
    for (const models::File& x : v.Files) {
      f.S("f").I(x.ID).S(x.Name).S(x.Platform).S(x.Format).I(x.Size).S(x.SHA256);
      f.S(x.ObjectKey).T(x.CreatedAt);
    }
  }
  for (const models::Channel& c : a.channels) {
    f.S("c").S(c.Name).I(c.VersionID.value_or(-1)).I(c.Serial).S(c.ManifestKey);
    f.T(c.ExpiresAt).T(c.UpdatedAt).I(c.Rollout).I(c.RolloutFromID.value_or(-1));
  }
}

// The app records by slug; versions and channels are filled in after.
Result<std::vector<CatalogueApp>> readApps(db::Querier& q) {
  std::vector<CatalogueApp> out;
  DOVRANE_TRY(q.Query(fmt::format("SELECT {} FROM apps ORDER BY slug", kAppColumns), {},
                      [&](const db::Row& r) -> Status {
                        DOVRANE_ASSIGN(models::App a, ScanApp(r));
                        out.push_back(CatalogueApp{.app = std::move(a)});
                        return Ok();
                      }));
  return out;
}

// Every version (newest first within an app, as VersionService::List
// orders them) and every file (by name within a version) of the catalogue
// in two statements, handed to their apps.
std::unordered_map<std::string_view, CatalogueApp*> appsBySlug(std::vector<CatalogueApp>& apps) {
  // Keys are views into each app's Slug, so the map is usable only while the vector is not resized
  // or destroyed.
  std::unordered_map<std::string_view, CatalogueApp*> out;
  for (CatalogueApp& a : apps) out.emplace(a.app.Slug, &a);
  return out;
}

Status readVersions(db::Querier& q, std::vector<CatalogueApp>& apps) {
  auto bySlug = appsBySlug(apps);
  DOVRANE_TRY(q.Query(fmt::format("SELECT {} FROM versions ORDER BY app, major DESC, minor DESC, "
                                  "patch DESC",
                                  kVersionColumns),
                      {}, [&](const db::Row& r) -> Status {
                        models::Version v = ScanVersion(r);
                        auto it = bySlug.find(v.App);
                        // Rows whose app was not read are dropped.
                        if (it != bySlug.end()) it->second->versions.push_back(std::move(v));
                        return Ok();
                      }));
  // Built only after every version is pushed: push_back may reallocate versions and move them,
  // which would leave earlier pointers dangling.
  std::unordered_map<int64_t, models::Version*> byID;
  for (CatalogueApp& a : apps)
    for (models::Version& v : a.versions) byID.emplace(v.ID, &v);
  return q.Query(fmt::format("SELECT {} FROM files ORDER BY version_id, name", kFileColumns), {},
                 [&](const db::Row& r) -> Status {
                   models::File f = ScanFile(r);
                   auto it = byID.find(f.VersionID);
                   if (it != byID.end()) it->second->Files.push_back(std::move(f));
                   return Ok();
                 });
}

Status readChannels(db::Querier& q, std::vector<CatalogueApp>& apps) {
  auto bySlug = appsBySlug(apps);
  return q.Query(fmt::format("SELECT {} FROM channels ORDER BY app, name", kChannelColumns), {},
                 [&](const db::Row& r) -> Status {
                   models::Channel c = ScanChannel(r);
                   auto it = bySlug.find(c.App);
                   if (it != bySlug.end()) it->second->channels.push_back(std::move(c));
                   return Ok();
                 });
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CatalogueKeeper::~CatalogueKeeper() {
  // Never started means no hook and no thread to stop.
  if (!started_) return;
  // Unhooked first, so no later commit calls Refresh on an object being destroyed.
  ctx_.DB().OnCommit(nullptr);
  {
    MutexLock lock(stopMu_);
    // stop_ is set under stopMu_ so the poller's predicate cannot miss it between checking and
    // waiting.
    stop_ = true;
  }
  stopped_.notify_all();
  if (poller_.joinable()) poller_.join();
}

Status CatalogueKeeper::Start(std::chrono::milliseconds poll) {
  if (started_) return Ok();
  // If the first build fails, started_ stays false, so neither the hook nor the thread is set up.
  DOVRANE_TRY(Refresh());
  started_ = true;
  ctx_.DB().OnCommit([this] {
    // A failed refresh is logged, not returned, so the write that committed is not reported as
    // failed.
    if (Status st = Refresh(); !st)
      ctx_.Log().Error("catalogue refresh failed", {{"err", st.error().message()}});
  });
  poller_ = std::thread([this, poll] { this->poll(poll); });
  return Ok();
}

Status CatalogueKeeper::Refresh() {
  MutexLock lock(mu_);
  return rebuild();
}

std::chrono::nanoseconds CatalogueKeeper::Age() const {
  return std::chrono::nanoseconds(steadyNanos() - confirmedAt_.load(std::memory_order_relaxed));
}

void CatalogueKeeper::confirmed() { confirmedAt_.store(steadyNanos(), std::memory_order_relaxed); }

Status CatalogueKeeper::rebuild() {
  const uint64_t generation = last_ ? last_->generation + 1 : 1;
  std::vector<CatalogueApp> apps;
  std::optional<KeysFile> keys;
  std::vector<models::Domain> domains;
  // All five reads run in one consistent read; the returned data version is what the poller later
  // compares against.
  DOVRANE_ASSIGN(int64_t version, ctx_.DB().ReadConsistent([&](db::Querier& q) -> Status {
    DOVRANE_ASSIGN(apps, readApps(q));
    DOVRANE_TRY(readVersions(q, apps));
    DOVRANE_TRY(readChannels(q, apps));
    DOVRANE_ASSIGN(keys, ReadKeysDocument(q));
    DOVRANE_ASSIGN(domains, AllDomains(q));
    return Ok();
  }));

  auto next = std::make_shared<Catalogue>();
  next->generation = generation;
  next->keys = std::move(keys);
  const Catalogue* prev = last_.get();
  // Keys count as moved on the first build, when one picture has a document and the other none, or
  // when document or signature bytes differ.
  const bool keysMoved = !prev || prev->keys.has_value() != next->keys.has_value() ||
                         (next->keys && (prev->keys->document != next->keys->document ||
                                         prev->keys->signature != next->keys->signature));
  // Stamps come from nextStamp_, which only grows under mu_, so this keeper never reuses a stamp.
  next->keysStamp = keysMoved ? nextStamp_++ : prev->keysStamp;
  // A document that changed is checked and put in force here as well, so
  // a keys.json put by another process names the keys on this one's pages.
  // One that does not check out leaves the keys in force alone; whoever
  // needs them reports that.
  if (keysMoved && next->keys) {
    // A document that fails CheckKeys is still stored in the picture; only the keys in force are
    // left as they were.
    if (auto parsed = ctx_.CheckKeys(next->keys->document, next->keys->signature))
      ctx_.SetKeys(std::move(*parsed));
  }

  // A change in count means an app was added or removed; an app with no old entry also sets this
  // below.
  bool appsMoved = !prev || prev->apps.size() != apps.size();
  next->apps.reserve(apps.size());
  for (CatalogueApp& a : apps) {
    fingerprintApp(a);
    std::shared_ptr<const CatalogueApp> old = prev ? prev->Share(a.app.Slug) : nullptr;
    // A keys change rebuilds every app's entry, since each app's stamp covers the keys document.
    if (old && !keysMoved && old->fingerprint == a.fingerprint) {
      // Unchanged: the earlier entry, with its stamp, stands.
      next->apps.push_back(std::move(old));
      continue;
    }
    // Only record fields move appsStamp; a change in versions, files or channels gives the app a
    // new stamp alone.
    if (!old || old->app.Name != a.app.Name || old->app.Kind != a.app.Kind ||
        old->app.Access != a.app.Access || old->app.CreatedAt != a.app.CreatedAt ||
        old->app.TagPrefix != a.app.TagPrefix || old->app.APKPackage != a.app.APKPackage ||
        old->app.APKSigner != a.app.APKSigner)
      appsMoved = true;
    a.stamp = nextStamp_++;
    next->apps.push_back(std::make_shared<const CatalogueApp>(std::move(a)));
  }
  next->appsStamp = appsMoved ? nextStamp_++ : prev->appsStamp;
  next->domains = std::make_shared<const std::vector<models::Domain>>(std::move(domains));

  // last_ is kept for the next build's comparison; builtVersion_ records the data version this
  // picture reflects, for the poller.
  last_ = next;
  builtVersion_ = version;
  ctx_.SetSnapshot(std::move(next));
  builds_.fetch_add(1, std::memory_order_relaxed);
  confirmed();
  return Ok();
}

void CatalogueKeeper::poll(std::chrono::milliseconds every) {
  // While the database is out of reach (a PostgreSQL restart or fail-over)
  // the poll says so once, tries again less often, and says when it is back.
  bool failing = false;
  while (true) {
    {
      MutexLock lock(stopMu_);
      // Example: with every at 20 ms, a failing database is retried every 250 ms; with every at 1
      // s, still every second.
      auto wait = failing ? std::max(every, std::chrono::milliseconds(250)) : every;
      // The predicate returns true once stop_ is set, and the thread exits; a spurious wake-up
      // does not end the wait early.
      if (stopped_.wait_for(lock, wait, [this]() REQUIRES(stopMu_) { return stop_; })) return;
    }
    auto version = ctx_.DB().DataVersion();
    if (!version) {
      if (!failing)
        ctx_.Log().Error("catalogue poll failed; serving the catalogue as last read until the "
                         "database answers",
                         {{"err", version.error().message()}});
      failing = true;
      continue;
    }
    if (failing) ctx_.Log().Info("catalogue poll: the database answers again", {});
    failing = false;
    MutexLock lock(mu_);
    // Unchanged since the last build: the picture stays and only its age is reset.
    if (*version == builtVersion_) {
      confirmed();
      continue;
    }
    // On failure builtVersion_ keeps its old value, so the next tick tries the build again.
    if (Status st = rebuild(); !st)
      ctx_.Log().Error("catalogue refresh failed", {{"err", st.error().message()}});
  }
}

}  // namespace dovrane::service
