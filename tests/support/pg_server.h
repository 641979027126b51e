// The catalogue of a test on the engine the run asks for, and the
// throw-away PostgreSQL server behind it.
//
// DOVRANE_TEST_ENGINE=postgres runs a suite on PostgreSQL: the first test
// that opens a catalogue starts a server of this process (initdb into a
// temporary directory, Debian's binaries, 127.0.0.1 on a free port, run as
// `nobody` when the tests run as root), and every SQLite path a test names
// maps to a database of its own on that server, dropped when the test ends.
// Without the variable the catalogue is the SQLite file, as it always was.
//
// Threads: the free functions and PgServer's methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/db.h"
#include "util/error.h"

// libpq's connection; only pg_server.cpp sees its definition.
struct pg_conn;

namespace dovrane::testing {

// Whether this run keeps catalogues on PostgreSQL (DOVRANE_TEST_ENGINE=postgres).
bool OnPostgres();

// The connection URL of the catalogue a test keeps at path: a database of
// its own on the shared server, created on first use, so that two opens of
// one path share one database as two opens of one SQLite file do; ":memory:"
// is a new database at every call. The test fails when no server can be
// started, and the URL is then empty.
std::string CatalogueURL(const std::string& path);

// db::Open(path) on SQLite; db::OpenPostgres(CatalogueURL(path)) on PostgreSQL.
Result<std::shared_ptr<db::DB>> OpenCatalogue(const std::string& path, const db::Options& opts = {});

// The environment that points a dovrane process at the catalogue at path:
// DOVRANE_DATABASE_PATH on SQLite, DOVRANE_DATABASE_URL on PostgreSQL (the
// other one empty, which removes it from the child's environment).
std::map<std::string, std::string> CatalogueEnv(const std::string& path);

// One connection to a PostgreSQL database, as another process would hold
// (e.g. to keep a transaction open beside the code under test).
class PgSession {
 public:
  explicit PgSession(const std::string& url);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  // Runs statements (several, separated by ";"); the first column of the
  // last result's first row, or "".
  Result<std::string> Exec(const std::string& sql);

 private:
  pg_conn* conn_;
};

// A PostgreSQL server in a temporary directory of its own: fsync off, C
// locale, UTF-8, a superuser "postgres" reached through the unix socket
// without a password, and the role "dovrane" that logs in over TCP with a
// password, as a catalogue's role does. The server is stopped (fast
// shutdown) and its directory removed when the object dies, or, when the
// process dies first, by a small watchdog process it leaves behind.
class PgServer {
 public:
  // Runs initdb and starts the server.
  static Result<std::unique_ptr<PgServer>> Create();
  // The server that CatalogueURL uses, started on first use (and again when
  // a test left it stopped).
  static Result<PgServer*> Shared();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  int Port() const { return port_; }
  const std::string& Password() const { return password_; }
  // postgres://dovrane:<password>@127.0.0.1:<port>/<database>
  std::string URL(const std::string& database) const;

  // A new database owned by "dovrane"; and dropping one (its sessions are
  // ended first).
  Status CreateDatabase(const std::string& name);
  Status DropDatabase(const std::string& name);
  // Runs SQL as the superuser on database (e.g. to look at a catalogue
  // beside the code under test); the first column of the first row, or ""
  // when there is none.
  Result<std::string> Admin(const std::string& sql, const std::string& database = "postgres");

  // Stops the server, keeping its data: a fast shutdown ends every session
  // and writes a checkpoint; an immediate one is as a crash (the next start
  // recovers from the WAL).
  enum class Shutdown { kFast, kImmediate };
  Status Stop(Shutdown how = Shutdown::kFast);
  // Starts it again on the same port and data.
  Status Start();
  bool Running() const;
  // What the server wrote to its log.
  std::string Log() const;

 private:
  PgServer() = default;
  Status initdb();
  Status startLocked();
  Status stopLocked(Shutdown how);
  Result<std::string> adminLocked(const std::string& sql, const std::string& database);
  std::string socketConnInfo(const std::string& database) const;

  mutable std::mutex mu_;
  pid_t owner_ = -1;         // the process that started the server
  std::string dir_;          // data/, the socket, the log
  std::string binDir_;       // initdb and postgres
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;           // the postmaster
  pid_t watchdog_ = -1;
  int watchdogPipe_ = -1;    // its stdin; closing it stops the server
  bool roleMade_ = false;
};

}  // namespace dovrane::testing
