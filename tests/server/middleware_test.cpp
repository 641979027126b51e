// The five middleware steps, the error mapping and the shared helpers, run
// through Server::Handle with a fake backend.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "server/harness.h"
#include "service/actor.h"

namespace dovrane::server {
namespace {

using testing::Answer;
using testing::Harness;

// The one body every 401 answer carries, whatever the cause of the refusal, so the table below can
// check refusals without a message for each case.
const std::string k401Body = "{\"error\":\"credentials not accepted\"}\n";

// Adds a route that answers with the caller's name.
void addWhoAmI(Server& s) {
  // The handler is registered under four methods so write requests can reach /whoami as well as
  // reads; it answers with actorFrom's name, which is "anonymous" for a request with no actor.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
    s.Routes().Add(m, "/whoami", [](Request& req, Response& res) -> Status {
      res.Text(200, "text/plain", actorFrom(req).Name());
      return Ok();
    });
  }
}

// One row of the Authorization table: verifier turns the harness's CI-token verifier on or off,
// actor is compared only when status is 200, and ciRefusedLogged is true in just two rows, a
// malformed CI token and an empty bearer value, both with the verifier on.
struct AuthCase {
  std::string name;
  std::string authorization;
  bool verifier;
  int status;
  std::string actor;     // for 200
  bool ciRefusedLogged;  // "ci token refused" written
};

// Basic carries the token as the password: the user part is ignored, a second colon inside the
// password makes the token wrong, and a value with no colon at all gives the empty token, which is
// refused. Scheme names match in any case, spaces around a bearer value are trimmed, and a missing
// header is anonymous rather than refused.
TEST(Authenticate, EveryFormOfTheHeader) {
  const std::string admin = Harness::kAdminToken;
  const std::vector<AuthCase> cases = {
      {"no header", "", true, 200, "anonymous", false},
      {"basic with empty user", Harness::Basic(":" + admin), true, 200, "token:ops", false},
      {"basic with any user", Harness::Basic("whoever:" + admin), true, 200, "token:ops", false},
      {"basic with colon in token", Harness::Basic("u:" + admin + ":x"), true, 401, "", false},
      {"basic scheme in capitals", "BASIC " + Harness::Basic(":" + admin).substr(6), true, 200,
       "token:ops", false},
      {"basic without colon is the empty token", Harness::Basic(admin), true, 401, "", false},
      {"basic not base64", "Basic !!notbase64!!", true, 401, "", false},
      {"basic with bad padding", "Basic " + Harness::Basic(":" + admin).substr(6, 10), true, 401, "",
       false},
      {"basic alone", "Basic", true, 401, "", false},
      {"basic and spaces", "Basic    ", true, 401, "", false},
      {"bearer access token", "Bearer " + admin, true, 200, "token:ops", false},
      {"bearer with surrounding spaces", "bearer   " + admin + "  ", true, 200, "token:ops", false},
      {"bearer read token", std::string("Bearer ") + Harness::kReadToken, true, 200, "token:reader",
       false},
      {"bearer unknown access token", "Bearer dov_nope", true, 401, "", false},
      {"bearer ci token", std::string("Bearer ") + Harness::kCIToken, true, 200,
       "ci:group/app@v1.2.3#77", false},
      {"bearer bad ci token", "Bearer eyJ.bad.jwt", true, 401, "", true},
      {"bearer ci token without verifier", std::string("Bearer ") + Harness::kCIToken, false, 401,
       "", false},
      {"bearer alone", "Bearer", true, 401, "", true},
      {"bearer alone without verifier", "Bearer", false, 401, "", false},
      {"other scheme", "Token " + admin, true, 401, "", false},
      {"digest scheme", "Digest username=\"a\"", true, 401, "", false},
      {"scheme only garbage", "\x01\x02", true, 401, "", false},
  };
  // Each row gets a fresh Harness so log records and the verifier setting of one case cannot leak
  // into the next; SCOPED_TRACE tags any failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.withVerifier = c.verifier;
    addWhoAmI(h.Build());
    Answer a = h.Do("GET", "/whoami", "dl.example.com", c.authorization);
    EXPECT_EQ(a.status, c.status);
    // Every refusal must look the same: the fixed JSON body, a Basic challenge naming the realm,
    // and a JSON content type, whatever made the credentials fail.
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.actor);
    } else {
      EXPECT_EQ(a.body, k401Body);
      EXPECT_EQ(a.headers.Get("WWW-Authenticate"), "Basic realm=\"dovrane\"");
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    }
    // Exactly one record or none; a second "ci token refused" line for a single request would fail
    // here.
    EXPECT_EQ(h.Records("ci token refused").size(), c.ciRefusedLogged ? 1u : 0u);
  }
}

