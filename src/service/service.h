// The release service: the one object that performs every business
// operation on the catalogue (apps, versions, channels, keys, tokens,
// domains, publishers), each on behalf of an Actor, each change committed
// with its audit event in one transaction. Plain synchronous C++; the HTTP
// server and the admin commands call it alike. Every query takes the
// caller's Actor: who may see an app is decided by Actor::sees alone, and
// the admin lists (events, tokens, domains, publishers) answer only admins.
//
// Thread-safe: shared by all request threads. Lock order: writeMu_ may be
// held when keysMu_ is taken, never the reverse; keysLoadMu_ is held only
// around the first load of the keys document, which takes the database and
// then keysMu_; domainsMu_ is held only around the domain cache and its
// refill.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "models/models.h"
#include "service/actor.h"
#include "service/channel_types.h"
#include "service/errors.h"
#include "service/publish_input.h"
#include "signing/minisign.h"
#include "storage/storage.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/stream.h"
#include "util/time.h"

namespace dovrane::testing {
class ServiceProbe;
}

namespace dovrane::service {

// What one `app save` gives: a set field replaces the stored value (even
// when empty), an unset one keeps it, or the default of a new app (kind
// binary, access public, the rest empty). Kind and access are the caller's
// text; SaveApp checks them.
struct AppChanges {
  std::optional<std::string> Name, Kind, Access, TagPrefix, APKPackage, APKSigner;
};

// A domain mapping as an admin gives it; the mode is the caller's text.
struct DomainInput {
  std::string Host, Prefix, App, Mode, LatestPath;
};

// A trusted publisher as an admin gives it; the provider is the caller's
// text.
struct PublisherInput {
  std::string App, Provider, Issuer, GitLabProject, GitLabProjectID;
};

class Service {
 public:
  // Keeps the handles and parses the configured root keys, which must parse.
  // The keys document in force is loaded at its first use (or by
  // PreloadKeys), so that commands which never need it do not verify it.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<db::DB> db,
                                              std::shared_ptr<storage::Storage> store,
                                              std::shared_ptr<Logger> log, config::Config cfg);

  // Replaces the clock; later operations read time through it.
  void SetClock(Clock clock) { now_ = std::move(clock); }
  Time Now() const { return now_(); }

  const config::Config& Config() const { return cfg_; }
  Logger& Log() const { return *log_; }
  storage::Storage& Store() const { return *store_; }

  // ---- Apps and the audit log ----
  // The app with this slug when the actor sees it; "not found" when there is
  // none or the actor may not see it, so the two cannot be told apart.
  Result<models::App> App(const Actor& actor, const std::string& slug);
  // The read paths' name for App: the same rule, the same answer.
  Result<models::App> Readable(const Actor& actor, const std::string& slug) {
    return App(actor, slug);
  }
  // All apps that the actor sees, by slug.
  Result<std::vector<models::App>> Apps(const Actor& actor);
  // The version text the app's channel stands on; "not found" when the
  // channel does not exist or stands on no version (channel_read.cpp).
  Result<std::string> ChannelVersion(const std::string& slug, const std::string& channel);
  // Creates one app or changes the given settings of a stored one (admin
  // only). The stored row is read and changed in one transaction, so a save
  // never undoes a setting that it was not given.
  Status SaveApp(const Actor& actor, const std::string& slug, const AppChanges& given);
  // Audit rows newest first, at most limit, of one app when slug is not
  // empty (admin only).
  Result<std::vector<models::Event>> Events(const Actor& actor, const std::string& slug,
                                            int64_t limit);

  // ---- Access tokens (tokens.cpp) ----
  // Issues a token (admin only). The text "dov_<id>_<secret>" is returned
  // once; only the SHA-256 of the secret is stored. ttl <= 0: no expiry; an
  // expiry past LatestTime (util/time.h) is refused.
  struct IssuedToken {
    std::string text;
    models::Token token;
  };
  Result<IssuedToken> CreateToken(const Actor& actor, const std::string& label,
                                  const std::string& role, const std::vector<std::string>& apps,
                                  Duration ttl);
  // The active token that this text presents. Every refusal (malformed text,
  // unknown id, wrong secret, revoked, expired) is the plain forbidden kind;
  // only database failures pass through.
  Result<models::Token> Authenticate(std::string_view text);
  // Records a use of the token (version may be empty); throttled to one
  // write a minute for the same app and version. Failures are only logged.
  void Seen(const models::Token& token, std::string_view app, std::string_view version);
  // Revokes an active token (admin only); "not found" for an unknown or
  // already revoked id.
  Status RevokeToken(const Actor& actor, const std::string& id);
  // All tokens, newest first (admin only).
  Result<std::vector<models::Token>> Tokens(const Actor& actor);

