#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "db/db.h"
#include "support/pg_server.h"
#include "support/testing.h"

namespace dovrane::db {
namespace {

using dovrane::testing::OpenCatalogue;
using dovrane::testing::TempDir;

std::vector<std::string> columns(DB& db, const std::string& table) {
  std::vector<std::string> out;
  EXPECT_TRUE(db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table},
                       [&](const Row& r) -> Status {
                         out.push_back(r.Text(0));
                         return Ok();
                       }));
  return out;
}

TEST(Open, CreatesDirectoryAndMigratesOnce) {
  TempDir dir;
  std::string path = dir / "a/b/dovrane.db";
  {
    // Scoped so this DB closes before the second Open at 406 finds an already migrated file.
    auto db = Open(path).value();
    EXPECT_EQ(db->SchemaVersion().value(), 6);
    struct stat st;
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits the created
    // directory must have.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  auto db = Open(path).value();
  int64_t rows = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM dovrane_schema_versions", {},
                           [&](const Row& r) -> Status {
                             rows = r.Int(0);
                             return Ok();
                           }));
  EXPECT_EQ(rows, 7);  // versions 0 to 6, nothing re-applied
  EXPECT_EQ(columns(*db, "apps"),
            (std::vector<std::string>{"slug", "name", "kind", "access", "tag_prefix", "apk_package",
                                      "apk_signer", "created_at"}));
  auto v = columns(*db, "versions");
  EXPECT_EQ(v.back(), "signed_by");
  EXPECT_EQ(v[v.size() - 2], "sums_sha256");
  // No columns means the table no longer exists after migration.
  EXPECT_TRUE(columns(*db, "download_counts").empty());
  EXPECT_EQ(columns(*db, "publishers").size(), 7u);
}

TEST(Open, ConnectionSettings) {
  TempDir dir;
  auto db = Open(dir / "x.db").value();
  auto pragma = [&](const char* sql) {
    std::string v;
    EXPECT_TRUE(db->QueryRow(sql, {}, [&](const Row& r) -> Status {
      v = r.Text(0);
      return Ok();
    }));
    return v;
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
  // 10000 ms is the timeout used when Options gives none.
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "10000");
}

// Reads above go to a reader connection; a transaction's settings are the
// write connection's, and must be the same.
TEST(Open, WriteConnectionSettings) {
  TempDir dir;
  auto db = Open(dir / "x.db").value();
  std::vector<std::string> got;
  ASSERT_TRUE(db->Tx([&](Conn& c) -> Status {
    for (const char* sql : {"PRAGMA foreign_keys", "PRAGMA journal_mode", "PRAGMA synchronous",
                            "PRAGMA busy_timeout"})
      DOVRANE_TRY(c.QueryRow(sql, {}, [&](const Row& r) -> Status {
        got.push_back(r.Text(0));
        return Ok();
      }));
    return Ok();
  }));
  // The same four values as the reader connection in ConnectionSettings.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "wal", "1", "10000"}));
}

TEST(Open, MemoryDatabaseIsMigratedAndEnforcesForeignKeys) {
  auto db = OpenCatalogue(":memory:").value();
  EXPECT_EQ(db->SchemaVersion().value(), 6);
  // No app "nope" exists, so the foreign key rejects this row.
  Status orphan = db->Exec(
      "INSERT INTO domains (host, prefix, app, mode) VALUES ('h', '/', 'nope', 'standard')");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(kConstraint));
  // A version row naming a missing app must fail the same way.
  Status version = db->Exec(
      "INSERT INTO versions (app, version, major, minor, patch, published_by, published_at) "
      "VALUES ('nope', '1.0.0', 1, 0, 0, 'x', ?)", {FromCivil({2025, 1, 1})});
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Is(kConstraint)) << version.error().message();
}

