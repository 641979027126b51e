// The SQLite engine: one write connection behind a mutex and a pool of
// read-only connections (see db.h).
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "db/backend.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "util/fs.h"
#include "util/mutex.h"

namespace dovrane::db {

namespace {

// The write connection behind its mutex, and the readers behind theirs.
// Lock order: a thread may hold a reader while it takes the writer (a Tx
// started from a row callback), never the reverse.
class SQLiteBackend final : public Backend {
 public:
  SQLiteBackend(std::string path, Options o, std::unique_ptr<Connection> w)
      : Backend(std::move(o)), path(std::move(path)), write(std::move(w)) {}
  // No other thread can hold a database that is being destroyed.
  ~SQLiteBackend() override NO_THREAD_SAFETY_ANALYSIS {
    watch.reset();
    idle.clear();
    write.reset();
  }

  Engine Kind() const override { return Engine::kSQLite; }
  Status Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
             bool writes) override;
  Status Tx(const std::function<Status(Conn&)>& fn) override;
  Result<int64_t> ReadConsistent(const std::function<Status(Querier&)>& fn) override;
  Result<int64_t> DataVersion() override;
  // Runs fn on the watch connection (the writer for ":memory:").
  Result<int64_t> onWatch(const std::function<Result<int64_t>(Connection&)>& fn);

  std::string path;

  Mutex writeMu ACQUIRED_AFTER(readMu);
  std::atomic<std::thread::id> writer{};  // the thread holding writeMu
  std::unique_ptr<Connection> write PT_GUARDED_BY(writeMu);

  // The watch connection (ReadConsistent, DataVersion), opened on first
  // use; for ":memory:" the write connection stands in.
  Mutex watchMu ACQUIRED_BEFORE(writeMu);
  std::unique_ptr<Connection> watch GUARDED_BY(watchMu);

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
    explicit WriteLock(SQLiteBackend& db) ACQUIRE(db.writeMu) : db_(db) {
      db_.checkNotWriting();
      db_.writeMu.lock();
      db_.writer.store(std::this_thread::get_id());
    }
    ~WriteLock() RELEASE() {
      db_.writer.store(std::thread::id());
      db_.writeMu.unlock();
    }

   private:
    SQLiteBackend& db_;
  };

  void checkNotWriting() const {
    if (writer.load() == std::this_thread::get_id())
      Misuse(
          "the database was used directly inside one of its own transactions; use the "
          "transaction's Conn");
  }

  // A reader for one statement; back to the pool when it goes.
  class ReadLease {
   public:
    ReadLease(SQLiteBackend& db, std::unique_ptr<Connection> c) : db_(db), c_(std::move(c)) {
      outer_ = reading;
      reading = &db_;
    }
    ~ReadLease() {
      reading = outer_;
      db_.giveBack(std::move(c_));
    }
    Connection& operator*() { return *c_; }

   private:
    SQLiteBackend& db_;
    std::unique_ptr<Connection> c_;
    const SQLiteBackend* outer_;
  };

  // The database whose reader this thread holds: a second read from inside
  // a row callback could wait forever for a pool that callers like it have
  // emptied.
  static thread_local const SQLiteBackend* reading;

  Result<std::unique_ptr<Connection>> takeReader() {
    if (reading == this)
      Misuse("the database was queried from inside one of its own row callbacks; collect the "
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

thread_local const SQLiteBackend* SQLiteBackend::reading = nullptr;

Status SQLiteBackend::Run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
                          bool writes) {
  if (writes || opts.readers <= 0) {
    WriteLock lock(*this);
    return write->Run(sql, args, fn);
  }
  checkNotWriting();
  DOVRANE_ASSIGN(auto c, takeReader());
  ReadLease reader(*this, std::move(c));
  return (*reader).Run(sql, args, fn);
}

Status SQLiteBackend::Tx(const std::function<Status(Conn&)>& fn) {
  WriteLock lock(*this);
  Connection& w = *write;
  if (Status b = w.Run("BEGIN IMMEDIATE", {}, nullptr); !b)
    return Fail(b.error().Wrap("begin transaction"));
  Conn tx(w, opts);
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

Result<int64_t> readDataVersion(Connection& c) {
  int64_t v = 0;
  DOVRANE_TRY(c.Run("PRAGMA data_version", {}, [&](const Row& r) -> Status {
    v = r.Int(0);
    return Ok();
  }));
  return v;
}

Result<int64_t> SQLiteBackend::onWatch(const std::function<Result<int64_t>(Connection&)>& fn) {
  checkNotWriting();
  if (opts.readers <= 0) {
    WriteLock lock(*this);
    return fn(*write);
  }
  MutexLock lock(watchMu);
  if (!watch) {
    DOVRANE_ASSIGN(watch, openReader());
  }
  return fn(*watch);
}

Result<int64_t> SQLiteBackend::DataVersion() { return onWatch(readDataVersion); }

Result<int64_t> SQLiteBackend::ReadConsistent(const std::function<Status(Querier&)>& fn) {
  return onWatch([&](Connection& c) -> Result<int64_t> {
    DOVRANE_ASSIGN(int64_t version, readDataVersion(c));
    DOVRANE_TRY(c.Run("BEGIN", {}, nullptr));
    Conn q(c, opts);
    Status s = fn(q);
    Status end = c.Run(s ? "COMMIT" : "ROLLBACK", {}, nullptr);
    if (!s) return Fail(s.error());
    if (!end) return Fail(end.error().Wrap("end read transaction"));
    return version;
  });
}

}  // namespace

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
  Options o = opts;
  if (memory) o.readers = 0;
  Status wal = (*write)->EnableWAL();
  if (!wal) return Fail(wal.error().Wrap(fmt::format("open {}", path)));
  auto db = std::make_shared<DB>(std::make_unique<SQLiteBackend>(path, o, std::move(*write)));
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    Status s = db->Exec(pragma);
    if (!s) return Fail(s.error().Wrap(fmt::format("open {}", path)));
  }
  Status m = Migrate(*db);
  if (!m) return Fail(m.error().Wrap("migrate"));
  return db;
}

}  // namespace dovrane::db
