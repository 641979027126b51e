// Admin command: backup. The database only: the object store is copied
// with the store's own tools (docs/operations.md).
#include "cli/command.h"
#include "config/config.h"
#include "db/db.h"

namespace dovrane::cli {
namespace {

Status backup(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(config::Config cfg, config::Load(c.ConfigPath()));
  DOVRANE_TRY(config::Validate(cfg));
  if (!cfg.database.url.empty())
    return Failf(
        "the catalogue is on PostgreSQL ({}); back it up with PostgreSQL's own tools, such as "
        "pg_dump --format=custom, and the object store with the store's",
        db::RedactURL(cfg.database.url));
  return db::Backup(cfg.database.path, args[0]);
}

void addBackupCommand(Command& root) {
  Command& cmd = root.Add("backup <out.db>",
                          "Copy the database to a new file, consistent as of one commit, while the server runs");
  cmd.group = "admin";
  cmd.args = ArgRule::Exactly(1);
  cmd.run = backup;
}

const RegisterCommands registeredBackupCommand(addBackupCommand);

}  // namespace
}  // namespace dovrane::cli
