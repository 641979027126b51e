// The metrics registry and its text exposition, the metrics listener's
// answers, and what the server counts per request: the route pattern (never
// the path as sent), a bounded method label, the status and the bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "server/harness.h"
#include "server/metrics.h"
#include "server/metrics_instruments.h"
#include "server/metrics_listener.h"
#include "support/http_client_test_helper.h"

namespace dovrane::server {
namespace {

using metrics::Registry;
using metrics::Sample;
using metrics::Type;
using testing::Harness;

// Metrics come out in the order they were registered, and a family's rows are sorted by label
// values. Help text escapes backslash and newline but not quotes. Label values escape backslash,
// quote and newline. Function values are printed as NaN, +Inf, -Inf, whole numbers without an
// exponent, or in e-notation when small.
TEST(Exposition, EveryKindOfMetricWithEscapingInOrder) {
  Registry r;
  r.AddCounter("jobs_total", "Jobs done.\nSecond line with a \\ backslash.").Inc(3);
  // A gauge may go negative, and its value is printed as a plain signed integer.
  r.AddGauge("temperature", "A \"quoted\" word stays as it is.").Set(-4);
  auto& fam = r.AddCounterFamily("calls_total", "Calls by path.", {"path", "code"});
  fam.With({"/b", "200"}).Inc();
  // This label value holds a backslash, quotes and a newline, and each of them is escaped in the
  // output.
  fam.With({"/a\\\"x\"\ny", "404"}).Inc(2);
  // This is the same label combination as above, so the 1 and the 4 add up to a single row of 5.
  fam.With({"/b", "200"}).Inc(4);
  // A family that has never been given a sample still prints its HELP and TYPE lines, with no rows
  // under them.
  r.AddCounterFamily("never_total", "Nothing seen yet.", {"x"});
  // The callback is run when Expose is called, and its samples are printed in the order it returns
  // them, unsorted.
  r.AddFunc(Type::kGauge, "ratio", "Read when scraped.", {"kind"}, [] {
    return std::vector<Sample>{{{"half"}, 0.5},
                               {{"nan"}, std::nan("")},
                               {{"up"}, std::numeric_limits<double>::infinity()},
                               {{"down"}, -std::numeric_limits<double>::infinity()},
                               {{"big"}, 12345678901.0},
                               {{"tiny"}, 1e-9}};
  });
  // "/a..." sorts before "/b", so the 404 row comes first even though it was created second.
  EXPECT_EQ(r.Expose(),
            "# HELP jobs_total Jobs done.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total 3\n"
            "# HELP temperature A \"quoted\" word stays as it is.\n"
            "# TYPE temperature gauge\n"
            "temperature -4\n"
            "# HELP calls_total Calls by path.\n"
            "# TYPE calls_total counter\n"
            "calls_total{path=\"/a\\\\\\\"x\\\"\\ny\",code=\"404\"} 2\n"
            "calls_total{path=\"/b\",code=\"200\"} 5\n"
            "# HELP never_total Nothing seen yet.\n"
            "# TYPE never_total counter\n"
            "# HELP ratio Read when scraped.\n"
            "# TYPE ratio gauge\n"
            "ratio{kind=\"half\"} 0.5\n"
            "ratio{kind=\"nan\"} NaN\n"
            "ratio{kind=\"up\"} +Inf\n"
            "ratio{kind=\"down\"} -Inf\n"
            "ratio{kind=\"big\"} 12345678901\n"
            "ratio{kind=\"tiny\"} 1e-09\n");
}

// Invalid names are rejected when a metric or family is registered, by throwing
// std::invalid_argument, not later when it is exposed.
TEST(Exposition, BadOrRepeatedNamesAreRefusedWhenRegistered) {
  struct Case {
    const char* name;
    std::string metric;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"empty name", "", {}},
      {"leading digit", "1x", {}},
      {"dash", "a-b", {}},
      {"label with a colon", "ok", {"a:b"}},
      {"reserved label", "ok", {"__name"}},
      {"repeated label", "ok", {"a", "a"}},
      {"registered twice", "taken", {}},
  };
  Registry r;
  // "taken" is registered first so that the "registered twice" case reuses a name that already
  // exists.
  r.AddCounter("taken", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through AddCounterFamily, including those with no labels, so that one call
    // covers bad metric names and bad label names.
    EXPECT_THROW(r.AddCounterFamily(c.metric, "", c.labels), std::invalid_argument);
  }
  // Colons are allowed in metric names (recording rules use them).
  EXPECT_NO_THROW(r.AddCounter("ns:ok_total", ""));
  // A family with two labels refuses, by throwing, a With given any other number of values.
  auto& fam = r.AddCounterFamily("fam_total", "", {"a", "b"});
  EXPECT_THROW(fam.With({"only one"}), std::invalid_argument);
}

// When a family is full, each new label combination is counted in one shared "overflow" row, while
// known combinations keep their own rows.
TEST(CounterFamily, BeyondCapacityNewCombinationsShareTheOverflowCounter) {
  Registry r;
  // The fourth argument caps the family at 2 distinct combinations.
  auto& fam = r.AddCounterFamily("f_total", "", {"k"}, 2);
  fam.With({"a"}).Inc();
  fam.With({"b"}).Inc();
  // "c" and "d" arrive once the cap is reached, so both go to overflow: 1 + 2 = 3.
  fam.With({"c"}).Inc();
  fam.With({"d"}).Inc(2);
  fam.With({"a"}).Inc();  // known ones keep their own
  // The overflow row is returned after the real rows, so "a" (2) and "b" come first.
  auto samples = fam.Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].values, std::vector<std::string>{"a"});
  EXPECT_EQ(samples[0].value, 2u);
  EXPECT_EQ(samples[1].values, std::vector<std::string>{"b"});
  EXPECT_EQ(samples[2].values, std::vector<std::string>{"overflow"});
  EXPECT_EQ(samples[2].value, 3u);
}

