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

namespace dovrane::cli {

struct AppEnv {
  config::Config cfg;
  std::shared_ptr<Logger> log;
  std::shared_ptr<service::Service> svc;
};

// Loads and validates the configuration and builds the environment. Admin
// commands (server false) refuse to create a database, and their object
// store opens on first use, so that commands that never touch it neither
// wait for nor depend on it; the server opens and checks its store here.
Result<AppEnv> openEnv(const std::string& configPath, bool server);

// The actor of every admin command: DOVRANE_ACTOR, else USER, else "admin".
service::Actor cliActor();

}  // namespace dovrane::cli
