// What every area of the release service shares: the handles (database,
// store, logger, configuration), the clock, the write mutex, the keys
// document in force, and the helpers that more than one area needs (the
// audit row, the app whoever asks, the CI publisher rules). Each area
// (apps.h, versions.h, channels.h, keys.h, tokens.h, domains.h,
// publishers.h, verify_store.h) is a small class over one Context; state
// that several areas touch lives here and nowhere else.
//
// Thread-safe: shared by all request threads. Lock order: writeMu_ may be
// held when keysMu_ is taken, never the reverse; keysLoadMu_ is held only
// around the first load of the keys document (and the reload of store
// verification), which takes the database and then keysMu_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "models/models.h"
#include "service/actor.h"
#include "service/errors.h"
#include "signing/minisign.h"
#include "signing/note.h"
#include "signing/tlog.h"
#include "storage/storage.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/time.h"

namespace dovrane::service {

// One act check of the CI claim rules, already bound to its tag prefix,
// version or channel; built with the four functions below (publishers.cpp).
using CICheck = std::function<Status(const ciauth::Claims&, const ciauth::Publisher&)>;
CICheck TagCheck(std::string prefix);
CICheck ReleaseCheck(std::string prefix, std::string version);
CICheck PromoteCheck(std::string channel);
CICheck ResignCheck(std::string channel);

struct Catalogue;

// An app found by slug, or its stand-in when exists is false.
struct FoundApp {
  models::App app;
  bool exists = false;
};

class Context {
 public:
  Context(std::shared_ptr<db::DB> db, std::shared_ptr<storage::Storage> store,
          std::shared_ptr<Logger> log, config::Config cfg);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  db::DB& DB() const { return *db_; }
  storage::Storage& Store() const { return *store_; }
  Logger& Log() const { return *log_; }
  const config::Config& Config() const { return cfg_; }
  Time Now() const { return now_(); }
  // Replaces the clock; later operations read time through it.
  void SetClock(Clock clock) { now_ = std::move(clock); }

  // The catalogue in memory (catalogue.h) when this process keeps one,
  // else null and the reads go to the database. A reader keeps the pointer
  // for as long as it reads; the picture never changes under it.
  // While another server's commit is known to be missing from the picture
  // (PostgreSQL has notified it and the keeper has not yet published the
  // picture that holds it), null too: a read right after another server
  // answered a write goes to the database and sees that write.
  std::shared_ptr<const Catalogue> Snapshot() const {
    if (behind_.load(std::memory_order_acquire) || db_->ChangePending()) return nullptr;
    return snapshot_.load(std::memory_order_acquire);
  }
  // Set by the keeper from the moment it reads a change notification until
  // the picture that holds the change is published.
  void SetBehind(bool behind) { behind_.store(behind, std::memory_order_release); }
  void SetSnapshot(std::shared_ptr<const Catalogue> c) {
    snapshot_.store(std::move(c), std::memory_order_release);
  }

  // The transactions of publications, channel moves and yanks of this
  // process run one at a time (a publication stores its files before).
  Mutex& WriteMu() RETURN_CAPABILITY(writeMu_) { return writeMu_; }

  // A turn at an app (or one of its channels) across every server on the
  // catalogue: a row lock that makes any other transaction taking the same
  // turn wait until this one ends, and then run again from the start (and
  // so see what this one committed). For transactions that store objects:
  // no rollback undoes a store write, so two servers must not interleave
  // them. Taken first in the transaction. (SQLite's write lock already
  // gives one transaction at a time.)
  static Status TurnOnApp(db::Conn& tx, std::string_view slug);
  static Status TurnOnChannel(db::Conn& tx, std::string_view slug, std::string_view channel);

  // Writes one audit row inside the caller's transaction. Every change of
  // the catalogue records its row in the transaction that makes it.
  Status Event(db::Conn& tx, const Actor& actor, std::string_view action, std::string_view app,
               std::string_view version, std::string_view detail);

