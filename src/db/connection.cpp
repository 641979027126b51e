/*
 * Wraps one SQLite handle as a Session. Open creates the handle through the counting VFS and sets
 * its busy timeout. prepare compiles each statement text once and keeps it for the connection's
 * life. Run binds a vector of Values to the cached statement, steps it while handing each row to
 * the callback, and then resets it. error turns the handle's last failure into an Error tagged
 * kLocked or kConstraint, using the time the statement started to explain a lock wait.
 */
#include "db/connection.h"

#include <fmt/format.h>

#include <thread>

#include "db/busy_vfs.h"

namespace dovrane::db {

// Errors are tagged with these through With, so callers can test a failure's kind with Is instead
// of matching SQLite's text.
const Sentinel kConstraint{"database constraint"};
const Sentinel kLocked{"database locked"};
const Sentinel kUnavailable{"database unavailable"};

namespace {

// A row of a stepped statement.
class SQLiteRow final : public Row {
 public:
  explicit SQLiteRow(sqlite3_stmt* st) : st_(st) {}
  std::string Text(int col) const override {
    // The text is fetched before the byte count so that the count is of the text form. A NULL
    // column gives a null pointer and reads as an empty string.
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) const override { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* st_;
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int flags,
                                                     std::chrono::milliseconds busyTimeout) {
  sqlite3* h = nullptr;
  // On failure SQLite may still return a handle that carries the message and must be closed; a
  // null handle means allocation failed.
  if (sqlite3_open_v2(path.c_str(), &h, flags, BusyVFS()) != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close_v2(h);
    return Failf("{}", msg);
  }
  sqlite3_busy_timeout(h, static_cast<int>(busyTimeout.count()));
  return std::unique_ptr<Connection>(
      new Connection(h, (flags & SQLITE_OPEN_READONLY) != 0, busyTimeout));
}

Connection::~Connection() {
  // The cached statements are finalized first, because sqlite3_close_v2 would otherwise keep the
  // handle alive until they were.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(h_);
}

Error Connection::error(std::string_view what, SteadyTime started) const {
  // This is the extended code, so it is masked to its primary code below: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  int code = sqlite3_extended_errcode(h_);
  std::string text =
      fmt::format("{}{}{} ({})", what, what.empty() ? "" : ": ", sqlite3_errmsg(h_), code);
  if ((code & 0xFF) == SQLITE_BUSY) {
    // SQLite's text alone tells an operator neither who is in the way nor
    // whether it was waited for. Within this process the write connection
    // is taken in turn, so the holder is another process (or connection).
    // SQLite gives up at once where waiting could deadlock.
    const char* lock = readOnly_ ? "an exclusive" : "the write";
    auto waited = std::chrono::steady_clock::now() - started;
    // The threshold is 90% of the timeout in integer milliseconds. With the 10000 ms default, a
    // failure after 9000 ms or more counts as having waited it out; an earlier one means SQLite
    // gave up without waiting.
    std::string why =
        waited >= busyTimeout_ * 9 / 10
            ? fmt::format("another process has held {} lock on the database for longer than "
                          "the {} busy timeout",
                          lock, FormatDuration(busyTimeout_))
            : fmt::format("another process holds {} lock on the database", lock);
    return Error(fmt::format("{}: {}", text, why)).With(kLocked);
  }
  Error e(std::move(text));
  if ((code & 0xFF) == SQLITE_CONSTRAINT) e = e.With(kConstraint);
  return e;
}

Result<sqlite3_stmt*> Connection::prepare(std::string_view sql, SteadyTime started) {
  // The transparent hash and equal_to<> let a string_view find the entry, so a hit allocates no
  // string.
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Clearing the bindings keeps a previous run's parameters from leaking into one that binds
    // fewer args.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK)
    return Fail(error("", started));
  cache_.emplace(std::string(sql), st);
  return st;
}

namespace {

int bind(sqlite3_stmt* st, int i, const Value& v) {
  struct Binder {
    sqlite3_stmt* st;
    int i;
    int operator()(std::nullptr_t) { return sqlite3_bind_null(st, i); }
    int operator()(int64_t x) { return sqlite3_bind_int64(st, i, x); }
    int operator()(const std::string& s) {
      return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& b) {
      return sqlite3_bind_blob64(st, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
    }
    int operator()(const Time& t) {
      std::string s = FormatDBTime(t);
      return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  return std::visit(Binder{st, i}, v);
}

}  // namespace

Status Connection::Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  SteadyTime started = std::chrono::steady_clock::now();
  DOVRANE_ASSIGN(sqlite3_stmt * st, prepare(sql, started));
  for (size_t i = 0; i < args.size(); ++i) {
    if (bind(st, static_cast<int>(i + 1), args[i]) != SQLITE_OK) {
      Error e = error("bind", started);
      // The error is built before the reset, so its message is the bind's.
      sqlite3_reset(st);
      return Fail(e);
    }
  }
  Status result = Ok();
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      result = Fail(error("", started));
      break;
    }
    // Exec passes no callback, but the statement is still stepped to its end so that its write
    // completes.
    if (fn) {
      Status s = fn(SQLiteRow(st));
      if (!s) {
        result = s;
        break;
      }
    }
  }
  // Ends the statement's read transaction: a reader kept open here would
  // pin its snapshot and miss later commits.
  sqlite3_reset(st);
  return result;
}

Status Connection::ExecScript(std::string_view sql) {
  SteadyTime started = std::chrono::steady_clock::now();
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = error("", started);
    sqlite3_free(msg);
    return Fail(e);
  }
  return Ok();
}

Status Connection::EnableWAL() {
  SteadyTime started = std::chrono::steady_clock::now();
  while (true) {
    // This retries every 5 ms, so a 10 s timeout allows about 2000 attempts. Any failure other
    // than busy returns at once.
    int rc = sqlite3_exec(h_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return Ok();
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() - started >= busyTimeout_)
      return Fail(error("", started));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Both report the handle's latest statement, so read them before running another on this
// connection.
int64_t Connection::LastInsertId() { return sqlite3_last_insert_rowid(h_); }
int64_t Connection::Changes() { return sqlite3_changes64(h_); }

}  // namespace dovrane::db
