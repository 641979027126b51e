#include "db/db.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/connection.h"
#include "db/migrate.h"
#include "util/fs.h"
#include "util/mutex.h"

namespace dovrane::db {

Value Opt(const OptTime& t) { return t ? Value(*t) : Value(nullptr); }
Value Opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

namespace {
// Stops a query after its first row (not an error to the caller).
const Sentinel kStop{"stop"};

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace

Status Querier::Exec(std::string_view sql, const std::vector<Value>& args) {
  return run(sql, args, nullptr, true);
}

Status Querier::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  return run(sql, args, fn, false);
}

Result<bool> Querier::QueryRow(std::string_view sql, const std::vector<Value>& args,
                               const RowFn& fn) {
  bool found = false;
  Status s = Query(sql, args, [&](const Row& r) -> Status {
    found = true;
    DOVRANE_TRY(fn(r));
    return Fail(kStop);
  });
  if (!s && !s.error().Is(kStop)) return Fail(s.error());
  return found;
}

Status Conn::run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn, bool) {
  if (opts_.trace) opts_.trace(sql, args);
  return c_.Run(sql, args, fn);
}

Status Conn::ExecScript(std::string_view sql) { return c_.ExecScript(sql); }
int64_t Conn::LastInsertId() const { return c_.LastInsertId(); }
int64_t Conn::Changes() const { return c_.Changes(); }

// The write connection behind its mutex, and the readers behind theirs.
// Lock order: a thread may hold a reader while it takes the writer (a Tx
// started from a row callback), never the reverse.
struct DB::Impl {
  std::string path;
  Options opts;

  Mutex writeMu ACQUIRED_AFTER(readMu);
  std::atomic<std::thread::id> writer{};  // the thread holding writeMu
  std::unique_ptr<Connection> write PT_GUARDED_BY(writeMu);

  // The watch connection (ReadConsistent, DataVersion), opened on first
  // use; for ":memory:" the write connection stands in.
  Mutex watchMu ACQUIRED_BEFORE(writeMu);
  std::unique_ptr<Connection> watch GUARDED_BY(watchMu);
  std::function<void()> onCommit;  // set once before sharing

  Mutex readMu;
  std::condition_variable_any readerFree;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(readMu);
  int opened GUARDED_BY(readMu) = 0;
  int waiting GUARDED_BY(readMu) = 0;  // callers waiting for a reader

  // Takes the write connection. Using the DB (rather than the transaction's
  // Conn) from inside Tx would wait on itself forever, or read around the
  // transaction's own writes; that is a programming error and stops the
  // process with a message instead.
  class SCOPED_CAPABILITY WriteLock {
   public:
    explicit WriteLock(Impl& db) ACQUIRE(db.writeMu) : db_(db) {
      db_.checkNotWriting();
      db_.writeMu.lock();
      db_.writer.store(std::this_thread::get_id());
    }
    ~WriteLock() RELEASE() {
      db_.writer.store(std::thread::id());
      db_.writeMu.unlock();
    }

   private:
    Impl& db_;
  };

  void checkNotWriting() const {
    if (writer.load() == std::this_thread::get_id())
      misuse(
          "the database was used directly inside one of its own transactions; use the "
          "transaction's Conn");
  }

  // A reader for one statement; back to the pool when it goes.
  class ReadLease {
   public:
    ReadLease(Impl& db, std::unique_ptr<Connection> c) : db_(db), c_(std::move(c)) {
      outer_ = reading;
      reading = &db_;
    }
    ~ReadLease() {
      reading = outer_;
      db_.giveBack(std::move(c_));
    }
    Connection& operator*() { return *c_; }

   private:
    Impl& db_;
    std::unique_ptr<Connection> c_;
    const Impl* outer_;
  };

  // The database whose reader this thread holds: a second read from inside
  // a row callback could wait forever for a pool that callers like it have
  // emptied.
  static thread_local const Impl* reading;

  Result<std::unique_ptr<Connection>> takeReader() {
    if (reading == this)
      misuse("the database was queried from inside one of its own row callbacks; collect the "
             "rows first");
    {
      MutexLock lock(readMu);
      while (idle.empty() && opened >= opts.readers) {
        ++waiting;
        readerFree.wait(lock);
        --waiting;
      }
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      ++opened;
    }
    auto c = openReader();
    if (!c) {
      bool wake;
      {
        MutexLock lock(readMu);
        --opened;
        wake = waiting > 0;
      }
      if (wake) readerFree.notify_one();
    }
    return c;
  }

  // Wakes a waiter only when there is one: the notification takes the
  // condition's own lock, which every query would otherwise contend for.
  void giveBack(std::unique_ptr<Connection> c) {
    bool wake;
    {
      MutexLock lock(readMu);
      idle.push_back(std::move(c));
      wake = waiting > 0;
    }
    if (wake) readerFree.notify_one();
  }

  // Readers need only the settings that reads see; the journal mode is the
  // file's, set by the writer.
  Result<std::unique_ptr<Connection>> openReader() {
    auto c = Connection::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, opts.busyTimeout);
    if (!c) return Fail(c.error().Wrap(fmt::format("open reader {}", path)));
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
      Status s = (*c)->Run(pragma, {}, nullptr);
      if (!s) return Fail(s.error().Wrap(fmt::format("open reader {}", path)));
    }
    return c;
  }
};

