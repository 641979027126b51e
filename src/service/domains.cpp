// Domain mappings: an app served on another host under a path prefix, and
// the short-lived cache that request routing reads on every request.
#include <fmt/format.h>

#include <algorithm>

#include "service/catalogue.h"
#include "service/domains.h"
#include "service/records.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

// Routing reads the mappings on every request; a change made by an admin
// command in another process reaches a running server within this time.
constexpr auto kDomainsTTL = std::chrono::seconds(15);

}  // namespace

Result<std::vector<models::Domain>> AllDomains(db::Querier& q) {
  std::vector<models::Domain> out;
  DOVRANE_TRY(q.Query(
      fmt::format("SELECT {} FROM domains ORDER BY host, prefix", kDomainColumns), {},
      [&](const db::Row& r) -> Status {
        DOVRANE_ASSIGN(models::Domain d, ScanDomain(r));
        out.push_back(std::move(d));
        return Ok();
      }));
  return out;
}

namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The server answers a prefix asked without its final slash with a redirect
// to the prefix itself. Browsers read "//host/..." as another host, and a
// backslash in place of the second slash too, since they take it for "/"
// (after dropping tabs and line breaks, which isControl refuses anyway).
bool redirectsAway(std::string_view prefix) {
  return prefix.size() >= 2 && (prefix[1] == '/' || prefix[1] == '\\');
}

}  // namespace

Result<std::vector<models::Domain>> DomainService::List(const Actor& actor) {
  if (!actor.admin()) return Fail(kForbidden);
  return AllDomains(ctx_.DB());
}

Result<DomainList> DomainService::Cached() {
  if (auto cat = ctx_.Snapshot()) return cat->domains;
  // Held across the refill on purpose: concurrent requests wait for one
  // database read instead of each making their own.
  MutexLock lock(domainsMu_);
  Time now = ctx_.Now();
  if (domains_ && now - domainsRead_ < kDomainsTTL) return domains_;
  DOVRANE_ASSIGN(auto list, AllDomains(ctx_.DB()));
  domains_ = std::make_shared<const std::vector<models::Domain>>(std::move(list));
  domainsRead_ = now;
  return domains_;
}

void DomainService::forget() {
  MutexLock lock(domainsMu_);
  domains_.reset();
}

Status DomainService::Save(const Actor& actor, DomainInput in) {
  if (!actor.admin()) return Fail(kForbidden);
  models::Domain d{.Host = ToLower(TrimSpace(in.Host)),
                   .Prefix = std::move(in.Prefix),
                   .App = std::move(in.App),
                   .LatestPath = std::move(in.LatestPath)};
  if (d.Host.empty()) return Fail(Invalid("a domain needs a host"));
  if (d.Prefix.empty() || d.Prefix.front() != '/' || d.Prefix.back() != '/')
    return Fail(Invalid("prefix {} must start and end with /", Quote(d.Prefix)));
  if (redirectsAway(d.Prefix))
    return Fail(Invalid(
        "prefix {} must not start with // or /\\: a redirect to it leaves this host",
        Quote(d.Prefix)));
  if (std::any_of(d.Prefix.begin(), d.Prefix.end(), isControl))
    return Fail(Invalid("prefix {} holds a control character", Quote(d.Prefix)));
  auto mode = models::Parse<models::DomainMode>(in.Mode);
  if (!mode)
    return Fail(Invalid("mode {}: {}", Quote(in.Mode), models::Choices<models::DomainMode>()));
  d.Mode = *mode;
  if (d.Mode == models::DomainMode::kAPKLegacy && d.LatestPath.empty())
    return Fail(Invalid("apk-legacy needs latest_path"));
  DOVRANE_TRY(apps_.Get(actor, d.App));

  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_TRY(tx.Exec(
        "INSERT INTO domains (host, prefix, app, mode, latest_path) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (host, prefix) DO UPDATE SET app = excluded.app, mode = excluded.mode, "
        "latest_path = excluded.latest_path",
        {d.Host, d.Prefix, d.App, std::string(Text(d.Mode)), d.LatestPath}));
    return ctx_.Event(tx, actor, "domain-save", d.App, "",
                 fmt::format("{}{} {}", d.Host, d.Prefix, d.Mode));
  }));
  forget();
  return Ok();
}

Status DomainService::Delete(const Actor& actor, const std::string& host,
                             const std::string& prefix) {
  if (!actor.admin()) return Fail(kForbidden);
  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_TRY(tx.Exec("DELETE FROM domains WHERE host = ? AND prefix = ?", {host, prefix}));
    if (tx.Changes() == 0) return Fail(kNotFound);
    return ctx_.Event(tx, actor, "domain-delete", "", "", host + prefix);
  }));
  forget();
  return Ok();
}

}  // namespace dovrane::service
