#include "server/upload_slots.h"

#include "ciauth/claims.h"

namespace dovrane::server {

UploadSlots::Slot::~Slot() {
  if (owner_) owner_->give(key_);
}

std::optional<UploadSlots::Slot> UploadSlots::Take(const std::string& key) {
  MutexLock lock(mu_);
  int64_t& n = held_[key];
  if (n >= perKey_) return std::nullopt;
  ++n;
  return Slot(this, key);
}

void UploadSlots::give(const std::string& key) {
  MutexLock lock(mu_);
  auto it = held_.find(key);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

std::string UploadKey(const service::Actor& actor) {
  if (actor.Token) return "token:" + actor.Token->ID;
  // The numeric project id survives a rename; the path stands in when the
  // issuer sends none.
  if (actor.CI) {
    const ciauth::Claims& c = actor.CI.value();
    return "ci:" + ciauth::NormalizeIssuer(c.Issuer) + " " +
           (c.ProjectID.empty() ? "path:" + c.ProjectPath : "id:" + c.ProjectID);
  }
  return {};
}

}  // namespace dovrane::server
