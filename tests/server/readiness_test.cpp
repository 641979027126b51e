// Readiness (/readyz): 200 "ok" only while the catalogue database answers
// within server.ready_timeout, else 503 with the reason; a database that
// hangs holds one probe however often it is asked; the check answers on any
// host and while the domain mappings cannot be read, and it runs on a
// worker, never on a network thread as /healthz does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "harness.h"
#include "server/metrics.h"
#include "server/metrics_instruments.h"
#include "serving_fixture.h"
#include "support/pg_server.h"

namespace dovrane::server {
namespace {

using testing::Harness;

std::string counted(metrics::Registry& reg, std::string_view reason) {
  std::string text = reg.Expose();
  std::string key = fmt::format("dovrane_readiness_failures_total{{reason=\"{}\"}} ", reason);
  size_t at = text.find(key);
  if (at == std::string::npos) return "0";
  return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

TEST(Readiness, AnswersAsTheDatabaseDoes) {
  struct Case {
    const char* name;
    Status ping;
    int status;
    std::string body;
    const char* reason;  // what it is counted under, or ""
  };
  const std::vector<Case> cases = {
      {"answers", Ok(), 200, "ok", ""},
      {"fails", Failf("connection to server at \"10.0.0.5\", port 5432 failed: Connection refused"), 503,
       "{\"error\":\"database unreachable: connection to server at \\\"10.0.0.5\\\", port 5432 failed: "
       "Connection refused\"}\n",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Registry reg;
    Harness h;
    h.instruments = std::make_shared<Instruments>(reg);
    h.ping = [&] { return c.ping; };
    h.Build();
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto a = h.Do(method, "/readyz");
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.headers.Get("Content-Type"),
                c.status == 200 ? "text/plain; charset=UTF-8" : "application/json");
    }
    EXPECT_EQ(counted(reg, "error"), *c.reason ? "2" : "0");
    EXPECT_EQ(counted(reg, "timeout"), "0");
    // The change to not ready is logged once, with the reason.
    auto warned = h.Records("not ready");
    ASSERT_EQ(warned.size(), *c.reason ? 1u : 0u);
    if (!warned.empty())
      EXPECT_EQ(warned[0]["err"], "database unreachable: connection to server at \"10.0.0.5\", port "
                                  "5432 failed: Connection refused");
  }
}

TEST(Readiness, AHungDatabaseHoldsOneProbeAndEachAnswerKeepsTheBound) {
  metrics::Registry reg;
  Harness h;
  h.cfg.server.ready_timeout = std::chrono::milliseconds(100);
  h.instruments = std::make_shared<Instruments>(reg);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> pings = 0;
  h.ping = [&pings, released]() -> Status {
    ++pings;
    released.wait();
    return Ok();
  };
  h.Build();
  for (int i = 0; i < 3; ++i) {
    auto a = h.Do("GET", "/readyz");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "{\"error\":\"database unreachable: no answer within 100ms\"}\n");
  }
  EXPECT_EQ(pings, 1) << "a probe was started beside the one still waiting";
  EXPECT_EQ(counted(reg, "timeout"), "3");
  EXPECT_EQ(h.Records("not ready").size(), 1u);

  // The probe still waiting answers the next request.
  release.set_value();
  auto again = h.Do("GET", "/readyz");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "ok");
  EXPECT_EQ(h.Records("ready again: the database answers").size(), 1u);
}

TEST(Readiness, AnswersOnAnyHostWhileTheMappingsCannotBeRead) {
  Harness h;
  h.domainsFail = true;
  h.ping = [] { return Ok(); };
  h.Build();
  for (const char* host : {"dl.example.com", "10.1.2.3:8080", "mirror.example"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(h.Do("GET", "/readyz", host).status, 200);
    EXPECT_EQ(h.Do("GET", "/healthz", host).status, 200);
    EXPECT_EQ(h.Do("GET", "/c1/", host).status, 500);
  }
  // A malformed Authorization header is refused here as everywhere.
  EXPECT_EQ(h.Do("GET", "/readyz", "dl.example.com", "Bearer nope").status, 401);
}

}  // namespace
}  // namespace dovrane::server

namespace dovrane::testing {
namespace {

// On the real service and catalogue (SQLite, or PostgreSQL in the _pg runs).
class ReadyOnTheCatalogue : public ServingFixture {};

TEST_F(ReadyOnTheCatalogue, ReadyWhileTheDatabaseAnswersTheCheckOnAWorker) {
  Answer ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok");
  EXPECT_FALSE(inlineAnswered_) << "the check waits for the database on a network thread";
  Do("GET", "/healthz");
  EXPECT_TRUE(inlineAnswered_);

  // A database that answers, but not with the catalogue: not ready.
  ASSERT_TRUE(db_->Exec("ALTER TABLE dovrane_schema_versions RENAME TO away"));
  Answer broken = Do("GET", "/readyz");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body.rfind("{\"error\":\"database unreachable: ", 0), 0u) << broken.body;
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  ASSERT_TRUE(db_->Exec("ALTER TABLE away RENAME TO dovrane_schema_versions"));
  EXPECT_EQ(Do("GET", "/readyz").status, 200);
}

// The database server goes away under the running server and comes back:
// not ready meanwhile, ready again once its connections are made anew.
TEST_F(ReadyOnTheCatalogue, NotReadyWhileThePostgreSQLServerIsDown) {
  if (!OnPostgres()) GTEST_SKIP() << "a database server to stop: DOVRANE_TEST_ENGINE=postgres";
  auto pg = PgServer::Shared();
  ASSERT_TRUE(pg) << pg.error().message();
  ASSERT_TRUE((*pg)->Stop(PgServer::Shutdown::kImmediate));
  Answer down = Do("GET", "/readyz");
  // What the server keeps in memory is still served.
  Answer page = Do("GET", "/c1/");
  Status started = (*pg)->Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.rfind("{\"error\":\"database unreachable: ", 0), 0u) << down.body;
  EXPECT_EQ(down.body.find((*pg)->Password()), std::string::npos) << "the password in an answer";
  EXPECT_EQ(page.status, 200) << page.body;

  // The pool makes its connections anew; a request that met a dead one may
  // fail, the next ones answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    status = Do("GET", "/readyz").status;
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  auto apps = svc_->Apps().List(Admin());
  EXPECT_TRUE(apps) << apps.error().message();
}

}  // namespace
}  // namespace dovrane::testing
