// The environment of the server and of every admin command: the validated
// configuration, the logger, and the service (which owns the database and
// the object store). Built once per process on the main thread.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "service/actor.h"
#include "service/service.h"
#include "util/log.h"

namespace dovrane::db {
class DB;
}

namespace dovrane::cli {

struct AppEnv {
  config::Config cfg;
  std::shared_ptr<Logger> log;
  std::shared_ptr<service::Service> svc;
};

// When an admin command's object store is opened.
enum class StoreOpening {
  kOnFirstUse,  // commands that may never touch it
  kNow,         // commands whose job is the store: an unusable one fails here
};

// Loads and validates the configuration and builds the environment. Admin
// commands (server false) refuse to create a database, and their object
// store opens on first use unless store is kNow, so that commands that never
// touch it neither wait for nor depend on it; the server opens and checks its
// store here.
// The catalogue the settings name: PostgreSQL when database.url is set,
// else the SQLite file at database.path.
Result<std::shared_ptr<db::DB>> OpenCatalogue(const config::Config& cfg);

Result<AppEnv> openEnv(const std::string& configPath, bool server,
                       StoreOpening store = StoreOpening::kOnFirstUse);

// Removes what killed processes left behind and no live one holds: the
// publish spool directories and import's scratch directories in the
// temporary directory and, on the local
// store, partly written objects (util/spool.h). Run by the server as it
// starts; what is removed, and what cannot be, is logged.
void sweepLeftovers(const AppEnv& env);

// The actor of every admin command: DOVRANE_ACTOR, else USER, else "admin".
service::Actor cliActor();

}  // namespace dovrane::cli