  // The app with this slug whoever asks, or when there is none a stand-in:
  // a token app of that slug, read by the same query and scanned alike. An
  // operation that reaches an app by slug judges the actor against either
  // and answers "not found" for a missing app only after the same checks,
  // so that a token app hidden from the actor and a missing one take the
  // same time to refuse (apps.cpp). Give the caller's transaction when
  // inside one.
  Result<FoundApp> FindApp(db::Querier& q, const std::string& slug);

  // Ok when some trusted publisher of the app allows the CI actor this act.
  // A refusal of a publisher of the job's project is "forbidden: <why>"; a
  // project that is no publisher is "forbidden: ..." for a public app and
  // plain "not found" for a token app. An actor without CI claims is
  // "forbidden". Give the caller's transaction when inside one
  // (publishers.cpp).
  Status CIAllows(db::Querier& q, const Actor& actor, const models::App& app, const CICheck& check);

  // ---- The keys document in force (keys.cpp) ----
  // A parsed document with the zone offsets its times were written in.
  struct ParsedKeys;
  using KeysPtr = std::shared_ptr<const ParsedKeys>;
  // Parses the configured root keys, which must parse.
  Status InitKeys();
  // The document checked against the root keys, parsed and unexpired.
  Result<KeysPtr> CheckKeys(std::string_view document, std::string_view signature);
  // Replaces the cache with the stored document when both rows exist and it
  // checks out; leaves the cache alone otherwise.
  Status LoadKeys(db::Querier& q);
  // Makes a document just stored (in a committed transaction) the one in
  // force.
  void SetKeys(KeysPtr parsed) EXCLUDES(keysMu_);
  // Loads the document from the database unless the cache already reflects
  // it; a failure is logged as a warning. Never from inside a transaction:
  // it reads through the service's own connection.
  void EnsureKeys();
  // Reloads the document as it stands now, whatever the cache holds; a
  // failure keeps the cached document and counts as the first load's try.
  Status ReloadKeys();
  KeysPtr CachedKeys() EXCLUDES(keysMu_);
  // For publishing and promotion: reloads the stored document through the
  // caller's handle (inside its transaction when there is one), then the
  // app's keys from it; refuses when none is in force, it has expired, or
  // it lists no key for the app.
  Result<std::vector<signing::PublicKey>> AppKeys(db::Querier& q, std::string_view app);
  // The app's keys in the cached document, without reloading or checking
  // expiry; empty when none is cached. REQUIRES: not inside a transaction
  // on this database (the first call may load the document).
  std::vector<signing::PublicKey> KeysFor(std::string_view app);

  // ---- The transparency log (translog.cpp) ----
  // Reads signing.log_key (the signer key, or a file holding it) when set.
  Status InitLog();
  // The log's signer; null when the log is off.
  const signing::NoteSigner* LogSigner() const { return logSigner_ ? &*logSigner_ : nullptr; }
  // Appends the record as the log's next leaf, with the hashes it
  // completes, inside the caller's transaction that accepts the signature;
  // nothing when the log is off. Only database work, so a transaction that
  // runs again appends again to the size it then reads.
  Status AppendLeaf(db::Conn& tx, const signing::tlog::Record& record);

 private:
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<Logger> log_;
  config::Config cfg_;
  Clock now_ = SystemNow;
  std::atomic<std::shared_ptr<const Catalogue>> snapshot_;
  std::atomic<bool> behind_{false};

  Mutex writeMu_ ACQUIRED_BEFORE(keysMu_, keysLoadMu_);

  std::vector<signing::PublicKey> rootKeys_;  // set once by InitKeys
  std::optional<signing::NoteSigner> logSigner_;  // set once by InitLog
  Mutex keysLoadMu_;  // held by the first load from the database
  // Whether the cache reflects the database: set by the first load (also
  // when it failed), by every reload that succeeds and by SetKeys.
  std::atomic<bool> keysKnown_{false};
  SharedMutex keysMu_;
  KeysPtr keys_ GUARDED_BY(keysMu_);  // null: no document in force
};

}  // namespace dovrane::service