TEST(Migrations, PublishersCarriedOverFromOldAppColumns) {
  // A database at version 3, as an older release left it, with two apps.
  TempDir dir;
  std::string path = dir / "old.db";
  {
    sqlite3* h;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    std::string script;
    // Only each file's up part is applied: the text before "-- migrate:down". Without that marker,
    // find gives npos and the whole text is kept.
    for (const char* f : {"00001_baseline.sql", "00002_version_signatures.sql",
                          "00003_drop_download_counts.sql"}) {
      std::string text = dovrane::testing::ReadFile(std::string(DOVRANE_SOURCE_DIR) + "/src/db/migrations/" + f);
      script += text.substr(0, text.find("-- migrate:down")) + "\n";
    }
    // Builds the version table by hand with versions 0 to 3 marked applied. It adds one app with
    // GitLab project columns and one with them empty.
    script +=
        "CREATE TABLE dovrane_schema_versions (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id "
        "INTEGER NOT NULL, is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));"
        "INSERT INTO dovrane_schema_versions (version_id, is_applied) VALUES (0,1),(1,1),(2,1),(3,1);"
        "INSERT INTO apps (slug, name, kind, access, gitlab_project, gitlab_project_id, created_at)"
        " VALUES ('one', 'One', 'binary', 'public', 'group/app', '42', '2024-01-01 00:00:00+00:00'),"
        " ('two', 'Two', 'binary', 'public', '', '', '2024-01-01 00:00:00+00:00');";
    ASSERT_EQ(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  // Open must apply migrations 4 to 6 on top of the hand-built state.
  auto db = Open(path).value();
  EXPECT_EQ(db->SchemaVersion().value(), 6);
  std::vector<std::string> rows;
  ASSERT_TRUE(db->Query(
      "SELECT app, provider, issuer, gitlab_project, gitlab_project_id, created_at FROM publishers",
      {}, [&](const Row& r) -> Status {
        rows.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3) + "|" + r.Text(4));
        // created_at must read back as a time after the epoch.
        EXPECT_GT(r.TimeAt(5).time_since_epoch().count(), 0) << r.Text(5);
        return Ok();
      }));
  // Only "one" had project columns, so only it gets a publisher row, with the provider and issuer
  // filled in.
  EXPECT_EQ(rows, std::vector<std::string>{"one|gitlab|https://gitlab.com|group/app|42"});
}

TEST(Tx, RollsBackOnError) {
  auto db = OpenCatalogue(":memory:").value();
  Status s = db->Tx([](Conn& c) -> Status {
    DOVRANE_TRY(c.Exec("INSERT INTO settings (key, value) VALUES ('a', ?)", {Blob{"\x01"}}));
    // Failing after a successful insert must undo that insert.
    return Failf("changed my mind");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "changed my mind");
  // QueryRow's value tells whether any row was found.
  bool found = db->QueryRow("SELECT 1 FROM settings", {}, [](const Row&) { return Ok(); }).value();
  EXPECT_FALSE(found);
}

TEST(Tx, WaitsForAnotherWriter) {
  // A second connection (as another process would have) holds the write
  // lock; ours waits for the busy timeout and then reports the lock.
  TempDir dir;
  std::string path = dir / "x.db";
  auto db = Open(path).value();
  sqlite3* other;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    // Releases the lock after 300ms, well inside the 10000ms default busy timeout, so the
    // transaction waits and then succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  Status s = db->Tx([](Conn& c) { return c.Exec("INSERT INTO settings (key, value) VALUES ('k', x'00')"); });
  release.join();
  EXPECT_TRUE(s) << s.error().message();
  sqlite3_close(other);
}

}  // namespace
}  // namespace dovrane::db

namespace dovrane::db {
namespace {

// Using the database itself inside one of its transactions would wait on its
// own lock forever; it stops the process with a message instead.
TEST(TxDeathTest, NestedUseOfTheDatabaseStopsLoudly) {
  auto db = Open(":memory:").value();
  // db->Exec is called on the DB itself while its own Tx is running.
  EXPECT_DEATH(
      {
        (void)db->Tx([&](Conn&) -> Status { return db->Exec("SELECT 1"); });
      },
      "used directly inside one of its own transactions");
}

}  // namespace
}  // namespace dovrane::db