// Eight threads create and bump the same five combinations at once; no first sighting may be lost
// and no increment dropped.
TEST(CounterFamily, ConcurrentFirstSightsAndIncrementsLoseNothing) {
  Registry r;
  auto& fam = r.AddCounterFamily("c_total", "", {"route", "code"});
  constexpr int kThreads = 8, kRounds = 5000;
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"/a", "200"}, {"/a", "404"}, {"/b", "200"}, {"/c/:x", "500"}, {"/a2", "00"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Offsetting by t makes the threads hit different combinations at the same moment. 5000 is
        // a multiple of 5, so each thread adds exactly 1000 to each combination.
        const auto& [route, code] = labels[static_cast<size_t>(i + t) % labels.size()];
        fam.With({route, code}).Inc();
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  auto samples = fam.Samples();
  EXPECT_EQ(samples.size(), labels.size());
  for (const auto& s : samples) {
    // 8 × 5000 / 5 = 8000 for each combination.
    EXPECT_EQ(s.value, uint64_t{kThreads} * kRounds / labels.size()) << s.values[0] << " " << s.values[1];
    total += s.value;
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
}

// ServeMetrics is called directly on a built request, so status and headers are checked without a
// socket.
TEST(MetricsListener, AnswersOnlyGetAndHeadMetrics) {
  Registry r;
  r.AddCounter("x_total", "X.").Inc();
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"DELETE", "/metrics", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"GET", "/", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/healthz", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", ""},
  };
  // Only GET and HEAD on exactly /metrics give 200; other methods there give 405 with Allow, and
  // any other path, including "/metrics/", gives 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = Harness::Make(c.method, c.path);
    Response res;
    ServeMetrics(r, req, res);
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.Header().Get("Content-Type"), c.contentType);
    EXPECT_EQ(res.Header().Get("Allow"), c.allow);
    // The registry is not changed between the two calls, so the body must equal a fresh
    // exposition.
    if (c.status == 200) EXPECT_EQ(res.TextBody(), r.Expose());
  }
}

// The listener binds its own port, and binding an address already in use fails with the error
// message shown.
TEST(MetricsListener, ServesOnItsOwnPortAndATakenPortIsAnError) {
  auto reg = std::make_shared<Registry>();
  // Port 0 lets the system choose a free port; Port() then reports the one that was bound.
  MetricsListener l("127.0.0.1", 0, reg, nullptr);
  ASSERT_TRUE(l.Start());
  ASSERT_GT(l.Port(), 0);
  MetricsListener again("127.0.0.1", l.Port(), reg, nullptr);
  Status s = again.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(l.Port()) + ": bind: address already in use");
  // Over the wire: HEAD is GET's head, and a request with a body is
  // answered at once, without waiting for a byte of it.
  dovrane::testing::RawConn c(l.Port());
  // Both requests are sent in one write, and their answers are read back in order on the same
  // connection.
  ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\nHEAD /metrics HTTP/1.1\r\nHost: m\r\n\r\n"));
  auto get = c.Read(), head = c.Read(std::chrono::seconds(20), true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  // The HEAD answer announces the length of the GET body it omits.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->Header("Content-Type"), get->Header("Content-Type"));
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    dovrane::testing::RawConn d(l.Port());
    // The request declares a 65536-byte body and sends none of it; the answer must still come
    // back.
    ASSERT_TRUE(d.Send(std::string(method) + " /metrics HTTP/1.1\r\nHost: m\r\nContent-Length: 65536\r\n\r\n"));
    auto r = d.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::string_view(method) == "GET" ? 200 : 405);
  }
  // Stop is called twice, and the second call must return without fault.
  l.Stop();
  l.Stop();
}