  // ---- Domain mappings (domains.cpp) ----
  // A list shared by every caller of CachedDomains; never changed in place.
  using DomainList = std::shared_ptr<const std::vector<models::Domain>>;
  // All mappings by host, then prefix (admin only).
  Result<std::vector<models::Domain>> Domains(const Actor& actor);
  // Every mapping, for routing requests whoever sends them: read from the
  // database at most every 15 seconds; one caller refills it while the
  // others wait for the fresh list.
  Result<DomainList> CachedDomains();
  // Creates or replaces the mapping of (host, prefix) (admin only).
  Status SaveDomain(const Actor& actor, DomainInput d);
  // Removes one mapping, matched exactly (admin only); "not found" if none.
  Status DeleteDomain(const Actor& actor, const std::string& host, const std::string& prefix);

  // ---- Trusted publishers (publishers.cpp) ----
  // One act check of the claim rules, already bound to its tag prefix,
  // version or channel; built with the four functions below.
  using CICheck = std::function<Status(const ciauth::Claims&, const ciauth::Publisher&)>;
  static CICheck TagCheck(std::string prefix);
  static CICheck ReleaseCheck(std::string prefix, std::string version);
  static CICheck PromoteCheck(std::string channel);
  static CICheck ResignCheck(std::string channel);

 private:
  // Ok when some trusted publisher of the app allows the CI actor this act.
  // A refusal of a publisher of the job's project is "forbidden: <why>"; a
  // project that is no publisher is "forbidden: ..." for a public app and
  // plain "not found" for a token app. An actor without CI claims is
  // "forbidden". Give the caller's transaction when inside one.
  Status ciAllows(db::Querier& q, const Actor& actor, const models::App& app, const CICheck& check);
  // Whether the actor may move (or, resign, re-sign) the app's channel: a
  // CI job by the publisher rules, anyone else by mayPublish.
  Status mayMove(db::Querier& q, const Actor& actor, const models::App& app,
                 const std::string& channel, bool resign);

 public:
  // Trusts a CI identity for an app (admin only); returns the stored row.
  Result<models::Publisher> AddPublisher(const Actor& actor, const PublisherInput& in);
  // The app's publishers by id (admin only; empty for an unknown slug).
  Result<std::vector<models::Publisher>> Publishers(const Actor& actor, const std::string& slug);
  // Removes one publisher of the app (admin only); "not found" otherwise.
  Status RemovePublisher(const Actor& actor, const std::string& slug, int64_t id);

  // ---- The keys document in force (keys.cpp) ----
  // Replaces keys.json and its signature (admin only). The signature must
  // verify against a root key, the document must parse and be unexpired,
  // and it must be issued after the stored one.
  Status PutKeys(const Actor& actor, std::string_view document, std::string_view signature);
  // The stored document and signature, unchanged and unchecked (also after
  // expiry); "not found" unless both are stored. Served to everyone, so it
  // takes no actor.
  struct KeysFile {
    std::string document;
    std::string signature;
  };
  Result<KeysFile> KeysDocument();
  // The name of the cached document's key with exactly this id text, or "".
  // REQUIRES: not inside a transaction on this service's database (the
  // first call may load the document).
  std::string KeyName(std::string_view id);
  // The app's keys in the cached document in force (expiry not checked);
  // empty when there is none or it lists no key for the app. REQUIRES as
  // KeyName.
  std::vector<signing::PublicKey> AppKeys(std::string_view app) { return keysFor(app); }
  // Loads the keys document in force now rather than at its first use,
  // logging "keys.json not in force; ..." when it cannot be loaded. The
  // server calls it at start-up so that the warning is seen at once; later
  // calls do nothing.
  void PreloadKeys();

 private:
  // For publishing and promotion: reloads the stored document through the
  // caller's handle (inside its transaction when there is one), then the
  // app's keys from it; refuses when none is in force, it has expired, or
  // it lists no key for the app.
  Result<std::vector<signing::PublicKey>> appKeys(db::Querier& q, std::string_view app);
  // The app's keys in the cached document, without reloading or checking
  // expiry; empty when none is cached. REQUIRES as KeyName.
  std::vector<signing::PublicKey> keysFor(std::string_view app);
  // Replaces the cache with the stored document when both rows exist and it
  // checks out; leaves the cache alone otherwise.
  Status loadKeys(db::Querier& q);

