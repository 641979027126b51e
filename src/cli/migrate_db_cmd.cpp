// Admin command: migrate-db. Moves the SQLite catalogue to PostgreSQL, for
// running several servers on one catalogue.
#include <fmt/format.h>

#include <ostream>

#include "cli/command.h"
#include "config/config.h"
#include "db/copy.h"
#include "db/db.h"
#include "util/fs.h"
#include "util/quote.h"

namespace dovrane::cli {
namespace {

Status migrateDB(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(config::Config cfg, config::Load(c.ConfigPath()));
  DOVRANE_TRY(config::Validate(cfg));
  // The URL may come from the settings, which keeps its password off the
  // command line (and out of the process list).
  const std::string url = args.empty() ? cfg.database.url : args[0];
  if (url.empty())
    return Failf("migrate-db: name the PostgreSQL database: dovrane migrate-db "
                 "postgres://user:password@host:5432/dbname, or set DOVRANE_DATABASE_URL");
  const std::string shown = db::RedactURL(url);
  if (!db::IsPostgresURL(url))
    return Failf("migrate-db: {} is not a PostgreSQL connection string "
                 "(postgres://user:password@host:5432/dbname)",
                 Quote(shown));
  const std::string& path = cfg.database.path;
  if (path == ":memory:" || !FileExists(path))
    return Failf("migrate-db: no SQLite catalogue at {}: run it where the server keeps its "
                 "database, or set DOVRANE_DATABASE_PATH",
                 path);
  DOVRANE_ASSIGN(auto from, db::Open(path));
  db::Options opts;
  opts.readers = 2;
  DOVRANE_ASSIGN(auto to, db::OpenPostgres(url, opts));
  auto copied = db::CopyCatalogue(*from, *to);
  if (!copied) return Fail(copied.error().Wrap(fmt::format("migrate-db to {}", shown)));

  std::ostream& out = c.Out();
  int64_t rows = 0;
  for (const db::TableCopy& t : *copied) {
    out << fmt::format("{:<16} {:>8} rows  SHA-256 {}\n", t.table, t.rows, t.digest);
    rows += t.rows;
  }
  out << fmt::format(
      "copied {} rows of {} tables from {} to {}; every table compared equal (row count and "
      "SHA-256 of every row)\n"
      "next: stop the server, point every server at the new database with "
      "DOVRANE_DATABASE_URL (database.url), and start them\n",
      rows, copied->size(), path, shown);
  return Ok();
}

void addMigrateDBCommand(Command& root) {
  Command& cmd = root.Add("migrate-db [postgres-url]",
                          "Copy the SQLite catalogue into an empty PostgreSQL database in one "
                          "transaction and compare every table (URL default: database.url)");
  cmd.group = "admin";
  cmd.args = ArgRule::Range(0, 1);
  cmd.run = migrateDB;
}

const RegisterCommands registeredMigrateDBCommand(addMigrateDBCommand);

}  // namespace
}  // namespace dovrane::cli
