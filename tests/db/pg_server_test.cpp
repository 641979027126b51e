// The tests' own PostgreSQL server (support/pg_server.*): the URLs it gives
// log in as a catalogue's role does, a test's paths map to databases as
// SQLite files would, and a server stopped under its clients comes back
// with what was committed. Runs where the suite runs on PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "support/pg_server.h"
#include "support/testing.h"

namespace dovrane::testing {
namespace {

#define DOVRANE_REQUIRE_POSTGRES()                                                  \
  if (!OnPostgres()) GTEST_SKIP() << "runs with DOVRANE_TEST_ENGINE=postgres";     \
  auto server_r = PgServer::Shared();                                               \
  ASSERT_TRUE(server_r) << server_r.error().message();                              \
  [[maybe_unused]] PgServer& server = **server_r

// psql as any client of the URL; its output without the final newline.
ProcResult psql(const std::string& url, const std::string& sql) {
  ProcResult r = RunProgram({"psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql, url},
                            {{"PGPASSWORD", ""}, {"PGHOST", ""}, {"PGUSER", ""}, {"PGCONNECT_TIMEOUT", "10"}});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

TEST(TestPostgres, URLsLogInWithTheRolesPassword) {
  DOVRANE_REQUIRE_POSTGRES();
  std::string url = CatalogueURL("/nowhere/login.db");
  ASSERT_NE(url.find(server.Password()), std::string::npos);
  ProcResult who = psql(url, "SELECT current_user || ' ' || current_database()");
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out.substr(0, who.out.find(' ')), "dovrane");
  // The role owns its database, as a catalogue's role does, and is no superuser.
  ProcResult owner = psql(url, "SELECT pg_get_userbyid(datdba) || ' ' || "
                               "(SELECT rolsuper FROM pg_roles WHERE rolname = current_user) "
                               "FROM pg_database WHERE datname = current_database()");
  EXPECT_EQ(owner.out, "dovrane false") << owner.err;

  std::string wrong = url;
  wrong.replace(wrong.find(server.Password()), server.Password().size(), "not-the-password");
  ProcResult refused = psql(wrong, "SELECT 1");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
}

TEST(TestPostgres, PathsMapToDatabasesAsFilesWould) {
  DOVRANE_REQUIRE_POSTGRES();
  std::string a = CatalogueURL("/t/a.db"), again = CatalogueURL("/t/a.db"), b = CatalogueURL("/t/b.db");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_NE(CatalogueURL(":memory:"), CatalogueURL(":memory:"));
  // What one open of a path writes, the next open of it reads.
  ASSERT_EQ(psql(a, "CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')").status, 0);
  EXPECT_EQ(psql(again, "SELECT v FROM t").out, "kept");
  EXPECT_NE(psql(b, "SELECT v FROM t").status, 0);

  auto env = CatalogueEnv("/t/a.db");
  EXPECT_EQ(env["DOVRANE_DATABASE_URL"], a);
  EXPECT_EQ(env["DOVRANE_DATABASE_PATH"], "");  // removed from the child's environment
}

TEST(TestPostgres, AStoppedServerComesBackWithWhatWasCommitted) {
  DOVRANE_REQUIRE_POSTGRES();
  std::string url = CatalogueURL("/t/restart.db");
  ASSERT_EQ(psql(url, "CREATE TABLE t (v text); INSERT INTO t VALUES ('before')").status, 0);
  for (auto how : {PgServer::Shutdown::kFast, PgServer::Shutdown::kImmediate}) {
    ASSERT_TRUE(server.Stop(how));
    EXPECT_FALSE(server.Running());
    ProcResult down = psql(url, "SELECT 1");
    EXPECT_NE(down.status, 0) << "answered while stopped";
    Status started = server.Start();
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(psql(url, "SELECT string_agg(v, ',') FROM t").out, "before");
  }
}

}  // namespace
}  // namespace dovrane::testing
