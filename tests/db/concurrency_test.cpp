// The database under concurrent use: reads beside this process's and other
// processes' write transactions, read-your-writes through the reader pool,
// migrations raced by several openers, and what a long-held lock reports.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "support/pg_server.h"
#include "support/testing.h"

namespace dovrane::db {
namespace {

using dovrane::testing::OpenCatalogue;
using dovrane::testing::RunTogether;
using dovrane::testing::TempDir;
using namespace std::chrono_literals;

// A hang is the failure these tests look for; this only bounds it.
constexpr auto kHangBound = 30s;

// Writes through either a DB or a Conn, since both bind to Querier. The value is a one-byte zero
// blob, so only the key varies, and putting a key that is already there fails a constraint.
Status put(Querier& q, const std::string& key) {
  return q.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", {key, Blob{std::string(1, '\0')}});
}

// Rows come back sorted by key, so tests can compare against a fixed vector. A failed query is
// recorded as a non-fatal failure, and whatever rows were collected before it are still returned.
std::vector<std::string> keys(Querier& q) {
  std::vector<std::string> out;
  Status s = q.Query("SELECT key FROM settings ORDER BY key", {}, [&](const Row& r) -> Status {
    out.push_back(r.Text(0));
    return Ok();
  });
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

// n starts at -1, so a query that never reaches the callback shows up as -1 rather than as a
// plausible count.
int64_t count(Querier& q) {
  int64_t n = -1;
  auto r = q.QueryRow("SELECT COUNT(*) FROM settings", {}, [&](const Row& row) -> Status {
    n = row.Int(0);
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().message();
  return n;
}

// Another process's connection to the same file.
class OtherProcess {
 public:
  // A raw sqlite3 handle outside the DB's own connections, so its locks reach the DB exactly as
  // another process's would. A failed open is recorded but does not stop the test.
  explicit OtherProcess(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &h_), SQLITE_OK);
  }
  ~OtherProcess() { sqlite3_close(h_); }
  // sqlite3_exec leaves msg null on success. On failure the statement and SQLite's message go into
  // the expectation before the message is freed.
  void Exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }

 private:
  sqlite3* h_ = nullptr;
};

TEST(Readers, AnswerWhileThisProcessHoldsAWriteTransaction) {
  TempDir dir;
  auto db = OpenCatalogue(dir / "x.db").value();
  ASSERT_TRUE(put(*db, "before"));

  // txOpen tells the main thread the uncommitted row exists. readsDone keeps the transaction open
  // until the main thread has finished reading.
  std::promise<void> txOpen;
  std::promise<void> readsDone;
  auto readsDoneF = readsDone.get_future();
  bool readsAnsweredDuringTx = false;
  Status txStatus = Ok();
  std::thread publisher([&] {
    txStatus = db->Tx([&](Conn& c) -> Status {
      DOVRANE_TRY(put(c, "during"));
      txOpen.set_value();
      // If reads block behind this transaction, the main thread never sets readsDone. wait_for
      // then times out after kHangBound and this records false, instead of the test hanging.
      readsAnsweredDuringTx = readsDoneF.wait_for(kHangBound) == std::future_status::ready;
      return Ok();
    });
  });
  // Blocks until the transaction holds "during" uncommitted, so the reads below really overlap it.
  txOpen.get_future().wait();
  EXPECT_EQ(keys(*db), std::vector<std::string>{"before"});  // nothing uncommitted
  EXPECT_EQ(count(*db), 1);
  // Releases the transaction. The join afterwards makes txStatus and readsAnsweredDuringTx safe to
  // read.
  readsDone.set_value();
  publisher.join();

  ASSERT_TRUE(txStatus) << txStatus.error().message();
  EXPECT_TRUE(readsAnsweredDuringTx) << "reads waited for the transaction to end";
  EXPECT_EQ(keys(*db), (std::vector<std::string>{"before", "during"}));
}

TEST(Readers, AnswerWhileAnotherProcessHoldsTheWriteLock) {
  // The other process's transaction is long; our own writer waits behind it
  // holding the write connection, and reads must go on regardless.
  TempDir dir;
  std::string path = dir / "x.db";
  // The long busy timeout makes our writer wait behind the other connection's lock instead of
  // failing, so it stays tied up for the rest of the test.
  auto db = Open(path, Options{.busyTimeout = kHangBound}).value();
  ASSERT_TRUE(put(*db, "committed"));
  OtherProcess other(path);
  // BEGIN IMMEDIATE takes the write lock at once, before any row is written.
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("INSERT INTO settings (key, value) VALUES ('uncommitted', x'00')");

  std::atomic<bool> writerStarted = false, writerDone = false;
  Status writerStatus = Ok();
  std::thread writer([&] {
    writerStarted = true;
    writerStatus = db->Tx([&](Conn& c) { return put(c, "ours"); });
    writerDone = true;
  });
  while (!writerStarted) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // lets the writer reach its busy wait

  EXPECT_EQ(keys(*db), std::vector<std::string>{"committed"});
  // The schema version is a read too, and must not wait for the blocked writer.
  EXPECT_EQ(db->SchemaVersion().value(), 6);
  // Still false means the reads above were answered while the writer was waiting, not after it
  // gave up or succeeded.
  EXPECT_FALSE(writerDone) << "reads waited for the writer to give up";
  // Committing frees the lock, and the writer's busy wait then goes through.
  other.Exec("COMMIT");
  writer.join();

  ASSERT_TRUE(writerStatus) << writerStatus.error().message();
  // The other connection's row is now committed, so all three keys appear in sorted order.
  EXPECT_EQ(keys(*db), (std::vector<std::string>{"committed", "ours", "uncommitted"}));
}

// One reader, so a snapshot left open by any way of reading would show as a
// stale answer on the next read.
TEST(Readers, SeeEveryWriteCommittedBeforeThem) {
  // Each case pairs a label with one way of reading that must not leave a read snapshot behind on
  // the single reader connection.
  struct Case {
    const char* name;
    std::function<void(DB&)> read;
  };
  const std::vector<Case> cases = {
      {"query to the end", [](DB& db) { keys(db); }},
      {"first row of many",
       [](DB& db) {
         // Two rows exist, so this reads only the first and leaves the statement unfinished.
         ASSERT_TRUE(db.QueryRow("SELECT key FROM settings", {}, [](const Row&) { return Ok(); }));
       }},
      {"callback fails midway",
       [](DB& db) {
         // The callback fails on the first row, which ends the query early with an error.
         Status s = db.Query("SELECT key FROM settings", {},
                             [](const Row&) -> Status { return Failf("enough"); });
         ASSERT_FALSE(s);
       }},
      {"statement fails", [](DB& db) { ASSERT_FALSE(db.Query("SELECT nope FROM settings", {}, {})); }},
  };
  // Each case gets its own directory and database, so no case sees another's rows or open
  // statements.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With a single reader, the reads at 164 and 166 run on the same connection as the read under
    // test.
    auto db = OpenCatalogue(dir / "x.db", Options{.readers = 1}).value();
    ASSERT_TRUE(put(*db, "a"));
    ASSERT_TRUE(put(*db, "b"));
    c.read(*db);
    ASSERT_TRUE(put(*db, "c"));
    // "c" was written outside a transaction and "d" inside one, so both write paths must be
    // visible: 3 rows, then 4.
    EXPECT_EQ(count(*db), 3);
    ASSERT_TRUE(db->Tx([](Conn& tx) { return put(tx, "d"); }));
    EXPECT_EQ(count(*db), 4);
  }
}

TEST(Readers, ManyThreadsShareASmallPoolBesideAWriter) {
  TempDir dir;
  auto db = OpenCatalogue(dir / "x.db", Options{.readers = 2}).value();
  // 8 reader threads doing 200 reads each share only 2 reader connections while 200 writes go on.
  constexpr int kWrites = 200, kReaders = 8, kReads = 200;
  std::atomic<int> committed = 0;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      // Odd i writes directly and even i writes inside Tx. For example, i = 0 uses Tx and i = 1
      // uses put on the DB.
      Status s = i % 2 ? put(*db, "k" + std::to_string(i))
                       : db->Tx([&](Conn& c) { return put(c, "k" + std::to_string(i)); });
      ASSERT_TRUE(s) << s.error().message();
      // Published only after the write returns, so any reader that loads committed as N must then
      // count at least N rows.
      committed = i + 1;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        // committed is read before counting. A count below it means the read missed a write that
        // had already returned.
        int before = committed;
        int64_t n = count(*db);
        EXPECT_GE(n, before) << "a reader missed a committed write";
        EXPECT_LE(n, kWrites);
      }
    });
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_EQ(count(*db), kWrites);
}

