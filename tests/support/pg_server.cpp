#include "support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "support/http_client_test_helper.h"
#include "support/testing.h"

extern char** environ;

namespace dovrane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool OnPostgres() {
  const char* e = std::getenv("DOVRANE_TEST_ENGINE");
  return e && std::string_view(e) == "postgres";
}

namespace {

// The newest Debian server binaries (/usr/lib/postgresql/<version>/bin), or
// the folder DOVRANE_TEST_PG_BIN names.
std::string pgBinDir() {
  if (const char* e = std::getenv("DOVRANE_TEST_PG_BIN"); e && *e) return e;
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "postgres")) continue;
    int v = std::atoi(entry.path().filename().c_str());
    if (v > bestVersion) bestVersion = v, best = bin.string();
  }
  return best;
}

// The unprivileged account that runs the server when the tests run as root
// (PostgreSQL refuses to run as root).
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs runAs() {
  RunAs r;
  if (geteuid() != 0) return r;
  const passwd* pw = getpwnam("nobody");
  r.drop = true;
  r.uid = pw ? pw->pw_uid : 65534;
  r.gid = pw ? pw->pw_gid : 65534;
  return r;
}

// argv run as that account (through util-linux's setpriv).
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  RunAs who = runAs();
  if (!who.drop) return argv;
  std::vector<std::string> out = {"setpriv", fmt::format("--reuid={}", who.uid),
                                  fmt::format("--regid={}", who.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Where the server's directory goes: the temporary folder, unless `nobody`
// cannot reach it or its path would make the socket's name too long for
// sun_path; then /tmp.
fs::path tempBase() {
  fs::path base = fs::temp_directory_path();
  bool usable = base.string().size() < 60;
  if (usable && runAs().drop) {
    for (fs::path p = base; usable && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      usable = ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH);
    }
  }
  return usable ? base : fs::path("/tmp");
}

std::string randomPassword() {
  static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 24; ++i) s += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return s;
}

std::string quoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Starts argv in the background with stdin from stdinFd (-1: /dev/null) and
// stdout and stderr appended to logPath; the pid, or -1.
pid_t spawnBackground(const std::vector<std::string>& argv, int stdinFd, const std::string& logPath,
                      const std::string& cwd) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to timeout for pid to end; whether it did.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || got < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

Result<std::unique_ptr<PgServer>> PgServer::Create() {
  std::unique_ptr<PgServer> s(new PgServer());
  s->owner_ = getpid();
  s->binDir_ = pgBinDir();
  if (s->binDir_.empty())
    return Failf("no PostgreSQL server binaries under /usr/lib/postgresql (scripts/bootstrap.sh installs them)");
  std::string tmpl = (tempBase() / "dovrane-pg-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  s->dir_ = tmpl;
  RunAs who = runAs();
  if (who.drop && ::chown(s->dir_.c_str(), who.uid, who.gid) != 0)
    return Failf("chown {}: {}", s->dir_, std::strerror(errno));
  s->password_ = randomPassword();
  std::lock_guard lock(s->mu_);
  DOVRANE_TRY(s->initdb());
  // A free port now may be taken by the time the server binds it; a few
  // tries make that race harmless.
  Status started = Ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreePort();
    started = s->startLocked();
    if (started) break;
  }
  if (!started) return Fail(started.error());
  DOVRANE_TRY(s->adminLocked(fmt::format("CREATE ROLE dovrane LOGIN PASSWORD {}",
                                         quoteLiteral(s->password_)), "postgres"));
  return s;
}

