// The PostgreSQL engine: a pool of libpq connections shared by reads and
// transactions, SERIALIZABLE transactions retried on serialization
// failures, and LISTEN/NOTIFY so that every process learns of the others'
// commits (see db.h).
#include <fmt/format.h>
#include <libpq-fe.h>

#include <poll.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "db/backend.h"
#include "db/migrate.h"
#include "util/mutex.h"

namespace dovrane::db {

namespace {

// The channel every commit notifies and every process listens on.
constexpr std::string_view kChannel = "dovrane_catalogue";
// Times a transaction is run when the engine keeps refusing it as one that
// conflicts with another; then the caller gets kUnavailable.
constexpr int kTxAttempts = 12;
// How often the listening connection is asked whether it is still there.
constexpr auto kListenerCheck = std::chrono::seconds(2);

// A serialization failure or deadlock: the transaction may run again.
const Sentinel kSerialization{"serialization failure"};

constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kBoolOid = 16;

// "?" placeholders become "$1", "$2", ... outside quoted text and comments.
std::string numberPlaceholders(std::string_view sql, int& count) {
  std::string out;
  out.reserve(sql.size() + 8);
  count = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++count);
    } else {
      out += c;
    }
  }
  return out;
}

bool lostConnection(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

// libpq's messages end with a line feed and may run over several lines;
// the first line is the one a person reads.
std::string firstLine(const char* msg) {
  std::string s = msg ? msg : "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s.empty() ? "unknown error" : s;
}

class PgRow final : public Row {
 public:
  PgRow(const PGresult* r, int row) : r_(r), row_(row) {}
  std::string Text(int col) const override {
    if (PQgetisnull(r_, row_, col)) return {};
    const char* v = PQgetvalue(r_, row_, col);
    int n = PQgetlength(r_, row_, col);
    if (PQftype(r_, col) != kByteaOid) return std::string(v, static_cast<size_t>(n));
    size_t len = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
    if (!raw) return {};
    std::string out(reinterpret_cast<const char*>(raw), len);
    PQfreemem(raw);
    return out;
  }
  int64_t Int(int col) const override {
    if (PQgetisnull(r_, row_, col)) return 0;
    const char* v = PQgetvalue(r_, row_, col);
    int n = PQgetlength(r_, row_, col);
    if (PQftype(r_, col) == kBoolOid) return n > 0 && v[0] == 't' ? 1 : 0;
    int64_t out = 0;
    std::from_chars(v, v + n, out);
    return out;
  }
  bool IsNull(int col) const override { return PQgetisnull(r_, row_, col) != 0; }

 private:
  const PGresult* r_;
  int row_;
};

struct ResultHandle {
  PGresult* r = nullptr;
  explicit ResultHandle(PGresult* res) : r(res) {}
  ~ResultHandle() { PQclear(r); }
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
};

class PgConnection final : public Session {
 public:
  explicit PgConnection(PGconn* h) : h_(h), pid_(PQbackendPID(h)) {}
  ~PgConnection() override { PQfinish(h_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) override {
    DOVRANE_ASSIGN(const std::string* name, prepare(sql, args));
    std::vector<std::string> text(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      if (std::holds_alternative<std::nullptr_t>(v)) {
        values[i] = nullptr;
        continue;
      }
      if (const auto* b = std::get_if<Blob>(&v)) {
        values[i] = b->bytes.data();
        lengths[i] = static_cast<int>(b->bytes.size());
        formats[i] = 1;
        continue;
      }
      if (const auto* n = std::get_if<int64_t>(&v)) text[i] = std::to_string(*n);
      else if (const auto* s = std::get_if<std::string>(&v)) text[i] = *s;
      else text[i] = FormatDBTime(std::get<Time>(v));
      values[i] = text[i].c_str();
      lengths[i] = static_cast<int>(text[i].size());
    }
    ResultHandle res(PQexecPrepared(h_, name->c_str(), static_cast<int>(args.size()), values.data(),
                                    lengths.data(), formats.data(), 0));
    DOVRANE_TRY(check(res.r));
    ++answered_;
    const char* tuples = PQcmdTuples(res.r);
    changes_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    if (fn) {
      int rows = PQntuples(res.r);
      for (int i = 0; i < rows; ++i) DOVRANE_TRY(fn(PgRow(res.r, i)));
    }
    return Ok();
  }

  Status ExecScript(std::string_view sql) override {
    ResultHandle res(PQexec(h_, std::string(sql).c_str()));
    DOVRANE_TRY(check(res.r));
    ++answered_;
    return Ok();
  }

  int64_t LastInsertId() override {
    int64_t id = 0;
    (void)Run("SELECT lastval()", {}, [&](const Row& r) -> Status {
      id = r.Int(0);
      return Ok();
    });
    return id;
  }
  int64_t Changes() override { return changes_; }

  // Plain statements of the engine's own (BEGIN, COMMIT, LISTEN).
  Status Plain(std::string_view sql) { return ExecScript(sql); }

  bool Broken() const { return lost_ || PQstatus(h_) != CONNECTION_OK; }
  // Whether a statement since the last Reset failed as a serialization
  // failure: the transaction must run again whatever fn made of the error.
  bool MustRetry() const { return mustRetry_; }
  void Reset() { mustRetry_ = false; }
  // Statements answered since the connection left the pool.
  int64_t Answered() const { return answered_; }
  void Taken() { answered_ = 0; }
  int Pid() const { return pid_; }
  PGconn* Handle() { return h_; }

 private:
  Result<const std::string*> prepare(std::string_view sql, const std::vector<Value>& args) {
    auto it = prepared_.find(sql);
    if (it != prepared_.end()) return &it->second;
    int count = 0;
    std::string text = numberPlaceholders(sql, count);
    std::vector<Oid> types(static_cast<size_t>(count), 0);
    for (size_t i = 0; i < types.size() && i < args.size(); ++i) {
      if (std::holds_alternative<int64_t>(args[i])) types[i] = kInt8Oid;
      if (std::holds_alternative<Blob>(args[i])) types[i] = kByteaOid;
    }
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    ResultHandle res(PQprepare(h_, name.c_str(), text.c_str(), count, types.data()));
    DOVRANE_TRY(check(res.r));
    auto [pos, _] = prepared_.emplace(std::string(sql), std::move(name));
    return &pos->second;
  }

  Status check(const PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    if (r && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY))
      return Ok();
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    if (!r || code.empty() || lostConnection(code) || PQstatus(h_) != CONNECTION_OK) {
      lost_ = true;
      std::string why = firstLine(r ? PQresultErrorMessage(r) : PQerrorMessage(h_));
      if (why == "unknown error") why = firstLine(PQerrorMessage(h_));
      return Fail(Error(fmt::format("lost the connection to PostgreSQL: {}", why)).With(kUnavailable));
    }
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    Error e(fmt::format("{} (SQLSTATE {})", primary ? primary : firstLine(PQresultErrorMessage(r)), code));
    if (code == "40001" || code == "40P01") {
      mustRetry_ = true;
      return Fail(e.With(kSerialization));
    }
    if (code.starts_with("23")) return Fail(e.With(kConstraint));
    return Fail(e);
  }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  PGconn* h_;
  int pid_;
  int64_t changes_ = 0;
  bool lost_ = false;
  bool mustRetry_ = false;
  int64_t answered_ = 0;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
};

// Opens one connection. Settings of our own come before the caller's text,
// which overrides them.
Result<std::unique_ptr<PgConnection>> connect(const std::string& url, const std::string& shown) {
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "dovrane", url.c_str(), nullptr};
  PGconn* h = PQconnectdbParams(keys, values, 1);
  if (!h) return Fail(Error(fmt::format("connect to {}: out of memory", shown)).With(kUnavailable));
  if (PQstatus(h) != CONNECTION_OK) {
    std::string why = firstLine(PQerrorMessage(h));
    PQfinish(h);
    return Fail(Error(fmt::format("connect to {}: {}", shown, why)).With(kUnavailable));
  }
  auto c = std::make_unique<PgConnection>(h);
  // Notices (such as "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(h, [](void*, const char*) {}, nullptr);
  return c;
}

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::string url, Options o)
      : Backend(std::move(o)), url_(std::move(url)), shown_(RedactURL(url_)) {}

  ~PostgresBackend() override NO_THREAD_SAFETY_ANALYSIS {
    idle_.clear();
    listener_.reset();
  }

  Engine Kind() const override { return Engine::kPostgres; }

  Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override {
    if (writes) return Tx([&](Conn& c) { return c.Exec(sql, args); });
    checkOutside();
    return withConnection([&](PgConnection& c) {
      Reading mark(this);
      return c.Run(sql, args, fn);
    });
  }

  Status Tx(const std::function<Status(Conn&)>& fn) override {
    checkOutside();
    for (int attempt = 1;; ++attempt) {
      bool retry = false;
      Status s = withConnection([&](PgConnection& c) -> Status {
        c.Reset();
        DOVRANE_TRY(c.Plain("BEGIN ISOLATION LEVEL SERIALIZABLE"));
        Status body = [&] {
          InTx mark(this);
          Conn tx(c, opts);
          return fn(tx);
        }();
        if (body && !c.MustRetry()) body = c.Plain(fmt::format("NOTIFY {}", kChannel));
        if (body && !c.MustRetry()) {
          Status commit = c.Plain("COMMIT");
          if (commit || c.Broken()) return commit;
        } else if (c.Broken()) {
          return body;
        }
        (void)c.Plain("ROLLBACK");
        if (c.MustRetry()) {
          retry = true;
          return Ok();
        }
        return body;
      });
      if (!retry) return s;
      if (attempt == kTxAttempts)
        return Fail(Error(fmt::format("the database refused the transaction {} times as conflicting "
                                      "with others at the same time; try again",
                                      kTxAttempts))
                        .With(kUnavailable));
      backoff(attempt);
    }
  }

  Result<int64_t> ReadConsistent(const std::function<Status(Querier&)>& fn) override {
    MutexLock turn(consistentMu_);
    DOVRANE_ASSIGN(int64_t version, DataVersion());
    Status s = withConnection([&](PgConnection& c) -> Status {
      DOVRANE_TRY(c.Plain("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
      Conn q(c, opts);
      Status body = fn(q);
      if (c.Broken()) return body;
      Status end = c.Plain(body ? "COMMIT" : "ROLLBACK");
      if (!body) return body;
      if (!end) return Fail(end.error().Wrap("end read transaction"));
      return Ok();
    });
    if (!s) return Fail(s.error());
    return version;
  }

  Result<int64_t> DataVersion() override {
    MutexLock lock(listenMu_);
    if (!listener_ || listener_->Broken()) {
      dropListener();
      DOVRANE_ASSIGN(listener_, connect(url_, shown_));
      DOVRANE_TRY(listener_->Plain(fmt::format("LISTEN {}", kChannel)));
      listenFd_.store(PQsocket(listener_->Handle()), std::memory_order_release);
      listenerChecked_ = std::chrono::steady_clock::now();
      // Commits may have gone unheard while there was no listener.
      heard_.fetch_add(1, std::memory_order_release);
    }
    // A connection whose server went away without a word (a fail-over to
    // another host) reads as quiet, not as closed: ask it something now and
    // then, so that a dead listener is replaced rather than trusted.
    auto now = std::chrono::steady_clock::now();
    if (now - listenerChecked_ >= kListenerCheck) {
      listenerChecked_ = now;
      if (Status alive = listener_->Plain("SELECT 1"); !alive) {
        dropListener();
        heard_.fetch_add(1, std::memory_order_release);
        return Fail(alive.error().Wrap(fmt::format("listen for changes on {}", shown_)));
      }
    }
    if (Status read = readNotifications(); !read) return Fail(read.error());
    reported_.store(foreign_.load(std::memory_order_acquire), std::memory_order_release);
    return heard_.load(std::memory_order_acquire);
  }

  // Another process's commit that DataVersion has not reported yet: one
  // poll(2) of the listening socket, and only when it has something to
  // read (such as this process's own notifications), a read of it.
  bool ChangePending() override {
    if (foreign_.load(std::memory_order_acquire) != reported_.load(std::memory_order_acquire))
      return true;
    int fd = listenFd_.load(std::memory_order_acquire);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // The keeper may be holding the listener (reading it, or checking it);
    // whoever cannot tell reads from the database meanwhile.
    if (!listenMu_.try_lock()) return true;
    if (listener_ && !listener_->Broken()) (void)readNotifications();
    listenMu_.unlock();
    return foreign_.load(std::memory_order_acquire) != reported_.load(std::memory_order_acquire);
  }

  int ChangeDescriptor() const override { return listenFd_.load(std::memory_order_acquire); }

  // Checks that the database answers (one connection of the pool).
  Status Ping() {
    return withConnection([](PgConnection& c) { return c.Plain("SELECT 1"); });
  }

 private:
  // Runs fn on a connection of the pool. A pooled connection that the
  // server closed meanwhile (a restart, a fail-over) fails on its first
  // statement; fn then runs once more on a fresh connection. A connection
  // lost after a statement was answered is not run again: what it did may
  // have taken effect (a COMMIT whose answer never came).
  Status withConnection(const std::function<Status(PgConnection&)>& fn) {
    for (int round = 0;; ++round) {
      bool reused = false;
      DOVRANE_ASSIGN(auto c, take(reused));
      c->Taken();
      Status s = fn(*c);
      bool retry = !s && c->Broken() && reused && round == 0 && c->Answered() == 0;
      giveBack(std::move(c));
      if (!retry) return s;
      // The others waiting in the pool most likely lost the same server.
      dropIdle();
    }
  }

  Result<std::unique_ptr<PgConnection>> take(bool& reused) {
    {
      MutexLock lock(poolMu_);
      int size = std::max(1, opts.readers);
      while (idle_.empty() && opened_ >= size) {
        ++waiting_;
        poolFree_.wait(lock);
        --waiting_;
      }
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
        return c;
      }
      ++opened_;
    }
    auto c = connect(url_, shown_);
    if (!c) {
      release(nullptr);
      return Fail(c.error());
    }
    {
      MutexLock lock(poolMu_);
      pids_.insert((*c)->Pid());
    }
    return c;
  }

  void giveBack(std::unique_ptr<PgConnection> c) {
    if (c->Broken()) {
      release(c.get());
      return;
    }
    bool wake;
    {
      MutexLock lock(poolMu_);
      idle_.push_back(std::move(c));
      wake = waiting_ > 0;
    }
    if (wake) poolFree_.notify_one();
  }

  void dropIdle() {
    std::vector<std::unique_ptr<PgConnection>> dropped;
    {
      MutexLock lock(poolMu_);
      dropped.swap(idle_);
      opened_ -= static_cast<int>(dropped.size());
      for (const auto& c : dropped) pids_.erase(c->Pid());
    }
    poolFree_.notify_all();
  }

  // A connection leaves the pool for good (c: null when it never opened).
  void release(PgConnection* c) {
    bool wake;
    {
      MutexLock lock(poolMu_);
      --opened_;
      if (c) pids_.erase(c->Pid());
      wake = waiting_ > 0;
    }
    if (wake) poolFree_.notify_one();
  }

  bool ownPid(int pid) {
    MutexLock lock(poolMu_);
    return pids_.count(pid) > 0;
  }

  // Reads what the listener has received: other processes' notifications
  // count in heard_. A listener that fails to read is dropped (and counts
  // as a change: notifications may be lost with it).
  Status readNotifications() REQUIRES(listenMu_) {
    PGconn* h = listener_->Handle();
    if (!PQconsumeInput(h)) {
      std::string why = firstLine(PQerrorMessage(h));
      dropListener();
      heard_.fetch_add(1, std::memory_order_release);
      return Fail(Error(fmt::format("listen for changes on {}: {}", shown_, why)).With(kUnavailable));
    }
    while (PGnotify* n = PQnotifies(h)) {
      if (!ownPid(n->be_pid)) {
        heard_.fetch_add(1, std::memory_order_release);
        foreign_.fetch_add(1, std::memory_order_release);
      }
      PQfreemem(n);
    }
    return Ok();
  }

  void dropListener() REQUIRES(listenMu_) {
    listenFd_.store(-1, std::memory_order_release);
    listener_.reset();
  }

  static void backoff(int attempt) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    int cap = std::min(200, 5 << std::min(attempt, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % static_cast<unsigned>(cap)));
  }

  // The same misuse that would make the SQLite engine wait on itself stops
  // this one too: both engines must accept the same programs.
  struct InTx {
    explicit InTx(const PostgresBackend* b) : outer(inTx) { inTx = b; }
    ~InTx() { inTx = outer; }
    const PostgresBackend* outer;
  };
  struct Reading {
    explicit Reading(const PostgresBackend* b) : outer(reading) { reading = b; }
    ~Reading() { reading = outer; }
    const PostgresBackend* outer;
  };
  void checkOutside() const {
    if (inTx == this)
      Misuse("the database was used directly inside one of its own transactions; use the "
             "transaction's Conn");
    if (reading == this)
      Misuse("the database was queried from inside one of its own row callbacks; collect the "
             "rows first");
  }
  static thread_local const PostgresBackend* inTx;
  static thread_local const PostgresBackend* reading;

  const std::string url_;
  const std::string shown_;

  Mutex poolMu_;
  std::condition_variable_any poolFree_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(poolMu_);
  std::unordered_set<int> pids_ GUARDED_BY(poolMu_);
  int opened_ GUARDED_BY(poolMu_) = 0;
  int waiting_ GUARDED_BY(poolMu_) = 0;

  Mutex listenMu_;
  std::unique_ptr<PgConnection> listener_ GUARDED_BY(listenMu_);
  // Written under listenMu_: the data version (other processes' commits
  // heard, and each listener lost or made anew, after which commits may
  // have gone unheard); the notifications of other processes read; and how
  // many of those DataVersion last reported. Only a notification read and
  // not yet reported makes a change pending: a listener lost while the
  // database is down must not send every read to the database.
  std::atomic<int64_t> heard_{0};
  std::atomic<int64_t> foreign_{0};
  std::atomic<int64_t> reported_{0};
  // listener_'s socket, for ChangeDescriptor; -1 while there is none.
  std::atomic<int> listenFd_{-1};
  std::chrono::steady_clock::time_point listenerChecked_ GUARDED_BY(listenMu_);

  Mutex consistentMu_;
};

thread_local const PostgresBackend* PostgresBackend::inTx = nullptr;
thread_local const PostgresBackend* PostgresBackend::reading = nullptr;

}  // namespace

Result<std::shared_ptr<DB>> OpenPostgres(const std::string& url, const Options& opts) {
  auto backend = std::make_unique<PostgresBackend>(url, opts);
  if (Status ping = backend->Ping(); !ping) return Fail(ping.error());
  auto db = std::make_shared<DB>(std::move(backend));
  Status m = Migrate(*db);
  if (!m) return Fail(m.error().Wrap("migrate"));
  return db;
}

}  // namespace dovrane::db