// The server counts what it answered under the route's pattern, so the
// label values stay as few as the routes whatever paths clients send.
TEST(Instruments, RequestsAreCountedByRoutePatternMethodAndStatus) {
  // The registry outlives the harness's server, so its counts can be read after every request is
  // made.
  Registry reg;
  Harness h;
  // Instruments are attached before Build, so the server that is built records each request in
  // reg.
  h.instruments = std::make_shared<Instruments>(reg);
  using models::DomainMode;
  // One mapping per mode, so that each mapped route label appears.
  h.mappings = {{"std.test", "/", "app", DomainMode::kStandard},
                {"apk.test", "/fdroid/", "app", DomainMode::kAPKLegacy},
                {"idx.test", "/", "app", DomainMode::kAutoindex}};
  Server& s = h.Build();
  // The route is added after Build, and the counts must use its pattern "/t/:name", never the name
  // in the path.
  s.Routes().Add({"GET", "POST"}, "/t/:name", [](Request& req, Response& res) -> Status {
    res.Text(200, "text/plain", std::string(req.Param("name")));
    return Ok();
  });
  // The admin bearer lets the POST, DELETE and BREW requests get past authorization to routing.
  const std::string bearer = std::string("Bearer ") + Harness::kAdminToken;
  h.Do("GET", "/t/first");
  h.Do("GET", "/t/second-one");
  // Counted under "/t/:name" POST 200, and its body "x" adds 1 byte.
  h.Do("POST", "/t/x", "dl.example.com", bearer);
  // Counted under "/healthz", with a 2-byte body.
  h.Do("GET", "/healthz");
  h.Do("GET", "/nowhere/at/all");                        // no route: 404
  h.Do("DELETE", "/t/x", "dl.example.com", bearer);      // path known, method not: 405
  h.Do("BREW", "/t/x", "dl.example.com", bearer);        // a method of the client's own
  h.Do("GET", "/t/x", "elsewhere.example.org");          // a host the service does not serve
  h.Do("PUT", "/t/x");                                   // refused before routing: 401
  // Mapped hosts count by mode, whatever host or path was asked.
  h.Do("GET", "/t/x", "std.test");
  // Capitals and a port still select std.test, so both std.test requests add up to the count of 2
  // under mapped:standard.
  h.Do("GET", "/other", "STD.test:8443");
  h.Do("GET", "/fdroid", "apk.test");                    // the prefix without its "/": 301
  h.Do("POST", "/fdroid/x.apk", "apk.test", bearer);     // mapped hosts are read-only: 405
  // Counted under mapped:autoindex GET 404, since this server serves nothing on its mapped hosts.
  h.Do("GET", "/x/", "idx.test");

  // The GET 404 count of 2 under "unrouted" is made up of the unknown path and the unserved host.
  // BREW is counted under the method label "other". The byte total of 16 is 5 + 10 + 1.
  std::string text = reg.Expose();
  for (const char* line : {
           "dovrane_http_requests_total{route=\"/t/:name\",method=\"GET\",code=\"200\"} 2\n",
           "dovrane_http_requests_total{route=\"/t/:name\",method=\"POST\",code=\"200\"} 1\n",
           "dovrane_http_requests_total{route=\"/healthz\",method=\"GET\",code=\"200\"} 1\n",
           "dovrane_http_requests_total{route=\"unrouted\",method=\"GET\",code=\"404\"} 2\n",
           "dovrane_http_requests_total{route=\"unrouted\",method=\"DELETE\",code=\"405\"} 1\n",
           "dovrane_http_requests_total{route=\"unrouted\",method=\"other\",code=\"405\"} 1\n",
           "dovrane_http_requests_total{route=\"unrouted\",method=\"PUT\",code=\"401\"} 1\n",
           // This server has no service: its mapped hosts serve nothing.
           "dovrane_http_requests_total{route=\"mapped:standard\",method=\"GET\",code=\"404\"} 2\n",
           "dovrane_http_requests_total{route=\"mapped:apk-legacy\",method=\"GET\",code=\"301\"} 1\n",
           "dovrane_http_requests_total{route=\"mapped:apk-legacy\",method=\"POST\",code=\"405\"} 1\n",
           "dovrane_http_requests_total{route=\"mapped:autoindex\",method=\"GET\",code=\"404\"} 1\n",
           // "first" + "second-one" + "x"
           "dovrane_http_response_bytes_total{route=\"/t/:name\"} 16\n",
           "dovrane_http_response_bytes_total{route=\"/healthz\"} 2\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  // "first" appears only in a path, so finding it anywhere in the exposition would mean a raw path
  // became a label value.
  EXPECT_EQ(text.find("first"), std::string::npos) << "a raw path became a label";
  // Neither std.test host form may appear as a label value.
  EXPECT_EQ(text.find("std.test"), std::string::npos) << "a host became a label";
  // The client's own method name must not appear; it only counts as "other".
  EXPECT_EQ(text.find("BREW"), std::string::npos) << "a client's method became a label";
}

}  // namespace
}  // namespace dovrane::server
