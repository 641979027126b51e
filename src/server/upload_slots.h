// The publish uploads each publisher has in progress, bounded per publisher:
// an upload waits on its client and holds a thread of the upload pool while
// it does, so one token with many stalled uploads would otherwise hold all
// of them and starve every other publisher.
//
// Thread-safe: Take may be called from any thread; a Slot is released by its
// owner.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/actor.h"
#include "util/mutex.h"

namespace dovrane::server {

class UploadSlots {
 public:
  // One upload in progress; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class UploadSlots;
    Slot(UploadSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    UploadSlots* owner_;
    std::string key_;
  };

  // perKey must be at least 1.
  explicit UploadSlots(int64_t perKey) : perKey_(perKey) {}

  // A slot for the publisher key names, or nullopt when it already holds
  // as many as it may.
  std::optional<Slot> Take(const std::string& key);
  int64_t PerKey() const { return perKey_; }

 private:
  void give(const std::string& key);

  const int64_t perKey_;
  Mutex mu_;
  std::unordered_map<std::string, int64_t> held_ GUARDED_BY(mu_);
};

// The publisher an upload is counted against: the access token by its id;
// a CI job by its issuer and project, since every job of a project comes
// with a token of its own. Empty for an actor that cannot upload.
std::string UploadKey(const service::Actor& actor);

}  // namespace dovrane::server
