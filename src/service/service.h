// The release service: every business operation on the catalogue, each on
// behalf of an Actor, each change committed with its audit event in one
// transaction. Plain synchronous C++; the HTTP server and the admin
// commands call it alike. Every query takes the caller's Actor: who may see
// an app is decided by Actor::sees alone, and the admin lists (events,
// tokens, domains, publishers) answer only admins.
//
// Service owns the shared Context and one object per area, and hands the
// areas out: svc.Channels().Promote(...). An area that calls another gets
// it in its constructor, so each such call is visible where the areas are
// built (below). A new area is a new header and source beside these.
//
// Thread-safe: shared by all request threads (see context.h for the locks).
#pragma once

#include <memory>

#include "service/apps.h"
#include "service/catalogue.h"
#include "service/channels.h"
#include "service/context.h"
#include "service/domains.h"
#include "service/keys.h"
#include "service/publishers.h"
#include "service/tokens.h"
#include "service/translog.h"
#include "service/verify_store.h"
#include "service/versions.h"

namespace dovrane::testing {
class ServiceProbe;
}

namespace dovrane::service {

class Service {
 public:
  // Keeps the handles and parses the configured root keys, which must parse.
  // The keys document in force is loaded at its first use (or by
  // Keys().Preload), so that commands which never need it do not verify it.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<db::DB> db,
                                              std::shared_ptr<storage::Storage> store,
                                              std::shared_ptr<Logger> log, config::Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the clock; later operations read time through it.
  void SetClock(Clock clock) { ctx_.SetClock(std::move(clock)); }
  Time Now() const { return ctx_.Now(); }
  const config::Config& Config() const { return ctx_.Config(); }
  Logger& Log() const { return ctx_.Log(); }
  storage::Storage& Store() const { return ctx_.Store(); }

  AppService& Apps() { return apps_; }
  VersionService& Versions() { return versions_; }
  ChannelService& Channels() { return channels_; }
  KeyService& Keys() { return keys_; }
  TokenService& Tokens() { return tokens_; }
  DomainService& Domains() { return domains_; }
  PublisherService& Publishers() { return publishers_; }
  StoreVerifier& Verifier() { return verifier_; }
  TransparencyLog& Transparency() { return log_; }

  // Keeps the catalogue in memory from now on (catalogue.h): the read
  // operations above answer from it, and every commit of this process, or
  // of another one on the same database, replaces it. The server does
  // this; admin commands read the database.
  Status KeepCatalogue() { return catalogue_.Start(); }
  // The keeper, for its figures (age, builds) and for tests.
  CatalogueKeeper& Catalogue() { return catalogue_; }
  // Whether the catalogue database answers: one read of its migration
  // bookkeeping. For the server's readiness check; it waits as long as the
  // database does, so the caller bounds it.
  Status Ping() {
    auto v = ctx_.DB().SchemaVersion();
    if (!v) return Fail(v.error());
    return Ok();
  }
  // The picture in force; null unless KeepCatalogue was called.
  std::shared_ptr<const service::Catalogue> Snapshot() const { return ctx_.Snapshot(); }

 private:
  friend class dovrane::testing::ServiceProbe;
  Service(std::shared_ptr<db::DB> db, std::shared_ptr<storage::Storage> store,
          std::shared_ptr<Logger> log, config::Config cfg);

  // Declared in construction order: the context first, then each area
  // after the areas it calls.
  Context ctx_;
  AppService apps_;
  VersionService versions_;
  ChannelService channels_;
  KeyService keys_;
  TokenService tokens_;
  DomainService domains_;
  PublisherService publishers_;
  StoreVerifier verifier_;
  TransparencyLog log_;
  // Last, so that it stops following the database first.
  CatalogueKeeper catalogue_;
};

}  // namespace dovrane::service
