/*
 * Applies the SQL migrations embedded in the program, one per transaction, and records each one's
 * number in a bookkeeping table. Each embedded name must start with digits, which give the
 * migration's number, and only the text between the up and down markers is kept. Migrate first
 * compares the recorded version with the highest number, then creates the bookkeeping table. It
 * then loops, applying the next migration above the version read inside that same transaction
 * until none is left.
 */
#include "db/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dovrane::embedded {
const std::vector<std::pair<std::string_view, std::string_view>>& migrations();
}

namespace dovrane::db {
namespace {

struct Migration {
  int64_t number;
  std::string name;
  std::string up;
};

// A migration file holds "-- migrate:up" and "-- migrate:down" sections.
std::vector<Migration> embeddedMigrations() {
  std::vector<Migration> out;
  for (auto [name, text] : embedded::migrations()) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // Names without leading digits are skipped; "0003_tags.sql" would get number 3.
    if (digits == 0) continue;
    std::string_view body = text;
    size_t up = body.find("-- migrate:up");
    size_t down = body.find("-- migrate:down");
    if (up == std::string_view::npos) continue;
    up += std::string_view("-- migrate:up").size();
    // Without a down marker, everything after the up marker is the up SQL.
    std::string_view upSql = body.substr(up, down == std::string_view::npos ? body.npos : down - up);
    out.push_back({std::stoll(std::string(name.substr(0, digits))), std::string(name),
                   std::string(upSql)});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.number < b.number; });
  return out;
}

Result<bool> bookkeepingExists(Querier& q) {
  return q.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                    {std::string(kMigrationsTable)}, [](const Row&) { return Ok(); });
}

// The recorded version, or nothing before the bookkeeping table exists.
Result<std::optional<int64_t>> recordedVersion(Querier& q) {
  DOVRANE_ASSIGN(bool exists, bookkeepingExists(q));
  if (!exists) return std::optional<int64_t>{};
  DOVRANE_ASSIGN(int64_t v, ReadSchemaVersion(q));
  return std::optional<int64_t>{v};
}

Status createBookkeeping(Conn& c) {
  DOVRANE_ASSIGN(bool exists, bookkeepingExists(c));
  if (exists) return Ok();
  DOVRANE_TRY(c.ExecScript(fmt::format(
      "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
      "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))",
      kMigrationsTable)));
  // The seed row of version 0 makes ReadSchemaVersion answer 0 before any migration has run.
  return c.Exec(
      fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (0, 1)", kMigrationsTable));
}

}  // namespace

Result<int64_t> ReadSchemaVersion(Querier& q) {
  int64_t v = 0;
  // The newest row by id, not the largest version_id, gives the version.
  DOVRANE_TRY(q.QueryRow(
      fmt::format("SELECT version_id FROM {} ORDER BY id DESC LIMIT 1", kMigrationsTable), {},
      [&](const Row& r) -> Status {
        v = r.Int(0);
        return Ok();
      }));
  return v;
}

Status Migrate(DB& db) {
  const std::vector<Migration> all = embeddedMigrations();
  int64_t latest = all.empty() ? 0 : all.back().number;
  // An up-to-date database is told by a plain read, so that a command does
  // not wait on another process's write lock only to learn that.
  DOVRANE_ASSIGN(auto seen, recordedVersion(db));
  // A missing table (nullopt) falls through to the locked path.
  if (seen && *seen >= latest) return Ok();

  // Another process may be migrating the same file: every decision below is
  // taken again under the write lock.
  DOVRANE_TRY(db.Tx(createBookkeeping));
  while (true) {
    const Migration* applying = nullptr;
    Status s = db.Tx([&](Conn& c) -> Status {
      DOVRANE_ASSIGN(int64_t current, ReadSchemaVersion(c));
      for (const Migration& m : all)
        if (m.number > current) {
          // all is sorted, so this is the lowest number above current: with current 2 and
          // migrations 1, 2, 5, migration 5 is applied next.
          applying = &m;
          break;
        }
      if (!applying) return Ok();
      DOVRANE_TRY(c.ExecScript(applying->up));
      return c.Exec(
          fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", kMigrationsTable),
          {applying->number});
    });
    // applying points into all, which outlives the loop, so its name can wrap the error.
    if (!s) return Fail(applying ? s.error().Wrap(applying->name) : s.error());
    // The loop ends only when a transaction found nothing above the recorded version.
    if (!applying) return Ok();
  }
}

}  // namespace dovrane::db
