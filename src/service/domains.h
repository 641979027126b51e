// Domain mappings: an app served on another host under a path prefix, and
// the short-lived cache that request routing reads on every request.
// Thread-safe: domainsMu_ is held only around the cache and its refill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/apps.h"
#include "service/context.h"

namespace dovrane::service {

// A domain mapping as an admin gives it; the mode is the caller's text.
struct DomainInput {
  std::string Host, Prefix, App, Mode, LatestPath;
};

// A list shared by every caller of DomainService::Cached; never changed in
// place.
using DomainList = std::shared_ptr<const std::vector<models::Domain>>;

// Every mapping by host, then prefix.
Result<std::vector<models::Domain>> AllDomains(db::Querier& q);

class DomainService {
 public:
  // Checks the mapped app through apps.
  DomainService(Context& ctx, AppService& apps) : ctx_(ctx), apps_(apps) {}

  // All mappings by host, then prefix (admin only).
  Result<std::vector<models::Domain>> List(const Actor& actor);
  // Every mapping, for routing requests whoever sends them: the catalogue
  // picture's when the process keeps one; else read from the database at
  // most every 15 seconds, one caller refilling it while the others wait.
  Result<DomainList> Cached() EXCLUDES(domainsMu_);
  // Creates or replaces the mapping of (host, prefix) (admin only).
  Status Save(const Actor& actor, DomainInput d);
  // Removes one mapping, matched exactly (admin only); "not found" if none.
  Status Delete(const Actor& actor, const std::string& host, const std::string& prefix);

 private:
  // Drops the cached list after a change made through this process.
  void forget() EXCLUDES(domainsMu_);

  Context& ctx_;
  AppService& apps_;
  Mutex domainsMu_;
  DomainList domains_ GUARDED_BY(domainsMu_);  // null: not read yet
  Time domainsRead_ GUARDED_BY(domainsMu_){};
};

}  // namespace dovrane::service