// The health check needs no credentials and answers on any Host, but credentials sent to it are
// still checked, and bad ones get the same 401 and challenge as anywhere else.
TEST(Authenticate, RefusesBadCredentialsEvenOnTheHealthCheckAndForeignHosts) {
  Harness h;
  h.Build();
  for (std::string host : {"dl.example.com", "elsewhere.test"}) {
    Answer ok = h.Do("GET", "/healthz", host);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
    EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain; charset=UTF-8");
    Answer bad = h.Do("GET", "/healthz", host, "Bearer dov_wrong");
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.headers.Get("WWW-Authenticate"), "Basic realm=\"dovrane\"");
  }
}

// Duplicate Authorization headers are a 400 before any credential check: authCalls stays 0 even
// when both copies hold the valid admin token or one is empty. Running each pair on /healthz as
// well shows the health check's shortcut does not skip this check.
TEST(Authenticate, TwoAuthorizationHeadersAreRefusedWhateverTheyHold) {
  const std::string admin = std::string("Bearer ") + Harness::kAdminToken;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {admin, admin},
      {admin, "Bearer dov_wrong"},
      {"Bearer dov_wrong", admin},
      {admin, ""},
  };
  for (const auto& [first, second] : pairs) {
    for (std::string path : {"/healthz", "/whoami"}) {
      SCOPED_TRACE(first + " / " + second + " on " + path);
      Harness h;
      Server& s = h.Build();
      addWhoAmI(s);
      Request r = Harness::Make("GET", path);
      r.headers.Add("Authorization", first);
      r.headers.Add("Authorization", second);
      // Inline must refuse, so the request goes through the full chain where the 400 is produced.
      EXPECT_FALSE(s.Inline(r));
      Answer a = h.Do(r);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "{\"error\":\"more than one Authorization header\"}\n");
      EXPECT_EQ(h.authCalls, 0);
    }
  }
}

// Inline holds only for GET /healthz with no Authorization header; a trailing slash, another path,
// or any credentials send the request through the normal chain.
TEST(Authenticate, OnlyTheHealthCheckWithoutCredentialsRunsInline) {
  Harness h;
  Server& s = h.Build();
  Request r = Harness::Make("GET", "/healthz");
  EXPECT_TRUE(s.Inline(r));
  r.headers.Add("Authorization", "Bearer x");
  EXPECT_FALSE(s.Inline(r));
  EXPECT_FALSE(s.Inline(Harness::Make("GET", "/healthz/")));
  EXPECT_FALSE(s.Inline(Harness::Make("GET", "/api/v1/apps")));
}

// A route that reads its whole body and answers with its size.
void addBodyReaders(Server& s) {
  // The route reads up to 2^31 bytes, far above any configured limit, so each 413 in the table
  // comes from the body limit step; the read error is wrapped with "read body", which shows in the
  // message but keeps its kind.
  auto reader = [](Request& req, Response& res) -> Status {
    auto all = ReadAll(req.Body(), size_t{1} << 31, "body");
    if (!all) return Fail(all.error().Wrap("read body"));
    res.Text(200, "text/plain", std::to_string(all->size()));
    return Ok();
  };
  // versions is the publish upload with its own larger limit; POST yank gets the ordinary write
  // limit; GET yank is a read, which is not limited at all.
  s.Routes().Add("POST", "/api/v1/apps/:app/versions", reader);
  s.Routes().Add("POST", "/api/v1/apps/:app/yank", reader);
  s.Routes().Add("GET", "/api/v1/apps/:app/yank", reader);
}

// declared is the Content-Length set on the request, with -1 meaning none; bodySize is how many
// bytes the body stream really holds, which may differ from declared.
struct LimitCase {
  std::string name, method, path;
  bool credentials;
  int64_t declared;  // Content-Length, or -1
  size_t bodySize;
  int status;
  std::string body;
};

