#include "cli/env.h"

#include <cstdlib>

#include "cli/lazy_storage.h"
#include "db/db.h"
#include "storage/storage.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/spool.h"

namespace dovrane::cli {

Result<std::shared_ptr<db::DB>> OpenCatalogue(const config::Config& cfg) {
  if (cfg.database.url.empty()) return db::Open(cfg.database.path);
  if (!db::IsPostgresURL(cfg.database.url))
    return Failf(
        "database.url {} is not a PostgreSQL connection string "
        "(postgres://user:password@host:5432/dbname, or libpq's host=... dbname=... form)",
        Quote(db::RedactURL(cfg.database.url)));
  if (cfg.database.pool_size < 1 || cfg.database.pool_size > 10000)
    return Failf("database.pool_size {} is not between 1 and 10000", cfg.database.pool_size);
  db::Options opts;
  opts.readers = static_cast<int>(cfg.database.pool_size);
  return db::OpenPostgres(cfg.database.url, opts);
}

Result<AppEnv> openEnv(const std::string& configPath, bool server, StoreOpening opening) {
  DOVRANE_ASSIGN(config::Config cfg, config::Load(configPath));
  DOVRANE_TRY(config::Validate(cfg));
  bool onPostgres = !cfg.database.url.empty();
  if (!onPostgres && !server && cfg.database.path != ":memory:" &&
      !FileExists(cfg.database.path)) {
    return Failf(
        "no database at {}: admin commands run where the server runs (kubectl -n dovrane exec "
        "deploy/dovrane -- dovrane \u2026), or with DOVRANE_DATABASE_PATH set",
        cfg.database.path);
  }
  auto log = NewLogger(cfg.log.level, cfg.log.format);
  DOVRANE_ASSIGN(auto db, OpenCatalogue(cfg));
  storage::S3Settings s3{cfg.s3.endpoint,   cfg.s3.region,     cfg.s3.bucket,
                         cfg.s3.access_key, cfg.s3.secret_key, cfg.s3.use_path_style};
  auto open = [localPath = cfg.storage.local_path, s3] { return storage::New(localPath, s3); };
  std::shared_ptr<storage::Storage> store;
  if (server || opening == StoreOpening::kNow) {
    DOVRANE_ASSIGN(store, open());
  } else {
    store = std::make_shared<LazyStorage>(cfg.s3.Enabled() ? "s3" : "local", open);
  }
  log->Debug("storage", {{"driver", store->Driver()}});
  DOVRANE_ASSIGN(auto svc, service::Service::New(db, store, log, cfg));
  return AppEnv{std::move(cfg), std::move(log), std::move(svc)};
}

namespace {

// A temporary file of the local store younger than this is left alone even
// when unlocked: its writer may not have locked it yet (storage.h).
constexpr auto kLeftoverAge = std::chrono::seconds(30);

void logSweep(Logger& log, std::string_view what, const Result<std::vector<std::string>>& swept) {
  if (!swept) {
    log.Warn("leftovers not swept", {{"what", what}, {"err", swept.error().message()}});
    return;
  }
  for (const std::string& path : *swept) log.Info("removed a leftover of a killed process", {{"path", path}});
}

}  // namespace

void sweepLeftovers(const AppEnv& env) {
  for (const char* prefix : {kPublishSpoolPrefix, kImportSpoolPrefix})
    logSweep(*env.log, "spool directories", SweepSpoolDirs(TempDirectory(), prefix));
  if (!env.cfg.s3.Enabled())
    logSweep(*env.log, "temporary files of the store",
             storage::SweepLocalTemps(env.cfg.storage.local_path, SystemNow() - kLeftoverAge));
}

service::Actor cliActor() {
  service::Actor a;
  const char* actor = std::getenv("DOVRANE_ACTOR");
  const char* user = std::getenv("USER");
  if (actor && *actor) a.CLI = actor;
  else if (user && *user) a.CLI = user;
  else a.CLI = "admin";
  return a;
}

}  // namespace dovrane::cli