// On PostgreSQL: several servers starting at once on an empty database.
TEST(Migrations, OpenersRacingOnAFreshFileApplyEachMigrationOnce) {
  // Each of the 8 rounds races 6 openers on a brand-new path.
  constexpr int kOpeners = 6, kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    std::string path = dir / "fresh.db";
    std::vector<std::string> errors(kOpeners);
    // Each opener writes only its own slot of errors, so the threads share no string.
    RunTogether(kOpeners, [&](int i) {
      auto db = OpenCatalogue(path);
      if (!db) errors[i] = db.error().message();
    });
    // An empty slot means that opener succeeded.
    for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;

    auto db = OpenCatalogue(path).value();
    std::vector<int64_t> versions;
    // Ordering by id lists migrations in the order they were recorded. A migration applied twice
    // would appear as an extra entry.
    ASSERT_TRUE(db->Query("SELECT version_id FROM dovrane_schema_versions ORDER BY id", {},
                          [&](const Row& r) -> Status {
                            versions.push_back(r.Int(0));
                            return Ok();
                          }));
    // Versions 0 to 6 appear, each exactly once.
    EXPECT_EQ(versions, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6})) << "round " << round;
  }
}

TEST(Locked, ReportsWhatWaitedAndForHowLong) {
  struct Case {
    const char* name;
    const char* hold;  // what the other process keeps open
    std::function<Status(DB&)> op;
    std::string message;
  };
  // The suffix both expected messages share. It names the 150ms timeout set at 243.
  const std::string waited = "for longer than the 150ms busy timeout";
  // Only the transaction's message carries the "begin transaction: " prefix. The single write
  // reports the bare locked error.
  const std::vector<Case> cases = {
      {"transaction", "BEGIN IMMEDIATE",
       [](DB& db) { return db.Tx([](Conn& c) { return put(c, "x"); }); },
       "begin transaction: database is locked (5): another process has held the write lock on "
       "the database " + waited},
      {"single write", "BEGIN IMMEDIATE", [](DB& db) { return put(db, "x"); },
       "database is locked (5): another process has held the write lock on the database " +
           waited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "x.db";
    // The short busy timeout lets each case fail in about 150ms instead of waiting long.
    auto db = Open(path, Options{.busyTimeout = 150ms}).value();
    OtherProcess other(path);
    other.Exec(c.hold);
    Status s = c.op(*db);
    // Rolled back before the assertions, so the lock is released even when a check fails.
    other.Exec("ROLLBACK");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    // A lock error is classed as kLocked and not as kConstraint. AConstraintIsNotALock checks the
    // reverse.
    EXPECT_TRUE(s.error().Is(kLocked));
    EXPECT_FALSE(s.error().Is(kConstraint));
  }
}

TEST(Locked, AConstraintIsNotALock) {
  auto db = OpenCatalogue(":memory:").value();
  ASSERT_TRUE(put(*db, "a"));
  // The same key a second time violates the key's uniqueness.
  Status s = put(*db, "a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kConstraint));
  EXPECT_FALSE(s.error().Is(kLocked));
}

TEST(ReadersDeathTest, MisuseStopsLoudly) {
  // Both would otherwise wait on the process itself or read around the
  // transaction's own writes.
  TempDir dir;
  // A single reader, so the nested query inside the row callback would need the connection already
  // in use.
  auto db = Open(dir / "x.db", Options{.readers = 1}).value();
  ASSERT_TRUE(put(*db, "a"));
  // The regex is matched against the dying process's stderr.
  EXPECT_DEATH(
      {
        (void)db->Query("SELECT key FROM settings", {},
                        [&](const Row&) -> Status { return db->Query("SELECT 1", {}, {}); });
      },
      "queried from inside one of its own row callbacks");
  // The nested call goes through db rather than through the transaction's Conn.
  EXPECT_DEATH(
      { (void)db->Tx([&](Conn&) -> Status { return db->Query("SELECT 1", {}, {}); }); },
      "used directly inside one of its own transactions");
}

}  // namespace
}  // namespace dovrane::db

