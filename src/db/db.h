// The catalogue database, on one of two engines.
//
// SQLite (the default): one file opened with foreign keys, WAL, a 10 s busy
// timeout, synchronous NORMAL, and BEGIN IMMEDIATE for every transaction.
// A DB holds one write connection and a small pool of read-only ones.
// Exec and Tx run on the write connection, one at a time in the process;
// Query and QueryRow outside a transaction run on a reader, so reads never
// queue behind a publication of this process or behind another process's
// long write transaction. A reader holds no snapshot between statements: a
// read that starts after a write has committed sees that write. (":memory:"
// has no readers: its reads share the write connection.)
//
// PostgreSQL (OpenPostgres), for several servers on one catalogue: a pool
// of connections shared by reads and transactions; every transaction is
// SERIALIZABLE and retried on serialization failures, so servers that write
// at once end as one server writing in turn would. Each commit notifies the
// other processes (LISTEN/NOTIFY), which is what DataVersion counts.
//
// Both engines apply the embedded migrations when they open: the same
// statements, with a file of its own for an engine where its SQL differs.
//
// Threads: DB is thread-safe; any thread may call any of its methods.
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

namespace dovrane::db {

class Session;
class Backend;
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

// One result row, valid only inside the row callback. Each engine reads its
// own kind of row.
class Row {
 public:
  virtual std::string Text(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual bool IsNull(int col) const = 0;
  std::optional<int64_t> OptInt(int col) const;
  // Times: a value that does not read as a time yields the zero time.
  Time TimeAt(int col) const;
  OptTime OptTimeAt(int col) const;

 protected:
  Row() = default;
  ~Row() = default;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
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
  // Runs fn inside a savepoint: when fn fails, its own statements are
  // undone and the transaction goes on (PostgreSQL would otherwise refuse
  // every later statement of a transaction in which one failed). Returns
  // fn's result.
  Status Apart(const std::function<Status()>& fn);
  int64_t LastInsertId() const;
  int64_t Changes() const;

  // For the engines: the transaction's connection.
  Conn(Session& s, const Options& opts) : s_(s), opts_(opts) {}

 private:
  Status run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override;
  Session& s_;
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

  // Runs fn inside one write transaction; any error rolls back. On SQLite
  // that is BEGIN IMMEDIATE (one writer at a time); on PostgreSQL a
  // SERIALIZABLE transaction, run again from the start when the engine
  // reports a serialization failure or deadlock, a bounded number of times:
  // fn must leave nothing outside the database that a second run would
  // double.
  Status Tx(const std::function<Status(Conn&)>& fn);

  // The migration version recorded in the bookkeeping table.
  Result<int64_t> SchemaVersion();

  // The engine behind this database.
  Engine Kind() const;

  // ---- Following the catalogue from memory ----
  // Runs fn inside one read-only transaction, so that every statement of fn
  // sees the same committed state. Returns the data version (see
  // DataVersion) read just before the transaction began: whatever committed
  // before that reading is in what fn saw. Callers take turns; fn must not
  // use the DB itself.
  Result<int64_t> ReadConsistent(const std::function<Status(Querier&)>& fn);
  // A number that changes whenever another connection, of this process or
  // another (another server, on PostgreSQL), has committed since the last
  // reading: SQLite's PRAGMA data_version; on PostgreSQL, a count of the
  // change notifications heard. A few microseconds; for a thread that polls.
  Result<int64_t> DataVersion();
  // On PostgreSQL, whether another process's commit has been notified
  // that DataVersion has not reported yet: a poll(2) of the listening
  // connection, about a microsecond, and a read of it only when something
  // arrived (this process's own notifications do not count). Always false
  // on SQLite.
  bool ChangePending() const;
  // Waits up to timeout for a change notification to arrive (on
  // PostgreSQL, once DataVersion has opened the listening connection);
  // false, at once, when the engine cannot be waited on this way.
  bool AwaitChange(std::chrono::milliseconds timeout) const;
  // Called on the committing thread after every commit of this process
  // (each Tx, and each Exec outside one), before that call returns. Set
  // once, before the DB is shared between threads; empty: nothing.
  void OnCommit(std::function<void()> fn);

  // For the engines.
  explicit DB(std::unique_ptr<Backend> b);

 private:
  Status run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override;

  std::unique_ptr<Backend> b_;
  std::function<void()> onCommit_;  // set once before sharing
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
// The database could not be reached, or the connection was lost during the
// statement (PostgreSQL): worth a retry once the database is back.
extern const Sentinel kUnavailable;

}  // namespace dovrane::db
