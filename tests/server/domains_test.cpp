// The domains step: which mapping takes a request, and what happens to the
// requests that no mapping takes. What each mode answers: mapped_test.cpp.
#include <gtest/gtest.h>

#include "server/harness.h"

namespace dovrane::server {
namespace {

using testing::Answer;
using testing::Harness;

// Each entry holds host, path prefix, app, mode and, for the legacy mode, a file name; the order
// matters because equal-length prefixes keep the first entry.
std::vector<models::Domain> sampleMappings() {
  using enum models::DomainMode;
  return {
      {"mirror.example.org", "/", "a", kStandard, ""},
      {"mirror.example.org", "/b/", "b", kAutoindex, ""},
      {"mirror.example.org", "/b/", "b2", kStandard, ""},  // same length: the first wins
      {"old.example.net", "/app/", "c", kAPKLegacy, "app.apk"},
      {"old.example.net:8080", "/", "never", kStandard, ""},  // a host with a port never matches
      {"dl.example.com", "/legacy/", "d", kStandard, ""},     // takes over paths of the public host
  };
}

TEST(ChooseMapping, LongestCoveringPrefixOnTheExactHost) {
  auto list = sampleMappings();
  struct Case {
    std::string host, path, app;  // app "" = no mapping
  };
  // "/b" is taken by the "/b/" prefix without its slash, "/bx" falls back to "/", "/application"
  // is not covered by "/app/", and a host that merely starts with a mapped one does not match.
  const std::vector<Case> cases = {
      {"mirror.example.org", "/b/x", "b"},
      {"mirror.example.org", "/b/", "b"},
      {"mirror.example.org", "/b", "b"},  // the prefix without its final slash
      {"mirror.example.org", "/c", "a"},
      {"mirror.example.org", "/", "a"},
      {"mirror.example.org", "/bx", "a"},
      {"old.example.net", "/app/update/41", "c"},
      {"old.example.net", "/app", "c"},
      {"old.example.net", "/application", ""},
      {"old.example.net", "/", ""},
      {"mirror.example.org.evil.test", "/b/x", ""},
      {"dl.example.com", "/legacy/tool.apk", "d"},
      {"dl.example.com", "/tool", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    const models::Domain* d = chooseMapping(list, c.host, c.path);
    if (c.app.empty()) {
      // A nullptr result means that no mapping takes the request.
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->App, c.app);
    }
  }
}

struct Case {
  std::string name, method, path, host;
  bool credentials;
  bool debug;
  int status;
  std::string body;      // for errors and the probe route
  std::string location;  // for 301
};

TEST(Domains, RequestsByHostAndPath) {
  // Error bodies are JSON objects followed by a newline.
  const std::string notFound = "{\"error\":\"not found\"}\n";
  // The public host matches regardless of case or port, a foreign host gets 404 unless debug is
  // on, /healthz answers on any host, a prefix without its slash redirects to it, and a mapped
  // write is refused with 401 without credentials and 405 with them.
  const std::vector<Case> cases = {
      {"public host", "GET", "/probe", "dl.example.com", false, false, 200, "routed", ""},
      {"public host in capitals with a port", "GET", "/probe", "DL.Example.COM:8080", false, false,
       200, "routed", ""},
      {"foreign host", "GET", "/probe", "elsewhere.test", false, false, 404, notFound, ""},
      {"foreign host, any path", "GET", "/api/v1/apps", "elsewhere.test", false, false, 404,
       notFound, ""},
      {"foreign host in debug", "GET", "/probe", "elsewhere.test", false, true, 200, "routed", ""},
      // Only HTTP/1.0 may leave it out: it asks the server itself.
      {"missing host is the public host", "GET", "/probe", "", false, false, 200, "routed", ""},
      {"health on a foreign host", "GET", "/healthz", "elsewhere.test", false, false, 200, "ok", ""},
      {"health on a mapped host", "GET", "/healthz", "mirror.example.org", false, false, 200, "ok",
       ""},
      {"prefix without its slash", "GET", "/app", "old.example.net", false, false, 301, "", "/app/"},
      {"prefix without its slash, port", "GET", "/app", "OLD.EXAMPLE.NET:8080", false, false, 301, "",
       "/app/"},
      {"near miss of a prefix", "GET", "/application", "old.example.net", false, false, 404, notFound,
       ""},
      {"mapped write without credentials", "POST", "/b/x", "mirror.example.org", false, false, 401,
       "{\"error\":\"credentials not accepted\"}\n", ""},
      {"mapped write", "POST", "/b/x", "mirror.example.org", true, false, 405,
       "{\"error\":\"method not allowed\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Configuration and mappings have to be set before Build, which constructs the server from
    // them.
    h.cfg.debug = c.debug;
    h.mappings = sampleMappings();
    Server& s = h.Build();
    // The probe route is added after Build on the server's router, so answering "routed" proves
    // that the request reached normal routing.
    s.Routes().Add({"GET", "POST"}, "/probe", [](Request&, Response& res) -> Status {
      res.Text(200, "text/plain", "routed");
      return Ok();
    });
    Request r = Harness::Make(c.method, c.path, c.host);
    if (c.credentials) r.headers.Add("Authorization", std::string("Bearer ") + Harness::kAdminToken);
    Answer a = h.Do(r);
    EXPECT_EQ(a.status, c.status);
    // No case here uses HEAD; for any other method the body must match exactly.
    if (c.method != "HEAD") {
      EXPECT_EQ(a.body, c.body);
    }
    // Answers other than 301 must carry no Location header at all.
    EXPECT_EQ(a.headers.Get("Location"), c.location);
  }
}

TEST(Domains, AMappingListThatCannotBeReadFailsAllButTheHealthCheck) {
  Harness h;
  // Makes reading the mapping list fail with "database is locked".
  h.domainsFail = true;
  Server& s = h.Build();
  s.Routes().Add("GET", "/probe", [](Request&, Response& res) -> Status {
    res.Text(200, "text/plain", "routed");
    return Ok();
  });
  Answer a = h.Do("GET", "/probe");
  // Any other route fails with a generic 500 body, and the underlying error appears only in the
  // single logged record.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"internal error\"}\n");
  auto failed = h.Records("request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["err"], "database is locked");
  // The health check still answers 200 on any host, even though the mappings cannot be read.
  EXPECT_EQ(h.Do("GET", "/healthz", "anything.test").status, 200);
}

}  // namespace
}  // namespace dovrane::server
