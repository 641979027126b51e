// `dovrane serve` as a child process on a loopback port: credentials in every
// form (access tokens made with `dovrane token create`, CI ID tokens from a
// loopback OIDC issuer), body limits, routing answers, foreign and mapped
// hosts, the access log, SIGTERM with a request in flight, and a port that
// is taken.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "e2e/access_cli.h"
#include "e2e/listening_ports.h"
#include "support/http_client_test_helper.h"
#include "support/oidc_issuer.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string k401Body = "{\"error\":\"credentials not accepted\"}\n";

// A server on the admin CLI's database, with or without a trusted issuer.
class Served {
 public:
  // Without withPublicURL the server derives its public URL itself.
  explicit Served(const std::string& issuer, bool withPublicURL = true) : port(FreePort()) {
    env = {
        {"DOVRANE_SERVER_HOST", "127.0.0.1"},
        {"DOVRANE_SERVER_PORT", std::to_string(port)},
        {"DOVRANE_SERVER_PUBLIC_URL", withPublicURL ? "http://127.0.0.1:" + std::to_string(port) : ""},
        {"DOVRANE_DATABASE_PATH", cli.DBPath()},
        {"DOVRANE_STORAGE_LOCAL_PATH", dir / "objects"},
        {"DOVRANE_LOG_FORMAT", "json"},
        {"DOVRANE_LOG_LEVEL", ""},
        {"DOVRANE_SIGNING_ROOT_KEYS", ""},
        // A blank list (an empty value would unset the variable and leave
        // the default issuer in place).
        {"DOVRANE_CI_ISSUERS", issuer.empty() ? " " : issuer},
        {"DOVRANE_CI_AUDIENCE", "https://dl.example.com"},
        {"DOVRANE_DEBUG", ""},
    };
    proc = std::make_unique<ServeProcess>(env, dir.path().string());
    listening = proc->WaitListening();
    EXPECT_TRUE(listening) << proc->Log();
  }

  std::optional<RawResponse> Call(std::string_view method, std::string_view target,
                                  const Headers& headers = {}, std::string_view host = "") {
    std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host);
    return HttpCall(port, method, target, headers, {}, h);
  }

  // The access-log records written so far, parsed.
  std::vector<nlohmann::json> Access() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : proc->Lines("http")) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The actor of the access-log record of the request with this host
  // header, waiting a moment for the line to be written.
  std::string ActorOf(const std::string& host) const {
    for (int i = 0; i < 200; ++i) {
      for (const auto& r : Access())
        if (r["host"] == host) return r["actor"];
      std::this_thread::sleep_for(10ms);
    }
    return "<no log line>";
  }

  AdminCLI cli;
  TempDir dir;
  int port;
  std::map<std::string, std::string> env;
  std::unique_ptr<ServeProcess> proc;
  bool listening = false;
};

TEST(Serve, CredentialsInEveryForm) {
  OidcIssuer issuer;
  Served s(issuer.Url());
  ASSERT_TRUE(s.listening);
  std::string token = std::string(TrimSpace(s.cli.Ok({"token", "create", "e2e-admin", "--role", "admin"})));
  ASSERT_EQ(token.rfind("dov_", 0), 0u) << token;
  nlohmann::json claims = issuer.JobClaims("https://dl.example.com");
  std::string jwt = issuer.Sign(claims);
  std::string ciActor = "ci:" + claims["project_path"].get<std::string>() + "@" +
                        claims["ref"].get<std::string>() + "#" + claims["job_id"].get<std::string>();

  struct Case {
    std::string name, authorization;
    int status;
    std::string actor;  // for 200
  };
  const std::vector<Case> cases = {
      {"anonymous", "", 200, "anonymous"},
      {"basic with the token after a colon", "Basic " + Base64Encode("anyone:" + token), 200,
       "token:e2e-admin"},
      {"basic without a colon", "Basic " + Base64Encode(token), 401, ""},
      {"basic not base64", "Basic %%%", 401, ""},
      {"bearer access token", "Bearer " + token, 200, "token:e2e-admin"},
      {"bearer access token in lower case scheme", "bearer " + token, 200, "token:e2e-admin"},
      {"bearer wrong secret", "Bearer " + token.substr(0, token.size() - 2) + "xx", 401, ""},
      {"bearer CI ID token", "Bearer " + jwt, 200, ciActor},
      {"bearer CI ID token, tampered", "Bearer " + jwt.substr(0, jwt.size() - 4) + "AAAA", 401, ""},
      {"other scheme", "Token " + token, 401, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Headers h;
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    // A host header of its own finds this request's access-log line; the
    // health check answers on any host.
    std::string host = "case" + std::to_string(i) + ".test";
    auto r = s.Call("GET", "/healthz", h, host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(s.ActorOf(host), c.actor);
    } else {
      EXPECT_EQ(r->body, k401Body);
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"dovrane\"");
    }
  }
  EXPECT_EQ(s.proc->Lines("ci token refused").size(), 1u);  // the tampered one

  auto write = s.Call("POST", "/api/v1/apps");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 401);
  EXPECT_EQ(write->body, k401Body);
  EXPECT_EQ(write->Header("WWW-Authenticate"), "Basic realm=\"dovrane\"");
}

