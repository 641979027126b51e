// One SQLite connection with its prepared statements, as the database's
// writer and readers use it. Internal to src/db: the only place outside
// SQLite's own header that knows its handle.
//
// Not thread-safe: one thread at a time (the DB hands a connection to one
// caller under its lock or through its reader pool).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/backend.h"

namespace dovrane::db {

class Connection final : public Session {
 public:
  // Opens path with the given SQLITE_OPEN_* flags and busy timeout. The
  // error is SQLite's text alone; the caller adds the path.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, int flags,
                                                  std::chrono::milliseconds busyTimeout);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds args, steps to the end (or until fn fails) and resets the
  // statement, so that no read transaction stays open after it.
  Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) override;
  // A script of several statements without parameters.
  Status ExecScript(std::string_view sql) override;
  // Puts the file in WAL mode. Switching a fresh file's journal needs it
  // alone, and SQLite refuses at once rather than wait while another
  // process opens it too, so this retries up to the busy timeout.
  Status EnableWAL();
  int64_t LastInsertId() override;
  int64_t Changes() override;

 private:
  Connection(sqlite3* h, bool readOnly, std::chrono::milliseconds busyTimeout)
      : h_(h), readOnly_(readOnly), busyTimeout_(busyTimeout) {}
  using SteadyTime = std::chrono::steady_clock::time_point;
  Result<sqlite3_stmt*> prepare(std::string_view sql, SteadyTime started);
  // The connection's last failure as an error with its kinds; what, when
  // not empty, says what was being done, and started when it began.
  Error error(std::string_view what, SteadyTime started) const;

  // Prepared statements by their text, looked up without copying the text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* h_;
  bool readOnly_;
  std::chrono::milliseconds busyTimeout_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

}  // namespace dovrane::db