thread_local const DB::Impl* DB::Impl::reading = nullptr;

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// No other thread can hold a database that is being destroyed.
DB::~DB() NO_THREAD_SAFETY_ANALYSIS {
  impl_->watch.reset();
  impl_->idle.clear();
  impl_->write.reset();
}

Status DB::run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
               bool writes) {
  if (impl_->opts.trace) impl_->opts.trace(sql, args);
  if (writes || impl_->opts.readers <= 0) {
    Status s = [&] {
      Impl::WriteLock lock(*impl_);
      return impl_->write->Run(sql, args, fn);
    }();
    if (s && writes && impl_->onCommit) impl_->onCommit();
    return s;
  }
  impl_->checkNotWriting();
  DOVRANE_ASSIGN(auto c, impl_->takeReader());
  Impl::ReadLease reader(*impl_, std::move(c));
  return (*reader).Run(sql, args, fn);
}

Status DB::Tx(const std::function<Status(Conn&)>& fn) {
  DOVRANE_TRY(txLocked(fn));
  if (impl_->onCommit) impl_->onCommit();
  return Ok();
}

Status DB::txLocked(const std::function<Status(Conn&)>& fn) {
  Impl::WriteLock lock(*impl_);
  Connection& w = *impl_->write;
  if (Status b = w.Run("BEGIN IMMEDIATE", {}, nullptr); !b)
    return Fail(b.error().Wrap("begin transaction"));
  Conn tx(w, impl_->opts);
  Status s = fn(tx);
  if (!s) {
    (void)w.Run("ROLLBACK", {}, nullptr);
    return s;
  }
  if (Status c = w.Run("COMMIT", {}, nullptr); !c) {
    (void)w.Run("ROLLBACK", {}, nullptr);
    return Fail(c.error().Wrap("commit"));
  }
  return Ok();
}

Result<int64_t> DB::SchemaVersion() { return ReadSchemaVersion(*this); }

Engine DB::Kind() const { return Engine::kSQLite; }

Result<std::shared_ptr<DB>> OpenPostgres(const std::string& url, const Options&) {
  return Failf("open {}: PostgreSQL is not available in this build", RedactURL(url));
}

void DB::OnCommit(std::function<void()> fn) { impl_->onCommit = std::move(fn); }

namespace {
Result<int64_t> readDataVersion(Connection& c) {
  int64_t v = 0;
  DOVRANE_TRY(c.Run("PRAGMA data_version", {}, [&](const Row& r) -> Status {
    v = r.Int(0);
    return Ok();
  }));
  return v;
}
}  // namespace

Result<int64_t> DB::onWatch(const std::function<Result<int64_t>(Connection&)>& fn) {
  impl_->checkNotWriting();
  if (impl_->opts.readers <= 0) {
    Impl::WriteLock lock(*impl_);
    return fn(*impl_->write);
  }
  MutexLock lock(impl_->watchMu);
  if (!impl_->watch) {
    DOVRANE_ASSIGN(impl_->watch, impl_->openReader());
  }
  return fn(*impl_->watch);
}

Result<int64_t> DB::DataVersion() { return onWatch(readDataVersion); }

Result<int64_t> DB::ReadConsistent(const std::function<Status(Querier&)>& fn) {
  return onWatch([&](Connection& c) -> Result<int64_t> {
    DOVRANE_ASSIGN(int64_t version, readDataVersion(c));
    DOVRANE_TRY(c.Run("BEGIN", {}, nullptr));
    Conn q(c, impl_->opts);
    Status s = fn(q);
    Status end = c.Run(s ? "COMMIT" : "ROLLBACK", {}, nullptr);
    if (!s) return Fail(s.error());
    if (!end) return Fail(end.error().Wrap("end read transaction"));
    return version;
  });
}

Result<std::shared_ptr<DB>> Open(const std::string& path, const Options& opts) {
  // Each reader of ":memory:" would be a database of its own.
  bool memory = path == ":memory:";
  if (!memory) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    DOVRANE_TRY(MkdirAll(parent, 0750));
  }
  auto write = Connection::Open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, opts.busyTimeout);
  if (!write) return Fail(write.error().Wrap(fmt::format("open {}", path)));

  auto impl = std::make_unique<DB::Impl>();
  impl->path = path;
  impl->opts = opts;
  if (memory) impl->opts.readers = 0;
  impl->write = std::move(*write);
  std::shared_ptr<DB> db(new DB(std::move(impl)));
  Status wal = [&] {
    DB::Impl::WriteLock lock(*db->impl_);
    return db->impl_->write->EnableWAL();
  }();
  if (!wal) return Fail(wal.error().Wrap(fmt::format("open {}", path)));
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    Status s = db->Exec(pragma);
    if (!s) return Fail(s.error().Wrap(fmt::format("open {}", path)));
  }
  Status m = Migrate(*db);
  if (!m) return Fail(m.error().Wrap("migrate"));
  return db;
}

}  // namespace dovrane::db