// Metrics are off unless configured: the server opens its own port alone.
TEST(Serve, WithoutAMetricsAddressOnlyTheServicePortIsOpen) {
  Served s("");
  ASSERT_TRUE(s.listening);
  EXPECT_EQ(ListeningPorts(s.proc->Pid()), std::set<int>{s.port});
  EXPECT_TRUE(s.proc->Lines("metrics listening").empty());
}

TEST(Serve, WithoutIssuersABearerThatIsNoAccessTokenIsRefusedQuietly) {
  Served s("");
  ASSERT_TRUE(s.listening);
  auto r = s.Call("GET", "/healthz", {{"Authorization", "Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"dovrane\"");
  EXPECT_TRUE(s.proc->Lines("ci token refused").empty());
}

TEST(Serve, RoutingAnswersLimitsAndHosts) {
  Served s("");
  ASSERT_TRUE(s.listening);
  std::string token = std::string(TrimSpace(s.cli.Ok({"token", "create", "ops", "--role", "admin"})));
  Headers auth = {{"Authorization", "Bearer " + token}};

  auto health = s.Call("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(health->Header("Content-Type"), "text/plain; charset=UTF-8");

  // HEAD is answered as GET is, without the body (and not by the app
  // routes, which would redirect "/healthz" to "/healthz/").
  auto head = s.Call("HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "2");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=UTF-8");

  auto options = s.Call("OPTIONS", "/healthz");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->Header("Allow"), "OPTIONS, GET, HEAD");

  auto notAllowed = s.Call("DELETE", "/healthz", auth);
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  EXPECT_EQ(notAllowed->body, "{\"error\":\"Method Not Allowed\"}\n");
  EXPECT_EQ(notAllowed->Header("Allow"), "OPTIONS, GET, HEAD");

  // A bad escape in a path parameter is named by the parameter binder.
  auto badEscape = s.Call("GET", "/api/v1/apps/%zz");
  ASSERT_TRUE(badEscape);
  EXPECT_EQ(badEscape->status, 400);
  EXPECT_EQ(badEscape->body,
            "{\"error\":\"Invalid format for parameter app: error unescaping path parameter 'app': invalid URL "
            "escape \\\"%zz\\\"\"}\n");

  // One request sent as written, on a connection of its own.
  auto raw = [&s](const std::string& request) -> std::optional<RawResponse> {
    RawConn c(s.port);
    if (!c.Send(request)) return std::nullopt;
    return c.Read();
  };
  // HTTP/1.0 without a Host header asks for the public host; HTTP/1.1
  // without one is refused in the JSON error form.
  for (const auto& [request, status] : std::vector<std::pair<std::string, int>>{
           {"GET /api/v1/apps HTTP/1.0\r\n\r\n", 200}, {"GET /api/v1/apps HTTP/1.1\r\n\r\n", 400}}) {
    SCOPED_TRACE(request);
    auto r = raw(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 200 ? "[]\n" : "{\"error\":\"missing Host header\"}\n");
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
  }

  // Whether the router or a file route answers, an unknown path is 404.
  auto unknown = s.Call("GET", "/api/v1/no-such-thing/at/all");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->Header("Content-Type"), "application/json");

  auto tooLarge = HttpCall(s.port, "POST", "/api/v1/apps/tool/yank",
                           {{"Authorization", "Bearer " + token}, {"Content-Length", "70000"}}, {},
                           "127.0.0.1:" + std::to_string(s.port));
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);
  EXPECT_EQ(tooLarge->body, "{\"error\":\"request body too large\"}\n");

  auto foreign = s.Call("GET", "/tool", {}, "elsewhere.test");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(foreign->body, "{\"error\":\"not found\"}\n");

  s.cli.Ok({"app", "save", "tool"});
  s.cli.Ok({"domain", "save", "mirror.test", "/tool/", "tool"});
  // The service re-reads its mappings at most every 15 seconds.
  std::optional<RawResponse> mapped;
  for (int i = 0; i < 400; ++i) {
    mapped = s.Call("GET", "/tool", {}, "MIRROR.test:8080");
    if (mapped && mapped->status != 404) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->status, 301);
  EXPECT_EQ(mapped->Header("Location"), "/tool/");
  // A target in absolute form names the host; the Host header beside it
  // is ignored.
  const std::string self = "127.0.0.1:" + std::to_string(s.port);
  for (const auto& [request, status] : std::vector<std::pair<std::string, int>>{
           {"GET http://mirror.test/tool HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", 301},
           {"GET http://elsewhere.test/tool HTTP/1.1\r\nHost: mirror.test\r\n\r\n", 404},
           {"GET http://" + self + "/api/v1/apps/tool HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", 200}}) {
    SCOPED_TRACE(request);
    auto r = raw(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->Header("Location"), status == 301 ? "/tool/" : "");
  }
  auto mappedWrite = s.Call("POST", "/tool/x", auth, "mirror.test");
  ASSERT_TRUE(mappedWrite);
  EXPECT_EQ(mappedWrite->status, 405);
  EXPECT_EQ(mappedWrite->body, "{\"error\":\"method not allowed\"}\n");
}

