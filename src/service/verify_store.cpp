// Store verification: the catalogue says what the store should hold; this
// walk re-reads every object it names and reports each discrepancy.
//
// Hashing is the whole cost, so objects are hashed on a pool of threads
// (OpenSSL's SHA-256 uses the processor's SHA extensions, which makes one
// core read-bound rather than hash-bound on most disks). The findings must
// still come out in the walk's order, so every check is numbered as the
// walk reaches it and its finding waits until all earlier ones are out. The
// walk runs at most a small window ahead of the oldest unfinished check,
// which bounds the memory held by findings and queued work.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "service/objects.h"
#include "service/records.h"
#include "service/verify_store.h"
#include "signing/documents.h"
#include "util/encoding.h"
#include "util/mutex.h"
#include "util/worker_pool.h"

namespace dovrane::service {

std::string Problem::String() const {
  if (Version.empty()) return fmt::format("{}: {}", App, What);
  return fmt::format("{} {}: {}", App, Version, What);
}

namespace {

// Reading in pieces of this size keeps each worker's buffer in its core's
// cache while still asking the store for large reads.
constexpr size_t kHashChunk = 256 << 10;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Runs checks on a worker pool and hands their findings back to the
// caller's thread in the order they were submitted.
//
// Thread-safe: Submit and Finish are called by one thread (the walk); the
// jobs run on the pool's threads.
class OrderedChecks {
 public:
  using Job = std::function<std::optional<Problem>()>;
  using Report = std::function<void(const Problem&)>;
  using Tick = std::function<void()>;

  OrderedChecks(int threads, size_t window, Report report, Tick tick)
      : window_(window), report_(std::move(report)), tick_(std::move(tick)), pool_(threads) {}

  // Queues a check, first waiting (and reporting) while the window is full.
  void Submit(Job job) EXCLUDES(mu_) {
    uint64_t seq = 0;
    std::vector<Finding> out;
    while (!number(seq, out)) deliver(out);
    pool_.Submit([this, seq, job = std::move(job)] {
      Finding found = job();
      MutexLock lock(mu_);
      done_.emplace(seq, std::move(found));
      if (seq == reported_) finished_.notify_one();
    });
  }

  // Waits for every queued check and reports what is left.
  void Finish() EXCLUDES(mu_) {
    while (true) {
      std::vector<Finding> out;
      {
        MutexLock lock(mu_);
        if (reported_ == submitted_) return;
        out = takeInOrder(lock);
      }
      deliver(out);
    }
  }

 private:
  using Finding = std::optional<Problem>;

  // Numbers the next check when the window has room for it; otherwise
  // takes the findings that are next in order into out and returns false.
  bool number(uint64_t& seq, std::vector<Finding>& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (submitted_ - reported_ < window_) {
      seq = submitted_++;
      return true;
    }
    out = takeInOrder(lock);
    return false;
  }

  // The findings that are next in order, after waiting a while for the
  // first of them when it is not in yet.
  std::vector<Finding> takeInOrder(MutexLock& lock) REQUIRES(mu_) {
    if (done_.find(reported_) == done_.end()) finished_.wait_for(lock, kProgressEvery);
    std::vector<Finding> out;
    for (auto it = done_.find(reported_); it != done_.end(); it = done_.find(reported_)) {
      out.push_back(std::move(it->second));
      done_.erase(it);
      ++reported_;
    }
    return out;
  }

  // Runs the caller's callbacks, without the lock.
  void deliver(std::vector<Finding>& out) EXCLUDES(mu_) {
    for (auto& p : out)
      if (p) report_(*p);
    out.clear();
    tick_();
  }

  const size_t window_;
  Report report_;
  Tick tick_;
  Mutex mu_;
  std::condition_variable_any finished_;  // the next finding in order is in
  std::map<uint64_t, Finding> done_ GUARDED_BY(mu_);
  uint64_t submitted_ GUARDED_BY(mu_) = 0;
  uint64_t reported_ GUARDED_BY(mu_) = 0;
  // Last, so that it is stopped first: its jobs use the members above.
  WorkerPool pool_;
};

int poolSize(int asked) {
  if (asked > 0) return asked;
  return std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

std::string StoreVerifier::verifyObject(const models::File& f, std::atomic<int64_t>* hashed) {
  auto opened = ctx_.Store().Get(f.ObjectKey, 0, -1);
  if (!opened) return fmt::format("cannot read {}: {}", f.ObjectKey, opened.error().message());
  Reader r = std::move(*opened);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    r->Close();
    return fmt::format("reading {}: cannot start a SHA-256 digest", f.ObjectKey);
  }
  auto buf = std::make_unique<char[]>(kHashChunk);
  int64_t count = 0;
  while (true) {
    auto n = r->Read(buf.get(), kHashChunk);
    if (!n) {
      r->Close();
      return fmt::format("reading {}: {}", f.ObjectKey, n.error().message());
    }
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
    count += static_cast<int64_t>(*n);
    if (hashed) hashed->fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  }
  r->Close();
  if (count != f.Size) return fmt::format("{} bytes stored, {} recorded", count, f.Size);
  unsigned char digest[32];
  EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 32));
  if (hex != f.SHA256) return fmt::format("SHA-256 {} stored, {} recorded", hex, f.SHA256);
  return "";
}

std::string StoreVerifier::verifySums(const models::Version& v) {
  auto sums = versions_.Sums(v);
  if (!sums) return "SHA256SUMS signature: " + sums.error().message();
  if (!sums->signature) return "SHA256SUMS signature: none stored";
  auto keys = ctx_.KeysFor(v.App);
  if (keys.empty()) return "keys.json lists no key for the app";
  auto key = signing::Verify(keys, sums->text, *sums->signature);
  if (!key) return "SHA256SUMS: " + key.error().message();
  if (key->IdText() != v.SignedBy)
    return fmt::format("SHA256SUMS signed by {}, recorded {}", key->IdText(), v.SignedBy);
  return "";
}