namespace dovrane::db {
namespace {

// Waiting on another process's lock shows in Busy(); a write that finds
// the lock free adds nothing.
TEST(Busy, WaitsOnAnotherProcessesLockAreCounted) {
  TempDir dir;
  std::string path = dir / "x.db";
  auto db = Open(path, Options{.busyTimeout = kHangBound}).value();
  // Busy() is read before and after, and only the differences are compared, so counts left by
  // earlier tests do not matter.
  BusyStats before = Busy();
  ASSERT_TRUE(put(*db, "free"));
  // The lock was free, so this write adds no sleeps.
  EXPECT_EQ(Busy().sleeps, before.sleeps);

  OtherProcess other(path);
  other.Exec("BEGIN IMMEDIATE");
  Status written = Ok();
  // This write has to wait behind the other connection's lock until the COMMIT at 306.
  std::thread writer([&] { written = put(*db, "waited"); });
  // The writer is waiting once SQLite has slept for it.
  auto deadline = std::chrono::steady_clock::now() + kHangBound;
  // Polls until SQLite has slept at least once for the writer. If the deadline passes first, the
  // loop exits and the check at 309 fails.
  while (Busy().sleeps == before.sleeps && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Snapshot taken while the writer is still blocked, before the lock is released.
  BusyStats waiting = Busy();
  other.Exec("COMMIT");
  writer.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_GT(waiting.sleeps, before.sleeps);
  // slept, the total waiting time, grows along with the sleep count.
  EXPECT_GT(Busy().slept, before.slept);
}

}  // namespace
}  // namespace dovrane::db

namespace dovrane::db {
namespace {

// The copy is the database as of one commit, made while another process
// holds the write lock in the middle of its transaction.
TEST(Backup, CopiesWhatIsCommittedWhileAnotherProcessWrites) {
  TempDir dir;
  std::string path = dir / "x.db";
  auto db = Open(path, Options{.busyTimeout = kHangBound}).value();
  ASSERT_TRUE(put(*db, "committed"));
  OtherProcess other(path);
  // The other connection holds the write lock with "uncommitted" written but not committed while
  // Backup runs.
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("INSERT INTO settings (key, value) VALUES ('uncommitted', x'00')");
  Status st = Backup(path, dir / "copy.db", 2s);
  // Committed only after Backup has returned, so the copy cannot contain "uncommitted".
  other.Exec("COMMIT");
  ASSERT_TRUE(st) << st.error().message();

  auto copy = Open(dir / "copy.db").value();
  EXPECT_EQ(keys(*copy), std::vector<std::string>{"committed"});
  // The copy carries the same migrated schema as the source.
  EXPECT_EQ(copy->SchemaVersion().value(), db->SchemaVersion().value());
  std::vector<std::string> left;
  // Lists every file left in the directory. No name may contain ".partial" once the backup is
  // done.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  for (const auto& name : left) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

TEST(Backup, RefusalsLeaveEverythingAsItWas) {
  TempDir dir;
  std::string path = dir / "x.db";
  auto db = Open(path).value();
  // An existing output file whose contents must survive the refusal.
  dovrane::testing::WriteFile(dir / "taken.db", "keep me");
  struct Case {
    std::string name, from, to, message;
  };
  // Refusing to overwrite shows up as a failed link of the output. A missing source is reported
  // before any output is made.
  const std::vector<Case> cases = {
      {"output exists", path, dir / "taken.db", "backup: link " + (dir / "taken.db") + ": File exists"},
      {"no database", dir / "none.db", dir / "new.db", "backup: no database at " + (dir / "none.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Backup(c.from, c.to);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  // After both refusals, taken.db keeps its contents, and no output, partial file or source file
  // has been created.
  EXPECT_EQ(dovrane::testing::ReadFile(dir / "taken.db"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.db.partial"));
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

}  // namespace
}  // namespace dovrane::db