TEST(Serve, AccessLogLine) {
  Served s("");
  ASSERT_TRUE(s.listening);
  auto r = s.Call("GET", "/healthz?x=1", {}, "Log.Example:81");
  ASSERT_TRUE(r);
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    for (const auto& l : s.proc->Lines("http"))
      if (l.find("Log.Example:81") != std::string::npos) line = l;
    std::this_thread::sleep_for(10ms);
  }
  const RE2 want(
      R"re(\{"time":"[^"]+","level":"INFO","msg":"http","method":"GET","host":"Log\.Example:81","path":"/healthz","status":200,"bytes":2,"ms":\d+,"actor":"anonymous"\})re");
  EXPECT_TRUE(RE2::FullMatch(line, want)) << line;

  auto listening = s.proc->Lines("listening");
  ASSERT_EQ(listening.size(), 1u);
  auto j = nlohmann::json::parse(listening[0]);
  EXPECT_EQ(j["addr"], "127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(j["public_url"], "http://127.0.0.1:" + std::to_string(s.port));
  EXPECT_FALSE(j["version"].get<std::string>().empty());
}

// With no public URL configured, links follow the port the server listens
// on rather than a fixed default.
TEST(Serve, WithoutAPublicURLLinksFollowTheListeningPort) {
  Served s("", false);
  ASSERT_TRUE(s.listening);
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port);
  auto listening = s.proc->Lines("listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(listening[0])["public_url"], base);
  s.cli.Ok({"app", "save", "tool"});
  auto apps = s.Call("GET", "/api/v1/apps");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->status, 200) << apps->body;
  EXPECT_EQ(nlohmann::json::parse(apps->body)[0]["url"], base + "/tool/");
}

TEST(Serve, SigtermLetsTheRequestInFlightFinishAndExitsZero) {
  Served s("");
  ASSERT_TRUE(s.listening);
  RawConn inFlight(s.port);
  ASSERT_TRUE(inFlight.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  RawConn idle(s.port);
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  std::this_thread::sleep_for(200ms);  // let the server read the first half
  s.proc->Signal(SIGTERM);
  EXPECT_TRUE(idle.WaitClosed());
  // The listener is closed at once.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !RawConn(s.port).Connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(inFlight.Send("\r\n"));
  auto r = inFlight.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
}

TEST(Serve, APortInUseIsTheCommandsError) {
  Served s("");
  ASSERT_TRUE(s.listening);
  ProcResult second = RunDovrane({"serve"}, s.env, s.dir.path().string());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("error: listen tcp 127.0.0.1:" + std::to_string(s.port) +
                            ": bind: address already in use"),
            std::string::npos)
      << second.err;
  auto r = s.Call("GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Serve, ARestartRightAfterAStopTakesThePortAgain) {
  Served s("");
  ASSERT_TRUE(s.listening);
  // Keep-alive connections open at the stop: the server closes them, and
  // their ends linger in TIME_WAIT on the port for a minute.
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(kept.back()->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(kept.back()->Read());
  }
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
  for (auto& c : kept) EXPECT_TRUE(c->WaitClosed());

  ServeProcess again(s.env, s.dir.path().string());
  ASSERT_TRUE(again.WaitListening()) << again.Log();
  auto r = s.Call("GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Log();
}

}  // namespace
}  // namespace dovrane::testing