Status PgServer::initdb() {
  ProcResult r = RunProgram(
      asServerUser({binDir_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--locale=C", "-E",
                    "UTF8", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"}),
      {}, dir_);
  if (r.status != 0) return Failf("initdb (exit {}): {}{}", r.status, r.out, r.err);
  return Ok();
}

std::string PgServer::socketConnInfo(const std::string& database) const {
  return fmt::format("host={} port={} user=postgres dbname={} connect_timeout=10", dir_, port_, database);
}

Status PgServer::startLocked() {
  std::string log = dir_ + "/postgres.log";
  std::vector<std::string> argv = {binDir_ + "/postgres", "-D", dir_ + "/data"};
  for (const std::string& setting : std::vector<std::string>{
           "listen_addresses=127.0.0.1", fmt::format("port={}", port_), "unix_socket_directories=" + dir_,
        "fsync=off", "synchronous_commit=off", "full_page_writes=off",
        // Nothing reads the WAL but crash recovery; a new database is then
        // copied without writing it to the WAL.
        "wal_level=minimal", "max_wal_senders=0",
        // A catalogue keeps a pool of connections, and a test may open a few.
        "max_connections=300", "shared_buffers=64MB"}) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  pid_ = spawnBackground(asServerUser(argv), -1, log, dir_);
  if (pid_ < 0) return Failf("cannot start {}/postgres", binDir_);
  std::string conninfo = socketConnInfo("postgres");
  auto until = std::chrono::steady_clock::now() + 60s;
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return Failf("postgres ended at start-up: {}", ReadFile(log));
    }
    if (std::chrono::steady_clock::now() >= until) {
      stopLocked(Shutdown::kImmediate);
      return Failf("postgres did not answer within 60 s: {}", ReadFile(log));
    }
    std::this_thread::sleep_for(20ms);
  }
  // The watchdog: a shell that waits for EOF on its stdin, which comes when
  // this process ends however it ends, and then stops the server and
  // removes its directory. A normal stop kills it first.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  watchdog_ = spawnBackground(
      {"sh", "-c",
       "read -r _; kill -INT \"$1\" 2>/dev/null; "
       "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; rm -rf \"$2\"",
       "pg-watchdog", std::to_string(pid_), dir_},
      fds[0], "/dev/null", "/");
  close(fds[0]);
  watchdogPipe_ = fds[1];
  return Ok();
}

Status PgServer::stopLocked(Shutdown how) {
  if (watchdog_ > 0) {
    kill(watchdog_, SIGKILL);
    waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
  if (watchdogPipe_ >= 0) close(watchdogPipe_), watchdogPipe_ = -1;
  if (pid_ < 0) return Ok();
  // SIGINT is PostgreSQL's fast shutdown, SIGQUIT its immediate one.
  kill(pid_, how == Shutdown::kFast ? SIGINT : SIGQUIT);
  bool ended = reap(pid_, 30s);
  if (!ended) {
    kill(pid_, SIGKILL);
    reap(pid_, 10s);
  }
  pid_ = -1;
  if (!ended) return Failf("postgres did not stop within 30 s: {}", Log());
  return Ok();
}

PgServer::~PgServer() {
  // A child of this process that inherited the object (fork) leaves the
  // server to its parent.
  if (getpid() != owner_) return;
  {
    std::lock_guard lock(mu_);
    stopLocked(Shutdown::kFast);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PgServer::URL(const std::string& database) const {
  return fmt::format("postgres://dovrane:{}@127.0.0.1:{}/{}", password_, port_, database);
}

namespace {

Result<std::string> execOn(PGconn* c, const std::string& sql) {
  if (PQstatus(c) != CONNECTION_OK) return Failf("{}", PQerrorMessage(c));
  PGresult* r = PQexec(c, sql.c_str());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(r, &PQclear);
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Failf("{}: {}", sql, PQerrorMessage(c));
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) return std::string(PQgetvalue(r, 0, 0));
  return std::string();
}

}  // namespace

PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
PgSession::~PgSession() { PQfinish(conn_); }
Result<std::string> PgSession::Exec(const std::string& sql) { return execOn(conn_, sql); }

Result<std::string> PgServer::adminLocked(const std::string& sql, const std::string& database) {
  if (pid_ < 0) return Failf("postgres is not running");
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(socketConnInfo(database).c_str()), &PQfinish);
  return execOn(conn.get(), sql);
}

Result<std::string> PgServer::Admin(const std::string& sql, const std::string& database) {
  std::lock_guard lock(mu_);
  return adminLocked(sql, database);
}

Status PgServer::CreateDatabase(const std::string& name) {
  std::lock_guard lock(mu_);
  // FILE_COPY: a copy of template0's files, the quicker way for a database
  // this small.
  DOVRANE_TRY(adminLocked(
      fmt::format("CREATE DATABASE \"{}\" OWNER dovrane TEMPLATE template0 STRATEGY FILE_COPY", name),
      "postgres"));
  return Ok();
}

Status PgServer::DropDatabase(const std::string& name) {
  std::lock_guard lock(mu_);
  DOVRANE_TRY(adminLocked(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name), "postgres"));
  return Ok();
}

