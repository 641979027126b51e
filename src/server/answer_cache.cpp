/*
 * Encodes answers once with an ETag taken from the body's SHA-256, writes them as 200 or 304, and
 * keeps them in a byte-capped clock cache. Get takes the shared lock and only sets an entry's used
 * flag. GetOrBuild counts a miss, then under buildMu_ waits while another caller builds the same
 * key, checks the index again and marks the key as building. put takes the exclusive lock, evicts
 * through evictFor and reuses a freed ring slot before growing ring_. index_ keys are views of
 * Entry::key, so an entry leaves index_ before it is destroyed.
 */
#include "server/answer_cache.h"

#include <openssl/evp.h>

#include "protocol/conditional.h"
#include "server/server.h"
#include "util/encoding.h"

namespace dovrane::server {

namespace {

// What an entry costs beyond its body: the key, the headers, the
// bookkeeping.
constexpr int64_t kEntryOverhead = 256;

// A 1000-byte body, a 20-byte key, "application/json" (16), no Cache-Control and a 34-byte tag
// cost 1000+20+16+0+34+256 = 1326.
int64_t entryBytes(std::string_view key, const KeptAnswer& a) {
  return static_cast<int64_t>(a.body->size() + key.size() + a.contentType.size() +
                              a.cacheControl.size() + a.etag.size()) +
         kEntryOverhead;
}

}  // namespace

std::shared_ptr<const KeptAnswer> MakeAnswer(std::string body, std::string_view contentType,
                                             std::string_view cacheControl, bool cors) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Only the first 16 of the digest's bytes are used, which gives 32 hex digits inside quotes.
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha256(), nullptr);
  auto a = std::make_shared<KeptAnswer>();
  // 128 bits of the digest tell any two bodies apart.
  a->etag = "\"" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16)) + "\"";
  a->body = std::make_shared<const std::string>(std::move(body));
  a->contentType = contentType;
  a->cacheControl = cacheControl;
  a->cors = cors;
  return a;
}

void WriteKept(const Request& req, Response& res, const KeptAnswer& a) {
  if (a.cors) cors(res);
  // Headers are set before the check so that a 304 carries the ETag and Cache-Control too.
  if (!a.cacheControl.empty()) res.Header().Set("Cache-Control", a.cacheControl);
  res.Header().Set("ETag", a.etag);
  if (notModified(req, a.etag, Time{}, false)) {
    res.NoContent(304);
    return;
  }
  res.Shared(200, a.contentType, a.body);
}

// A negative cap becomes 0, and then put keeps nothing.
AnswerCache::AnswerCache(int64_t capBytes) : cap_(std::max<int64_t>(capBytes, 0)) {}

std::shared_ptr<const KeptAnswer> AnswerCache::Get(std::string_view key) {
  {
    ReaderLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      const Entry& e = *ring_[it->second];
      e.used.store(true, std::memory_order_relaxed);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return e.answer;
    }
  }
  return nullptr;
}

int64_t AnswerCache::Entries() const {
  ReaderLock lock(mu_);
  return static_cast<int64_t>(index_.size());
}

Result<std::shared_ptr<const KeptAnswer>> AnswerCache::GetOrBuild(
    const std::string& key, const std::function<Result<std::shared_ptr<const KeptAnswer>>()>& build) {
  if (auto a = Get(key)) return a;
  misses_.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(buildMu_);
    while (building_.contains(key)) built_.wait(lock);
    {
      ReaderLock read(mu_);
      // After waiting, a finished build is found here; a failed or unkept build is not, so this
      // caller builds.
      if (auto it = index_.find(key); it != index_.end()) return ring_[it->second]->answer;
    }
    building_.insert(key);
  }
  // Whatever becomes of the build, the waiters are let go.
  struct Done {
    AnswerCache& c;
    const std::string& key;
    // Runs on return or on an exception from build, so waiters never block for good.
    ~Done() {
      {
        MutexLock lock(c.buildMu_);
        c.building_.erase(key);
      }
      c.built_.notify_all();
    }
  } done{*this, key};
  auto a = build();
  if (a) put(key, *a);
  return a;
}

void AnswerCache::put(const std::string& key, std::shared_ptr<const KeptAnswer> a) {
  const int64_t bytes = entryBytes(key, *a);
  // With a cap of 4000, entries over 1000 bytes are served but not kept.
  if (bytes > cap_ / 4) return;
  WriterLock lock(mu_);
  if (index_.contains(key)) return;
  evictFor(bytes);
  auto e = std::make_unique<Entry>();
  e->key = key;
  e->answer = std::move(a);
  e->bytes = bytes;
  size_t slot = ring_.size();
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    ring_.push_back(nullptr);
  }
  ring_[slot] = std::move(e);
  // The unique_ptr keeps the key string at one address when ring_ grows.
  index_.emplace(ring_[slot]->key, slot);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void AnswerCache::evictFor(int64_t bytes) {
  // Each pass clears the marks it meets, so two turns of the hand free
  // whatever is needed.
  size_t steps = 2 * ring_.size() + 1;
  // With three marked entries there are 7 steps: the first pass clears the marks and the second
  // evicts.
  while (bytes_.load(std::memory_order_relaxed) + bytes > cap_ && steps-- > 0 && !ring_.empty()) {
    if (hand_ >= ring_.size()) hand_ = 0;
    std::unique_ptr<Entry>& e = ring_[hand_];
    if (e && e->used.exchange(false, std::memory_order_relaxed)) {
      ++hand_;
      continue;
    }
    if (e) {
      index_.erase(e->key);
      bytes_.fetch_sub(e->bytes, std::memory_order_relaxed);
      e.reset();
      free_.push_back(hand_);
    }
    ++hand_;
  }
}

}  // namespace dovrane::server
