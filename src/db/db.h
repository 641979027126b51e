// The catalogue database: one SQLite file opened with foreign keys, WAL, a
// 10 s busy timeout, synchronous NORMAL, and BEGIN IMMEDIATE for every
// transaction; the embedded migrations are applied when it opens.
//
// A DB holds one write connection and a small pool of read-only ones.
// Exec and Tx run on the write connection, one at a time in the process;
// Query and QueryRow outside a transaction run on a reader, so reads never
// queue behind a publication of this process or behind another process's
// long write transaction. A reader holds no snapshot between statements: a
// read that starts after a write has committed sees that write. (":memory:"
// has no readers: its reads share the write connection.)
//
// Threads: DB is thread-safe; any thread may call any of its methods. The
// write connection is behind its own mutex, the reader pool behind another.
// A Conn is the handle of one transaction: use it only inside the Tx
// callback that received it, on that thread, and use nothing else of the
// same DB there (that stops the process: it would wait on itself or read
// beside its own uncommitted writes). Likewise a Row is valid only inside
// its row callback, which must not query the same DB again; collect the
// rows first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

// SQLite's own handle types; only src/db sees their definition.
struct sqlite3_stmt;

namespace dovrane::db {

class Connection;
struct Options;

// Which engine holds a database.
enum class Engine { kSQLite, kPostgres };

// A bound parameter: NULL, integer, text, blob, or a time (stored as text).
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, std::string, Blob, Time>;

// Helpers that turn optional values into NULL or the value.
Value Opt(const OptTime& t);
Value Opt(const std::optional<int64_t>& v);

// One result row, valid only inside the row callback.
class Row {
 public:
  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  // Times: a value that does not read as a time yields the zero time.
  Time TimeAt(int col) const;
  OptTime OptTimeAt(int col) const;

 private:
  friend class Connection;
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  sqlite3_stmt* st_;
};

using RowFn = std::function<Status(const Row&)>;

// The statements that the database and a transaction both run, so that code
// that works "inside the caller's transaction or on its own" takes one
// Querier&.
class Querier {
 public:
  // A statement that may write.
  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // A statement that only reads; fn is called for every row.
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);
  // Calls fn for the first row only; returns false when there is none.
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);

 protected:
  Querier() = default;
  ~Querier() = default;
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  // Runs one statement to its end, or until fn fails; fn may be empty.
  virtual Status run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
                     bool writes) = 0;
};

// The handle of one transaction (see Tx).
class Conn final : public Querier {
 public:
  // Runs a script of several statements without parameters.
  Status ExecScript(std::string_view sql);
  int64_t LastInsertId() const;
  int64_t Changes() const;

 private:
  friend class DB;
  Conn(Connection& c, const Options& opts) : c_(c), opts_(opts) {}
  Status run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override;
  Connection& c_;
  const Options& opts_;
};

// How a database is opened; the defaults are the service's settings, and
// tests shorten the busy timeout.
struct Options {
  // How long a statement waits for another process's lock before failing.
  std::chrono::milliseconds busyTimeout{10000};
  // Read-only connections for reads outside a transaction, opened as needed.
  int readers = 16;
  // Called with every statement that a caller runs (through the DB or a
  // transaction's Conn) before it runs, on the caller's thread; for tests
  // that compare the work of two paths. Empty: nothing is called.
  std::function<void(std::string_view sql, const std::vector<Value>& args)> trace;
};

class DB final : public Querier {
 public:
  ~DB();

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; any error rolls back.
  Status Tx(const std::function<Status(Conn&)>& fn);

  // The migration version recorded in the bookkeeping table.
  Result<int64_t> SchemaVersion();

  // The engine behind this database.
  Engine Kind() const;

  // ---- Following the catalogue from memory ----
  // Runs fn on a read connection of its own (the watch connection) inside
  // one read transaction, so that every statement of fn sees the same
  // committed state. Returns the connection's data version read just before
  // the transaction began (see DataVersion): whatever committed before
  // that reading is in what fn saw. Callers take turns; fn must not use
  // the DB itself.
  Result<int64_t> ReadConsistent(const std::function<Status(Querier&)>& fn);
  // SQLite's PRAGMA data_version on the watch connection: a number that
  // changes whenever any other connection, of this process or another,
  // has committed since the last reading. A few microseconds; for a
  // thread that polls.
  Result<int64_t> DataVersion();
  // Called on the committing thread after every commit of this process
  // (each Tx, and each Exec outside one), before that call returns. Set
  // once, before the DB is shared between threads; empty: nothing.
  void OnCommit(std::function<void()> fn);

 private:
  struct Impl;
  friend Result<std::shared_ptr<DB>> Open(const std::string& path, const Options& opts);
  explicit DB(std::unique_ptr<Impl> impl);
  Status txLocked(const std::function<Status(Conn&)>& fn);
  // Runs fn on the watch connection (the writer for ":memory:").
  Result<int64_t> onWatch(const std::function<Result<int64_t>(Connection&)>& fn);
  Status run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override;

  std::unique_ptr<Impl> impl_;
};

// Opens (creating the parent directory with 0750) and migrates the database.
// Errors: "open <path>: ..." and "migrate: ...".
Result<std::shared_ptr<DB>> Open(const std::string& path, const Options& opts = {});

// Opens (creating the schema when the database is empty) and migrates a
// catalogue on PostgreSQL. url is a postgres:// or postgresql:// URI or
// libpq's key=value form. opts.readers is the pool's size. Errors read
// "open <url without its password>: ..." and "migrate: ...".
Result<std::shared_ptr<DB>> OpenPostgres(const std::string& url, const Options& opts = {});

// Whether text names a PostgreSQL database rather than a SQLite file.
bool IsPostgresURL(std::string_view text);

// The connection string with its password (in the URI's user info, or a
// password= pair) replaced by "xxxxx", for logs, errors and help.
std::string RedactURL(std::string_view url);

// How long this process's connections have waited on locks that another
// connection or process held: SQLite's sleeps while busy, counted since the
// process started, for every database it opened.
struct BusyStats {
  uint64_t sleeps = 0;
  std::chrono::microseconds slept{0};
};
BusyStats Busy();

// Writes a consistent copy of the database file at path to out (a new file:
// an existing one is never replaced), through SQLite's online backup, while
// other connections and processes go on writing. Waits up to busyTimeout
// for a lock. Errors read "backup: ...".
Status Backup(const std::string& path, const std::string& out,
              std::chrono::milliseconds busyTimeout = std::chrono::seconds(10));

// The name of the migration bookkeeping table.
inline constexpr std::string_view kMigrationsTable = "dovrane_schema_versions";

// A failed statement that broke a constraint (unique key, foreign key,
// check), for callers that must tell it from other failures.
extern const Sentinel kConstraint;
// A statement that gave up after waiting the busy timeout for another
// process's lock ("database is locked").
extern const Sentinel kLocked;

}  // namespace dovrane::db