Status PgServer::Stop(Shutdown how) {
  std::lock_guard lock(mu_);
  return stopLocked(how);
}

Status PgServer::Start() {
  std::lock_guard lock(mu_);
  if (pid_ >= 0) return Ok();
  return startLocked();
}

bool PgServer::Running() const {
  std::lock_guard lock(mu_);
  return pid_ >= 0;
}

std::string PgServer::Log() const { return ReadFile(dir_ + "/postgres.log"); }

// ---- The catalogues of the tests ----

namespace {

// The databases made for paths, and which to drop when: those made inside
// a test at its end, those made outside one (a suite's set-up) at the end
// of the suite.
struct Catalogues {
  std::mutex mu;
  std::unique_ptr<PgServer> server;
  std::string startError;
  std::map<std::string, std::string> byPath;
  std::vector<std::string> ofTest, ofSuite;
  int made = 0;
  bool listening = false;

  void drop(std::vector<std::string>& names) {
    std::lock_guard lock(mu);
    // A test that stopped the server and failed before starting it again
    // leaves it stopped.
    if (server && !server->Running()) (void)server->Start();
    for (const auto& name : names) {
      if (server) {
        Status st = server->DropDatabase(name);
        if (!st) fmt::print(stderr, "dropping test database {}: {}\n", name, st.error().message());
      }
      std::erase_if(byPath, [&](const auto& kv) { return kv.second == name; });
    }
    names.clear();
  }
};

Catalogues& catalogues() {
  // Never destroyed before the tests' own statics that may hold a
  // catalogue open; the server inside stops when the process exits.
  static Catalogues* c = new Catalogues();
  return *c;
}

class DropTestDatabases : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { catalogues().drop(catalogues().ofTest); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { catalogues().drop(catalogues().ofSuite); }
};

Result<PgServer*> sharedLocked(Catalogues& c) {
  if (!c.server) {
    if (!c.startError.empty()) return Failf("{}", c.startError);
    auto made = PgServer::Create();
    if (!made) {
      c.startError = "the test's PostgreSQL server did not start: " + made.error().message();
      return Failf("{}", c.startError);
    }
    c.server = std::move(*made);
    // Stopped and removed at exit, after the tests' fixtures are gone.
    std::atexit([] { catalogues().server.reset(); });
  }
  if (!c.server->Running()) DOVRANE_TRY(c.server->Start());
  return c.server.get();
}

Result<std::string> catalogueURL(const std::string& path) {
  Catalogues& c = catalogues();
  std::lock_guard lock(c.mu);
  DOVRANE_ASSIGN(PgServer * server, sharedLocked(c));
  bool memory = path == ":memory:";
  if (!memory) {
    if (auto it = c.byPath.find(path); it != c.byPath.end()) return server->URL(it->second);
  }
  std::string name = fmt::format("catalogue_{}", ++c.made);
  DOVRANE_TRY(server->CreateDatabase(name));
  (::testing::UnitTest::GetInstance()->current_test_info() ? c.ofTest : c.ofSuite).push_back(name);
  if (!memory) c.byPath[path] = name;
  if (!c.listening) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DropTestDatabases());
    c.listening = true;
  }
  return server->URL(name);
}

}  // namespace

Result<PgServer*> PgServer::Shared() {
  Catalogues& c = catalogues();
  std::lock_guard lock(c.mu);
  return sharedLocked(c);
}

std::string CatalogueURL(const std::string& path) {
  auto url = catalogueURL(path);
  if (!url) {
    ADD_FAILURE() << url.error().message();
    return "";
  }
  return *url;
}

Result<std::shared_ptr<db::DB>> OpenCatalogue(const std::string& path, const db::Options& opts) {
  if (!OnPostgres()) return db::Open(path, opts);
  DOVRANE_ASSIGN(std::string url, catalogueURL(path));
  return db::OpenPostgres(url, opts);
}

std::map<std::string, std::string> CatalogueEnv(const std::string& path) {
  if (!OnPostgres()) return {{"DOVRANE_DATABASE_PATH", path}, {"DOVRANE_DATABASE_URL", ""}};
  return {{"DOVRANE_DATABASE_PATH", ""}, {"DOVRANE_DATABASE_URL", CatalogueURL(path)}};
}

}  // namespace dovrane::testing