// The ordinary write limit is 65536 bytes: 65536 passes and 65537 fails. A declared length over a
// limit is refused before the handler reads, so the plain message appears; an undeclared or
// understated length fails during the read, so the message carries "read body: ". Writes without
// credentials get 401 before any size check, even on unknown paths.
TEST(LimitBodies, CredentialsAndSizes) {
  const std::string tooLarge = "{\"error\":\"request body too large\"}\n";
  // The reading route wraps the read failure; its kind still gives 413.
  const std::string readTooLarge = "{\"error\":\"read body: request body too large\"}\n";
  const std::vector<LimitCase> cases = {
      {"write without credentials", "POST", "/api/v1/apps/a/yank", false, 10, 10, 401, k401Body},
      {"write to unknown path without credentials", "PUT", "/nowhere", false, -1, 0, 401, k401Body},
      {"delete without credentials", "DELETE", "/whoami", false, -1, 0, 401, k401Body},
      {"small write", "POST", "/api/v1/apps/a/yank", true, 10, 10, 200, "10"},
      {"write at the limit", "POST", "/api/v1/apps/a/yank", true, 65536, 65536, 200, "65536"},
      {"declared over the limit", "POST", "/api/v1/apps/a/yank", true, 70000, 0, 413, tooLarge},
      {"undeclared at the limit", "POST", "/api/v1/apps/a/yank", true, -1, 65536, 200, "65536"},
      {"undeclared over the limit", "POST", "/api/v1/apps/a/yank", true, -1, 65537, 413,
       readTooLarge},
      {"stream longer than declared", "POST", "/api/v1/apps/a/yank", true, 5, 70000, 413,
       readTooLarge},
      {"publish over the small limit", "POST", "/api/v1/apps/a/versions", true, 70000, 70000, 200,
       "70000"},
      {"publish undeclared", "POST", "/api/v1/apps/a/versions", true, -1, 200000, 200, "200000"},
      {"publish over its own limit", "POST", "/api/v1/apps/a/versions", true, 2000001, 0, 413,
       tooLarge},
      {"publish path of two segments is not the upload", "POST", "/api/v1/apps/a/b/versions", true,
       70000, 0, 413, tooLarge},
      {"reads are not limited", "GET", "/api/v1/apps/a/yank", false, -1, 100000, 200, "100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The publish rows work against max_publish_bytes: 2000001 declared is refused, 200000
    // undeclared passes. A path with two segments where :app stands does not match the upload
    // route, so it gets the small limit.
    h.cfg.storage.max_file_bytes = 1000000;
    h.cfg.storage.max_publish_bytes = 2000000;
    Server& s = h.Build();
    addBodyReaders(s);
    addWhoAmI(s);
    Request r = Harness::Make(c.method, c.path);
    if (c.credentials) r.headers.Add("Authorization", std::string("Bearer ") + Harness::kAdminToken);
    r.contentLength = c.declared;
    // Rows with a declared size over a limit have an empty stream, so their 413 can only come from
    // Content-Length.
    r.SetBody(std::make_unique<StringReader>(std::string(c.bodySize, 'x')));
    Answer a = h.Do(r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

// err is passed straight to Server::status without a request; logged says whether that mapping
// writes a "request failed" record.
struct StatusCase {
  std::string name;
  Error err;
  int code;
  std::string message;
  bool logged;  // "request failed"
};

// Kinds keep their prefix through Wrap, as in "publish: conflict: ...", except not found and
// credentials, whose text is replaced by a fixed phrase. A framework error keeps its text or takes
// the standard reason phrase, as 416 does. Only an error of no known kind becomes 500 "internal
// error" and is logged, with its real message in the record's err field so it stays out of the
// answer.
TEST(ErrorMapping, StatusOfEveryKindThroughWrapping) {
  const std::vector<StatusCase> cases = {
      {"not found always reads the same", Error::Of(service::kNotFound, "app \"x\"").Wrap("load"),
       404, "not found", false},
      {"credentials", Error::Of(service::kCredentials), 401, "credentials not accepted", false},
      {"forbidden keeps its text", Error::Of(service::kForbidden, "role read may not publish"), 403,
       "forbidden: role read may not publish", false},
      {"conflict", Error::Of(service::kConflict, "version 1.0.0 exists").Wrap("publish"), 409,
       "publish: conflict: version 1.0.0 exists", false},
      {"invalid", Error::Of(service::kInvalid, "at most 32 files"), 400, "invalid: at most 32 files",
       false},
      {"framework error with text", HTTPError(413, "request body too large"), 413,
       "request body too large", false},
      {"framework error without text", HTTPError(416), 416, "Requested Range Not Satisfiable",
       false},
      {"framework error wrapped", HTTPError(405, "Method Not Allowed").Wrap("route"), 405,
       "route: Method Not Allowed", false},
      {"anything else", Error("disk on fire"), 500, "internal error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Server& s = h.Build();
    auto [code, msg] = s.status(c.err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(msg, c.message);
    auto failed = h.Records("request failed");
    ASSERT_EQ(failed.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(failed[0]["err"], c.err.message());
    }
  }
}

TEST(ErrorMapping, ErrorResponsesReplaceTypeAndCachingAndEscape) {
  Harness h;
  Server& s = h.Build();
  s.Routes().Add("GET", "/file", [](Request&, Response& res) -> Status {
    res.Header().Set("Content-Type", "application/octet-stream");
    res.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
    return Fail(Error::Of(service::kInvalid, "name <a&b> is bad"));
  });
  Answer a = h.Do("GET", "/file");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid: name \\u003ca\\u0026b\\u003e is bad\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.Count("Content-Type"), 1);
  EXPECT_EQ(a.headers.Count("Cache-Control"), 1);
}

// Once Stream has started a 200 answer, a later failure changes nothing sent: the partial body
// stands, no "request failed" record is written, and the access log shows 200 and the 7 bytes
// actually sent.
TEST(ErrorMapping, AnErrorAfterTheBodyStartedChangesNothing) {
  Harness h;
  Server& s = h.Build();
  s.Routes().Add("GET", "/download", [](Request&, Response& res) -> Status {
    res.Header().Set("Content-Type", "application/octet-stream");
    res.Stream(200, std::make_unique<StringReader>("partial"), 7);
    return Fail(Error("store read failed"));
  });
  Answer a = h.Do("GET", "/download");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "partial");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(h.Records("request failed").empty());
  auto http = h.Records("http");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0]["status"], 200);
  EXPECT_EQ(http[0]["bytes"], 7);
}

TEST(Recover, AFaultIsAnswered500AndLoggedTwice) {
  // raise throws one kind of value; err is the text both log records must show for it: the
  // exception's message, the thrown string, or "unknown fault" for anything else.
  struct Fault {
    std::string name;
    std::function<void()> raise;
    std::string err;
  };
  const std::vector<Fault> faults = {
      {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"text", [] { throw std::string("thrown text"); }, "thrown text"},
      {"other value", [] { throw 42; }, "unknown fault"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Harness h;
    Server& s = h.Build();
    // Capturing f by reference holds because the route is called only inside this iteration, while
    // faults still lives.
    s.Routes().Add("GET", "/fault", [&f](Request&, Response&) -> Status {
      f.raise();
      return Ok();
    });
    Answer a = h.Do("GET", "/fault");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\":\"internal error\"}\n");
    // Exactly two records in this order: the recovery record at ERROR with the fault and a
    // non-empty stack of at most 4096 bytes, then the same "request failed" record an ordinary
    // internal error gives.
    auto lines = h.Records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], "panic recovered");
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["err"], f.err);
    EXPECT_FALSE(lines[0]["stack"].get<std::string>().empty());
    EXPECT_LE(lines[0]["stack"].get<std::string>().size(), 4096u);
    EXPECT_EQ(lines[1]["msg"], "request failed");
    EXPECT_EQ(lines[1]["err"], f.err);
    // The server goes on serving.
    EXPECT_EQ(h.Do("GET", "/healthz").status, 200);
  }
}

