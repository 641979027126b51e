// What each engine provides behind a DB. Internal to src/db.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace dovrane::db {

// One connection as a transaction's Conn uses it.
class Session {
 public:
  virtual ~Session() = default;
  virtual Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) = 0;
  virtual Status ExecScript(std::string_view sql) = 0;
  virtual int64_t LastInsertId() = 0;
  virtual int64_t Changes() = 0;
};

// An engine: its connections, its transactions and how it notices other
// processes' commits. Thread-safe.
class Backend {
 public:
  explicit Backend(Options opts) : opts(std::move(opts)) {}
  virtual ~Backend() = default;
  virtual Engine Kind() const = 0;
  // One statement outside a transaction; a statement that writes commits
  // on its own.
  virtual Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
                     bool writes) = 0;
  virtual Status Tx(const std::function<Status(Conn&)>& fn) = 0;
  virtual Result<int64_t> ReadConsistent(const std::function<Status(Querier&)>& fn) = 0;
  virtual Result<int64_t> DataVersion() = 0;
  // The descriptor that becomes readable when another process commits
  // (PostgreSQL's listening connection), or -1 when the engine has none.
  virtual int ChangeDescriptor() const { return -1; }
  // Whether another process has committed something DataVersion has not
  // reported yet, as far as can be told without waiting; false when the
  // engine cannot tell this way.
  virtual bool ChangePending() { return false; }

  const Options opts;
};

// Stops the process with a message: a programming error that would
// otherwise wait forever or read beside its own uncommitted writes.
[[noreturn]] void Misuse(const char* what);

}  // namespace dovrane::db