 public:
  // ---- Versions: publishing (publish.cpp), object reads (objects.cpp),
  // queries, SHA256SUMS and yanking (versions.cpp) ----
  // The grant to publish to the app, when the actor may: a CI job by the
  // app's trusted publishers and tag rule, anyone else by mayPublish.
  Result<PublishGrant> AuthorizePublish(const Actor& actor, const std::string& slug);
  // Checks, stores and records one new version; returns it with its files.
  // Runs under writeMu_; once its transaction starts it runs to the end
  // whatever happens to the caller. The first form authorizes first; the
  // second takes a grant asked for before the upload was read (a CI job's
  // release rule, which needs the version, is still checked here).
  Result<models::Version> Publish(const Actor& actor, const std::string& slug, PublishInput in);
  Result<models::Version> Publish(const PublishGrant& grant, PublishInput in);
  // A version's SHA256SUMS, rebuilt from its file records, and the stored
  // signature (none for an unsigned version).
  struct SumsDocument {
    std::string text;
    std::optional<std::string> signature;
  };
  Result<SumsDocument> Sums(const models::Version& v);
  // The canonical SHA256SUMS text of these files.
  static std::string VersionSums(const std::vector<models::File>& files);
  // A byte range of a stored object (length < 0: to the end); the store's
  // errors unchanged.
  Result<Reader> Open(const std::string& key, int64_t offset, int64_t length);
  // The first 1 MiB of a stored object; the store's errors unchanged.
  Result<std::string> ReadObject(const std::string& key);

  // The app's versions newest first, each with its files by name; yanked
  // ones only when asked. An unknown app has none.
  Result<std::vector<models::Version>> Versions(const std::string& slug, bool includeYanked);
  // One version with its files, yanked or not; "not found" when absent.
  Result<models::Version> Version(const std::string& slug, const std::string& version);
  // A version (without its files) and one of its files.
  struct VersionFile {
    models::Version version;
    models::File file;
  };
  // By version and name, yanked or not; "not found" when either is absent.
  Result<VersionFile> File(const std::string& slug, const std::string& version,
                           const std::string& name);
  // The file of that name in the newest live version that has one.
  Result<VersionFile> FileByName(const std::string& slug, const std::string& name);
  // The live version with this versionCode, with its files.
  Result<models::Version> VersionByCode(const std::string& slug, int64_t code);
  // Hides a live version that no channel points at (admin only); final.
  Status Yank(const Actor& actor, const std::string& slug, const std::string& version,
              const std::string& reason);

  // ---- Channels, drafts and the update check (channels.cpp) ----
  // A channel moves only by a manifest that an app key signed over exactly
  // the bytes Draft gives; each move takes the next serial, so no signed
  // manifest can be replayed. Channel names: "^[a-z][a-z0-9-]{0,31}$".
  //
  // The next manifest of the channel, in canonical form (no final line
  // feed): the given version, or the current one when version is empty or
  // equal to it (a re-sign). Changes nothing. Errors: "invalid: channel
  // %q"; "not found" for an unknown app or version; the refusals of the
  // actor (a CI job by its publishers' promote or re-sign rule, anyone else
  // by mayPublish); "conflict: <app>/<channel> points at no version yet";
  // "conflict: <version> is yanked".
  Result<std::string> Draft(const Actor& actor, const std::string& slug,
                            const std::string& channel, const std::string& version);
  // Moves the channel by a signed draft; returns the saved channel row.
  // Runs under writeMu_ and in one transaction: a refusal changes neither
  // the row nor the audit log. Errors, in the order checked: "invalid:
  // manifest: <decoder error>"; "invalid: manifest is for <app>/<channel>";
  // those of Draft for the channel name, the app and the actor;
  // "conflict: manifest serial N, the channel expects M"; "invalid:
  // manifest issued <time>; draft and sign it again" (more than an hour
  // off); "invalid: manifest names unknown version V"; "conflict: V is
  // yanked"; "invalid: manifest is not the draft for V serial N as
  // published; draft it again and sign it unchanged"; the "invalid" errors
  // of appKeys; "forbidden: <why the signature does not verify>"; store and
  // database errors unchanged.
  Result<models::Channel> Promote(const Actor& actor, const std::string& slug,
                                  const std::string& channel, std::string_view manifest,
                                  std::string_view signature);
  // The channel's state for readers: one query, no lock. "invalid:
  // channel %q"; "not found" when the channel stands on no version or does
  // not exist.
  Result<service::Current> Current(const models::App& app, const std::string& channel);
  // Whether the channel offers something newer than what the caller has:
  // by versionCode when currentCode > 0 (a version without one is then never
  // offered), else by version text when given, else always. nullopt: nothing
  // newer, also for a channel that never moved. Errors: "invalid: channel
  // %q"; "invalid: current: <parse error>"; those of PickFile.
  Result<std::optional<CheckResult>> Check(const models::App& app, const std::string& channel,
                                           const std::string& current, int64_t currentCode,
                                           const std::string& platform, const std::string& format);
  // The one file whose platform and format match (empty matches any).
  // "invalid: several files match; name platform and format"; "not found".
  static Result<models::File> PickFile(const std::vector<models::File>& files,
                                       std::string_view platform, std::string_view format);
  // "<public base>/<app>/<version>/<name>": a file's download URL.
  std::string FileURL(std::string_view app, std::string_view version, std::string_view name) const;
  // "<public base>/<app>/channels/<channel>.json": a channel's manifest URL.
  std::string ManifestURL(std::string_view app, std::string_view channel) const;