std::string StoreVerifier::verifyChannel(const models::App& app, const models::Channel& ch) {
  auto bytes = versions_.ReadObject(ch.ManifestKey);
  if (!bytes) return fmt::format("manifest {}: {}", ch.ManifestKey, bytes.error().message());
  auto signature = versions_.ReadObject(ch.ManifestKey + ".minisig");
  if (!signature) return "manifest signature: " + signature.error().message();
  if (auto key = signing::Verify(ctx_.KeysFor(app.Slug), *bytes, *signature); !key)
    return "manifest: " + key.error().message();
  auto cur = channels_.Current(app, ch.Name);
  if (!cur) return cur.error().message();
  auto m = signing::ParseManifest(*bytes);
  if (!m) return "manifest: " + m.error().message();
  // A downloader refuses a manifest that names another app or channel, so
  // one stored under the wrong channel is as broken as an unsigned one.
  if (m->App != app.Slug || m->Channel != ch.Name)
    return fmt::format("manifest is for {}/{}", m->App, m->Channel);
  if (m->Version != cur->Version.Version)
    return fmt::format("manifest names {}, the channel stands on {}", m->Version,
                       cur->Version.Version);
  if (!m->SumsSHA256.empty() &&
      m->SumsSHA256 != signing::SHA256Hex(VersionService::VersionSums(cur->Version.Files)))
    return "manifest names another SHA256SUMS than the version's";
  return "";
}

Result<int64_t> StoreVerifier::VerifyStore(const std::string& slug,
                                     const std::function<void(const Problem&)>& report,
                                     const VerifyOptions& opts) {
  std::vector<models::App> apps;
  std::string where = slug.empty() ? "" : " WHERE slug = ?";
  std::vector<db::Value> args;
  if (!slug.empty()) args.emplace_back(slug);
  DOVRANE_TRY(ctx_.DB().Query(fmt::format("SELECT {} FROM apps{} ORDER BY slug", kAppColumns, where),
                         args, [&](const db::Row& r) -> Status {
                           DOVRANE_ASSIGN(models::App a, ScanApp(r));
                           apps.push_back(std::move(a));
                           return Ok();
                         }));
  // A mistyped slug must not pass for a clean store.
  if (!slug.empty() && apps.empty()) return Fail(Error::Of(kNotFound).Wrap("app " + slug));

  {
    // The keys as they stand now, not as this process first saw them; a
    // failed reload keeps the cached document, and counts as the one try
    // that first use would otherwise make again.
    Status st = ctx_.ReloadKeys();
    if (!st) report(Problem{"keys.json", "", st.error().message()});
  }

  VerifyProgress shown;
  std::atomic<int64_t> bytesDone{0}, filesDone{0};
  auto lastTick = std::chrono::steady_clock::now() - kProgressEvery;
  auto tick = [&](bool force) {
    if (!opts.progress) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastTick < kProgressEvery) return;
    lastTick = now;
    shown.bytesDone = bytesDone.load(std::memory_order_relaxed);
    shown.filesDone = filesDone.load(std::memory_order_relaxed);
    opts.progress(shown);
  };

  int threads = poolSize(opts.threads);
  OrderedChecks checks(threads, static_cast<size_t>(threads) * 4, report, [&] { tick(false); });
  int64_t files = 0;
  auto walk = [&]() -> Status {
    for (const models::App& app : apps) {
      if (opts.stop.stop_requested()) return Failf("context canceled");
      DOVRANE_ASSIGN(auto versions, versions_.List(app.Slug, true));
      for (const models::Version& v : versions) {
        for (const models::File& f : v.Files) {
          if (opts.stop.stop_requested()) return Failf("context canceled");
          ++files;
          shown.filesQueued = files;
          shown.bytesQueued += f.Size;
          checks.Submit([this, &bytesDone, &filesDone, f, app = app.Slug,
                         version = v.Version]() -> std::optional<Problem> {
            std::string what = verifyObject(f, &bytesDone);
            filesDone.fetch_add(1, std::memory_order_relaxed);
            if (what.empty()) return std::nullopt;
            return Problem{app, version, f.Name + ": " + what};
          });
        }
      }
      for (const models::Version& v : versions) {
        if (v.SignedBy.empty()) continue;
        checks.Submit([this, v]() -> std::optional<Problem> {
          std::string what = verifySums(v);
          if (what.empty()) return std::nullopt;
          return Problem{v.App, v.Version, what};
        });
      }
      std::vector<models::Channel> channels;
      DOVRANE_TRY(ctx_.DB().Query(
          fmt::format("SELECT {} FROM channels WHERE app = ? AND version_id IS NOT NULL",
                      kChannelColumns),
          {app.Slug}, [&](const db::Row& r) -> Status {
            channels.push_back(ScanChannel(r));
            return Ok();
          }));
      for (const models::Channel& ch : channels) {
        checks.Submit([this, app, ch]() -> std::optional<Problem> {
          std::string what = verifyChannel(app, ch);
          if (what.empty()) return std::nullopt;
          return Problem{app.Slug, "", "channel " + ch.Name + ": " + what};
        });
      }
    }
    return Ok();
  };
  Status walked = walk();
  // The checks already queued still report, also when the walk failed, so
  // that what was found is not lost.
  checks.Finish();
  tick(true);
  if (!walked) return Fail(walked.error());
  return files;
}

}  // namespace dovrane::service
