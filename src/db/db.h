// The catalogue database: one SQLite connection per process, opened with
// foreign keys, WAL, a 10 s busy timeout, synchronous NORMAL, and
// BEGIN IMMEDIATE for every transaction; the embedded migrations are applied
// when it opens.
//
// Thread-safe: every call takes the connection's mutex, so the process's
// database work runs one statement (or one whole transaction) at a time.
// Inside Tx, use only the Conn passed to the callback.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::db {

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
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  // Times: a value that does not read as a time yields the zero time.
  Time TimeAt(int col) const;
  OptTime OptTimeAt(int col) const;

 private:
  sqlite3_stmt* st_;
};

using RowFn = std::function<Status(const Row&)>;

// The statements of one connection; the caller holds the lock.
class Conn {
 public:
  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);
  // Calls fn for the first row only; returns false when there is none.
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);
  // Runs a script of several statements without parameters.
  Status ExecScript(std::string_view sql);
  int64_t LastInsertId() const;
  int64_t Changes() const;

 private:
  friend class DB;
  explicit Conn(sqlite3* h) : h_(h) {}
  Result<sqlite3_stmt*> prepare(std::string_view sql);
  Error error(std::string_view what) const;

  // Prepared statements by their text, looked up without copying the text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* h_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);
  Result<bool> QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& fn);

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; any error rolls back.
  Status Tx(const std::function<Status(Conn&)>& fn);

  // The migration version recorded in the bookkeeping table.
  Result<int64_t> SchemaVersion();

 private:
  friend Result<std::shared_ptr<DB>> Open(const std::string& path);
  explicit DB(sqlite3* h) : h_(h), conn_(h) {}

  // Takes the connection. Using the DB (rather than the transaction's Conn)
  // from inside Tx would wait on itself forever; that is a programming error
  // and stops the process with a message instead.
  class Lock {
   public:
    explicit Lock(DB& db);
    ~Lock();

   private:
    DB& db_;
  };

  sqlite3* h_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  Conn conn_;
};

// Opens (creating the parent directory with 0750) and migrates the database.
// Errors: "open <path>: ..." and "migrate: ...".
Result<std::shared_ptr<DB>> Open(const std::string& path);

// The name of the migration bookkeeping table.
inline constexpr std::string_view kMigrationsTable = "dovrane_schema_versions";

// A failed statement that broke a constraint (unique key, foreign key,
// check), for callers that must tell it from other failures.
extern const Sentinel kConstraint;

}  // namespace dovrane::db