// The regex pins the field order, time, level, msg, method, host, path, status, bytes, ms, actor,
// and the trailing newline; ms is only checked to be digits. Host is logged as sent, with case and
// port kept. bytes is the body size: "ok" is 2, "token:ops" is 9, and the 404 JSON body with its
// newline is 22.
TEST(AccessLog, OneLineWithItsAttributesInOrder) {
  Harness h;
  addWhoAmI(h.Build());
  h.Do("GET", "/healthz", "DL.example.com:8443");
  h.Do("POST", "/whoami", "dl.example.com", std::string("Bearer ") + Harness::kAdminToken);
  h.Do("GET", "/nowhere");
  auto raw = h.RawLines();
  ASSERT_EQ(raw.size(), 3u);
  const RE2 order(
      R"re(\{"time":"[^"]+","level":"INFO","msg":"http","method":"([A-Z]+)","host":"([^"]*)","path":"([^"]*)","status":(\d+),"bytes":(\d+),"ms":\d+,"actor":"([^"]*)"\}\n)re");
  struct Want {
    std::string method, host, path, status, bytes, actor;
  };
  const std::vector<Want> want = {
      {"GET", "DL.example.com:8443", "/healthz", "200", "2", "anonymous"},
      {"POST", "dl.example.com", "/whoami", "200", "9", "token:ops"},
      {"GET", "dl.example.com", "/nowhere", "404", "22", "anonymous"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(raw[i]);
    std::string method, host, path, status, bytes, actor;
    ASSERT_TRUE(RE2::FullMatch(raw[i], order, &method, &host, &path, &status, &bytes, &actor));
    EXPECT_EQ(method, want[i].method);
    EXPECT_EQ(host, want[i].host);
    EXPECT_EQ(path, want[i].path);
    EXPECT_EQ(status, want[i].status);
    EXPECT_EQ(bytes, want[i].bytes);
    EXPECT_EQ(actor, want[i].actor);
  }
}

