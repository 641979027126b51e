// Answers encoded once: pages and documents rendered from the catalogue in
// memory are kept, with their ETag, under a key that names what they show
// (the route, the app and its stamp, the variant), so that they are built
// once per change of what they show and then sent without a copy.
//
// The cache holds at most a configured number of bytes (bodies and keys);
// past it the entries least recently asked for go first (a clock over the
// entries: a hit only marks its entry, so lookups share the lock). An
// answer larger than a quarter of the cap is served but not kept, so one
// huge page cannot empty the cache. A key never names more than what is
// shown: who may see an answer is decided before its key is looked up.
//
// Builds of one key are shared: while one caller builds, the others of
// that key wait for its answer instead of building it again, so a page
// that everybody asks for at once is built once and held once.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/request.h"
#include "util/error.h"
#include "util/mutex.h"

namespace dovrane::server {

// One kept answer: a 200 with its body and the headers that go with it.
struct KeptAnswer {
  std::shared_ptr<const std::string> body;
  std::string contentType;
  std::string cacheControl;
  bool cors = false;
  std::string etag;  // quoted; from the body's SHA-256
};

// An answer for the body: its ETag computed. An empty cacheControl sends
// no Cache-Control.
std::shared_ptr<const KeptAnswer> MakeAnswer(std::string body, std::string_view contentType,
                                             std::string_view cacheControl, bool cors);

// Writes a kept answer to the request: 304 with its validators when the
// request's If-None-Match holds its tag, else 200 with the shared body.
void WriteKept(const Request& req, Response& res, const KeptAnswer& a);

class AnswerCache {
 public:
  explicit AnswerCache(int64_t capBytes);

  // The kept answer of key; null when none. A hit is counted; a miss only
  // by GetOrBuild, which renders it, so a request tried on a network thread
  // and then run on a worker counts once.
  std::shared_ptr<const KeptAnswer> Get(std::string_view key);
  // The kept answer of key, or the one build gives (kept, unless too
  // large). Callers of a key being built wait for that build; a failed
  // build is not kept, and each waiter then builds for itself.
  Result<std::shared_ptr<const KeptAnswer>> GetOrBuild(
      const std::string& key, const std::function<Result<std::shared_ptr<const KeptAnswer>>()>& build);

  // Figures for the metrics and tests.
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t Entries() const;
  int64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  int64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  int64_t Cap() const { return cap_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const KeptAnswer> answer;
    int64_t bytes = 0;
    mutable std::atomic<bool> used{false};
  };
  void put(const std::string& key, std::shared_ptr<const KeptAnswer> a) EXCLUDES(mu_);
  void evictFor(int64_t bytes) REQUIRES(mu_);

  const int64_t cap_;
  mutable SharedMutex mu_;
  // Entries in a ring that the clock hand walks; a slot freed by eviction
  // is reused.
  std::vector<std::unique_ptr<Entry>> ring_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, size_t> index_ GUARDED_BY(mu_);
  std::vector<size_t> free_ GUARDED_BY(mu_);  // empty slots of the ring
  size_t hand_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};

  // Keys being built, and the callers waiting for them.
  Mutex buildMu_;
  std::condition_variable_any built_;
  std::unordered_set<std::string> building_ GUARDED_BY(buildMu_);
};

}  // namespace dovrane::server