  // ---- Store verification (verify_store.cpp) ----
  // One discrepancy between the catalogue and the store. App is a slug, or
  // "keys.json" for the keys document; Version is empty for the keys
  // document and for channels.
  struct Problem {
    std::string App, Version, What;
    // "<app> <version>: <what>", or "<app>: <what>" without a version.
    std::string String() const;
  };
  // What has been checked so far, for a progress display. The totals grow
  // as the walk reaches each app.
  struct VerifyProgress {
    int64_t filesQueued = 0, filesDone = 0;
    int64_t bytesQueued = 0, bytesDone = 0;
  };
  struct VerifyOptions {
    // Objects hashed at once; 0: one per core (at least 4, since S3 reads
    // wait on the network more than on the processor).
    int threads = 0;
    // Called on the caller's thread, at most about ten times a second, and
    // once more when the walk ends.
    std::function<void(const VerifyProgress&)> progress;
    // A stop request ends the walk after the checks in flight, as an error.
    std::stop_token stop;
  };
  // Re-reads and re-hashes every stored file of the app (all apps when app
  // is empty), re-verifies each signed SHA256SUMS and each channel manifest
  // against the keys in force, and reports each discrepancy through report,
  // in the walk's order (apps by slug; per app the files of its versions
  // newest first, then the signatures, then the channels), though the
  // objects are hashed in parallel. Returns the number of files checked.
  // Only reads. Problems are not errors; errors are an unknown app ("app
  // %s: not found"), database failures while listing (with the count so
  // far) and a stop request. report is called on the caller's thread.
  Result<int64_t> VerifyStore(const std::string& app,
                              const std::function<void(const Problem&)>& report,
                              const VerifyOptions& opts);

 private:
  // Each returns one finding, or "" when all is well. verifyObject adds the
  // bytes it hashes to *hashed as it goes, when given.
  std::string verifyObject(const models::File& f, std::atomic<int64_t>* hashed = nullptr);
  std::string verifySums(const models::Version& v);
  std::string verifyChannel(const models::App& app, const models::Channel& ch);

 private:
  friend class dovrane::testing::ServiceProbe;
  Service() = default;
  // Parses the root keys (keys.cpp).
  Status initKeys();

  // The app with this slug whoever asks; "not found" when there is none.
  // For operations that refuse by themselves (refuse, admin checks).
  Result<models::App> lookupApp(const std::string& slug);

  // Writes one audit row inside the caller's transaction.
  Status event(db::Conn& tx, const Actor& actor, std::string_view action, std::string_view app,
               std::string_view version, std::string_view detail);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<Logger> log_;
  config::Config cfg_;
  Clock now_ = SystemNow;

  // Publishing, channel moves and yanks of this process run one at a time.
  Mutex writeMu_ ACQUIRED_BEFORE(keysMu_, keysLoadMu_);

  // ---- The keys document in force ----
  // A parsed document with the zone offsets its times were written in.
  struct ParsedKeys;
  using KeysPtr = std::shared_ptr<const ParsedKeys>;
  Result<KeysPtr> checkKeys(std::string_view document, std::string_view signature);
  KeysPtr cachedKeys() EXCLUDES(keysMu_);
  // Loads the document from the database unless the cache already reflects
  // it; a failure is logged as a warning. Never from inside a transaction:
  // it reads through the service's own connection.
  void ensureKeys();
  std::vector<signing::PublicKey> rootKeys_;  // set once by initKeys
  Mutex keysLoadMu_;  // held by the first load from the database
  // Whether the cache reflects the database: set by the first load (also
  // when it failed), by every reload that succeeds and by PutKeys.
  std::atomic<bool> keysKnown_{false};
  SharedMutex keysMu_;
  KeysPtr keys_ GUARDED_BY(keysMu_);  // null: no document in force

  // ---- Domain mappings ----
  // Drops the cached list after a change made through this process.
  void forgetDomains() EXCLUDES(domainsMu_);
  Mutex domainsMu_;
  DomainList domains_ GUARDED_BY(domainsMu_);  // null: not read yet
  Time domainsRead_ GUARDED_BY(domainsMu_){};
};

// Slug rule: 1-64 bytes of a-z, 0-9 and "-", not starting or ending with
// "-", and not a reserved name.
bool ValidSlug(std::string_view slug);

}  // namespace dovrane::service
