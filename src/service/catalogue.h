// The catalogue in memory: an immutable picture of what the read paths
// answer from (apps, every version with its files, channel rows, the keys
// document, domain mappings), and the keeper that replaces it.
//
// A picture is never changed once published; readers take a shared
// pointer to the one in force (Context::Snapshot) and keep it for as long
// as they use it, so a read holds no lock that a writer takes.
//
// The keeper builds a new picture from one read transaction, so it is
// always a state that the database held:
// - after every commit of this process (db::DB::OnCommit), on the
//   committing thread before the write returns, so a caller sees its own
//   change on its next request;
// - when another process (an admin command, another server on the same
//   file) has committed: one thread polls SQLite's data version every
//   kCataloguePoll and rebuilds when it moved.
// Builds take turns under the keeper's mutex, and each reads after taking
// it, so the last picture published is never older than a commit that
// finished before it began.
//
// Each app carries a stamp that changes exactly when what the app shows
// changes (its record, versions, files, channel rows, or the keys
// document, whose key names and algorithms the pages show), so answers
// rendered from an app can be kept under its stamp and stay valid across
// rebuilds caused by other apps.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/context.h"
#include "service/keys.h"

namespace dovrane::service {

// How often the keeper asks whether another process has committed.
inline constexpr std::chrono::milliseconds kCataloguePoll{20};

// One app as the read paths see it.
struct CatalogueApp {
  models::App app;
  // Every version newest first, each with its files by name; yanked ones too.
  std::vector<models::Version> versions;
  // The app's channel rows by name.
  std::vector<models::Channel> channels;
  // Changes exactly when anything above or the keys document changes.
  uint64_t stamp = 0;
  // What the stamp stands for, to tell on the next build whether it moved.
  std::string fingerprint;

  // The version with this text, yanked or not; null when none.
  const models::Version* Version(std::string_view text) const;
  const models::Version* VersionByID(int64_t id) const;
  // The channel row of this name; null when none.
  const models::Channel* Channel(std::string_view name) const;
};

struct Catalogue {
  // By slug.
  std::vector<std::shared_ptr<const CatalogueApp>> apps;
  // The stored keys document and signature; none unless both are stored.
  std::optional<KeysFile> keys;
  // Changes exactly when the keys document changes.
  uint64_t keysStamp = 0;
  // Changes exactly when an app record is added or changed (the index
  // page and the app list show them).
  uint64_t appsStamp = 0;
  // Every domain mapping by host, then prefix.
  std::shared_ptr<const std::vector<models::Domain>> domains;
  // Counts the pictures this keeper built; 1 for the first.
  uint64_t generation = 0;

  // The app with this slug; null when none.
  const CatalogueApp* Find(std::string_view slug) const;
  // The same, keeping the picture alive for as long as the pointer is held.
  std::shared_ptr<const CatalogueApp> Share(std::string_view slug) const;

 private:
  const std::shared_ptr<const CatalogueApp>* entry(std::string_view slug) const;
};

// Builds pictures and publishes them through the context.
class CatalogueKeeper {
 public:
  explicit CatalogueKeeper(Context& ctx) : ctx_(ctx) {}
  ~CatalogueKeeper();
  CatalogueKeeper(const CatalogueKeeper&) = delete;
  CatalogueKeeper& operator=(const CatalogueKeeper&) = delete;

  // Builds the first picture, then follows every commit: this process's
  // through the database's commit hook, others' by polling. Once only.
  Status Start(std::chrono::milliseconds poll = kCataloguePoll);
  // Builds and publishes a picture of the database as it stands now.
  Status Refresh() EXCLUDES(mu_);
  // Time since the picture in force was last known to be current: built,
  // or found unchanged by the poller.
  std::chrono::nanoseconds Age() const;
  // Pictures built so far.
  uint64_t Builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  Status rebuild() REQUIRES(mu_);
  void poll(std::chrono::milliseconds every);
  void confirmed();

  Context& ctx_;
  Mutex mu_;
  std::shared_ptr<const Catalogue> last_ GUARDED_BY(mu_);
  int64_t builtVersion_ GUARDED_BY(mu_) = -1;
  uint64_t nextStamp_ GUARDED_BY(mu_) = 1;
  std::atomic<int64_t> confirmedAt_{0};  // steady clock, ns
  std::atomic<uint64_t> builds_{0};

  Mutex stopMu_;
  std::condition_variable_any stopped_;
  bool stop_ GUARDED_BY(stopMu_) = false;
  std::thread poller_;
  bool started_ = false;
};

}  // namespace dovrane::service
