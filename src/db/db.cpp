#include "db/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "util/fs.h"
#include "util/strings.h"

namespace dovrane::embedded {
const std::vector<std::pair<std::string_view, std::string_view>>& migrations();
}

namespace dovrane::db {

const Sentinel kConstraint{"database constraint"};

Value Opt(const OptTime& t) { return t ? Value(*t) : Value(nullptr); }
Value Opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

Time Row::TimeAt(int col) const {
  auto t = ParseDBTime(Text(col));
  return t ? *t : Time{};
}

OptTime Row::OptTimeAt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TimeAt(col);
}

Error Conn::error(std::string_view what) const {
  int code = sqlite3_extended_errcode(h_);
  Error e(fmt::format("{}{}{} ({})", what, what.empty() ? "" : ": ", sqlite3_errmsg(h_), code));
  if ((code & 0xFF) == SQLITE_CONSTRAINT) e = e.With(kConstraint);
  return e;
}

Result<sqlite3_stmt*> Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK)
    return Fail(error(""));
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

Status Conn::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  DOVRANE_ASSIGN(sqlite3_stmt * st, prepare(sql));
  for (size_t i = 0; i < args.size(); ++i) {
    if (bind(st, static_cast<int>(i + 1), args[i]) != SQLITE_OK) return Fail(error("bind"));
  }
  Status result = Ok();
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      result = Fail(error(""));
      break;
    }
    if (fn) {
      Status s = fn(Row(st));
      if (!s) {
        result = s;
        break;
      }
    }
  }
  sqlite3_reset(st);
  return result;
}

Status Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  return Query(sql, args, nullptr);
}

namespace {
// Stops a query after its first row (not an error to the caller).
const Sentinel kStop{"stop"};
}  // namespace

Result<bool> Conn::QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  bool found = false;
  Status s = Query(sql, args, [&](const Row& r) -> Status {
    found = true;
    DOVRANE_TRY(fn(r));
    return Fail(kStop);
  });
  if (!s && !s.error().Is(kStop)) return Fail(s.error());
  return found;
}

Status Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = error("");
    sqlite3_free(msg);
    return Fail(e);
  }
  return Ok();
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(h_); }
int64_t Conn::Changes() const { return sqlite3_changes64(h_); }

DB::~DB() {
  for (auto& [sql, st] : conn_.cache_) sqlite3_finalize(st);
  sqlite3_close_v2(h_);
}

DB::Lock::Lock(DB& db) : db_(db) {
  if (db_.owner_.load() == std::this_thread::get_id()) {
    std::fputs("fatal: the database was used directly inside one of its own transactions; "
               "use the transaction's Conn\n",
               stderr);
    std::abort();
  }
  db_.mu_.lock();
  db_.owner_.store(std::this_thread::get_id());
}

DB::Lock::~Lock() {
  db_.owner_.store(std::thread::id());
  db_.mu_.unlock();
}

Status DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  Lock lock(*this);
  return conn_.Exec(sql, args);
}

Status DB::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  Lock lock(*this);
  return conn_.Query(sql, args, fn);
}

Result<bool> DB::QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  Lock lock(*this);
  return conn_.QueryRow(sql, args, fn);
}

Status DB::Tx(const std::function<Status(Conn&)>& fn) {
  Lock lock(*this);
  DOVRANE_TRY(conn_.Exec("BEGIN IMMEDIATE"));
  Status s = fn(conn_);
  if (!s) {
    (void)conn_.Exec("ROLLBACK");
    return s;
  }
  Status c = conn_.Exec("COMMIT");
  if (!c) {
    (void)conn_.Exec("ROLLBACK");
    return c;
  }
  return Ok();
}

Result<int64_t> DB::SchemaVersion() {
  int64_t v = 0;
  DOVRANE_TRY(QueryRow(fmt::format("SELECT version_id FROM {} ORDER BY id DESC LIMIT 1",
                                   kMigrationsTable),
                       {}, [&](const Row& r) -> Status {
                         v = r.Int(0);
                         return Ok();
                       }));
  return v;
}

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
    if (digits == 0) continue;
    std::string_view body = text;
    size_t up = body.find("-- migrate:up");
    size_t down = body.find("-- migrate:down");
    if (up == std::string_view::npos) continue;
    up += std::string_view("-- migrate:up").size();
    std::string_view upSql = body.substr(up, down == std::string_view::npos ? body.npos : down - up);
    out.push_back({std::stoll(std::string(name.substr(0, digits))), std::string(name),
                   std::string(upSql)});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.number < b.number; });
  return out;
}

}  // namespace

static Status migrate(DB& db) {
  std::string table(kMigrationsTable);
  bool exists = false;
  DOVRANE_TRY(db.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {table}, [&](const Row&) -> Status {
                            exists = true;
                            return Ok();
                          }));
  if (!exists) {
    DOVRANE_TRY(db.Tx([&](Conn& c) -> Status {
      DOVRANE_TRY(c.ExecScript(fmt::format(
          "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
          "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))",
          table)));
      return c.Exec(fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (0, 1)", table));
    }));
  }
  DOVRANE_ASSIGN(int64_t current, db.SchemaVersion());
  for (const Migration& m : embeddedMigrations()) {
    if (m.number <= current) continue;
    Status s = db.Tx([&](Conn& c) -> Status {
      DOVRANE_TRY(c.ExecScript(m.up));
      return c.Exec(fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", table),
                    {m.number});
    });
    if (!s) return Fail(s.error().Wrap(m.name));
  }
  return Ok();
}

Result<std::shared_ptr<DB>> Open(const std::string& path) {
  if (path != ":memory:") {
    std::string parent = std::filesystem::path(path).parent_path().string();
    DOVRANE_TRY(MkdirAll(parent, 0750));
  }
  sqlite3* h = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &h, flags, nullptr) != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close_v2(h);
    return Failf("open {}: {}", path, msg);
  }
  std::shared_ptr<DB> db(new DB(h));
  sqlite3_busy_timeout(h, 10000);
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = NORMAL"}) {
    Status s = db->Exec(pragma);
    if (!s) return Fail(s.error().Wrap(fmt::format("open {}", path)));
  }
  Status m = migrate(*db);
  if (!m) return Fail(m.error().Wrap("migrate"));
  return db;
}

}  // namespace dovrane::db