// A write without credentials is refused 401 before routing, yet it still gets one access log line
// with that status and the anonymous actor.
TEST(AccessLog, RefusedRequestsAreLoggedWithTheirStatus) {
  Harness h;
  h.Build();
  h.Do("PUT", "/api/v1/apps/x", "dl.example.com");
  auto http = h.Records("http");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0]["status"], 401);
  EXPECT_EQ(http[0]["actor"], "anonymous");
}

// 404 and 405 carry the standard reason phrase as JSON; Allow lists OPTIONS first and then the
// route's methods in the order registered. OPTIONS on a known path answers 204 with the same Allow
// and no body.
TEST(Routing, NotFoundMethodNotAllowedAndOptions) {
  Harness h;
  Server& s = h.Build();
  s.Routes().Add({"GET", "POST"}, "/api/v1/apps", [](Request&, Response& res) -> Status {
    res.Text(200, "text/plain", "apps");
    return Ok();
  });
  const std::string bearer = std::string("Bearer ") + Harness::kAdminToken;
  Answer nf = h.Do("GET", "/nowhere");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"Not Found\"}\n");
  // The bearer is needed: without credentials a DELETE is answered 401 before routing could give
  // the 405.
  Answer na = h.Do("DELETE", "/api/v1/apps", "dl.example.com", bearer);
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "{\"error\":\"Method Not Allowed\"}\n");
  EXPECT_EQ(na.headers.Get("Allow"), "OPTIONS, GET, POST");
  Answer opt = h.Do("OPTIONS", "/api/v1/apps");
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.headers.Get("Allow"), "OPTIONS, GET, POST");
  EXPECT_EQ(opt.body, "");
  Answer put = h.Do("PUT", "/healthz", "dl.example.com", bearer);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.Get("Allow"), "OPTIONS, GET, HEAD");
  // HEAD is the health check's own route, not a path for the app routes.
  Answer head = h.Do("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/plain; charset=UTF-8");
}

// hostOf drops leading scheme prefixes, even two, then any path, then the port, and lowercases. A
// bracketed IPv6 address behind a scheme loses its brackets, while bare "[::1]" is kept whole,
// more than one colon without brackets is left as it stands, an empty port is dropped, and empty
// input stays empty.
TEST(Helpers, HostOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dl.example.com", "dl.example.com"},
      {"http://DL.Example.com:8080/base/", "dl.example.com"},
      {"https://http://twice.test/x", "twice.test"},
      {"dl.example.com:443", "dl.example.com"},
      {"Example.COM", "example.com"},
      {"https://[::1]:8443/x", "::1"},
      {"[::1]", "[::1]"},
      {"a:b:c", "a:b:c"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hostOf(in), out) << in;
}

// cors allows any origin and exposes ETag, Content-Length and Content-Range to scripts; actorFrom
// gives "anonymous" with no Token when the request has no actor, and "token:" plus the label when
// it carries a token.
TEST(Helpers, CorsAndActorFrom) {
  Response res;
  cors(res);
  EXPECT_EQ(res.Header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.Header().Get("Access-Control-Expose-Headers"), "ETag, Content-Length, Content-Range");
  Request anonymous;
  EXPECT_EQ(actorFrom(anonymous).Name(), "anonymous");
  EXPECT_FALSE(actorFrom(anonymous).Token);
  Request withToken;
  withToken.actor = service::Actor{};
  withToken.actor->Token = models::Token{};
  withToken.actor->Token->Label = "t";
  EXPECT_EQ(actorFrom(withToken).Name(), "token:t");
}

}  // namespace
}  // namespace dovrane::server
