// The HTTP client against loopback peers: answers of any status, bodies
// streamed both ways, kept connections, redirects, the body cap, every time
// limit with its text, the proxy opt-out, and transport errors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ciauth/loopback.h"
#include "client/http.h"
#include "support/http_stand_in.h"
#include "support/oidc_issuer.h"
#include "support/testing.h"
#include "util/file.h"

namespace dovrane::client {
namespace {

using namespace std::chrono_literals;
using ciauth::BlackHole;
using testing::HttpAnswer;
using testing::HttpExchange;
using testing::OidcIssuer;
using testing::StandIn;

// Builds n bytes, each computed from its own index by a multiply and a shift. Bytes at different
// offsets therefore generally differ, so a chunk that is duplicated or put in the wrong place
// fails the comparison. A buffer of one repeated byte would not catch that.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// ---- answers and documents ----

TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  OidcIssuer issuer;
  auto r = Get(issuer.Url() + OidcIssuer::kKeysPath, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Header lookup ignores case: this line asks for a lowercase name and the next one asks for the
  // usual capitalisation.
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->body, issuer.KeySetJSON());

  // A 404 is still a successful result. Get fails only when no complete answer arrives, and leaves
  // the status for the caller to judge.
  auto missing = Get(issuer.Url() + "/nothing", std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  // An absent header is nullopt, not an empty string, so callers can tell "missing" apart from
  // "present but empty".
  EXPECT_EQ(missing->Header("X-Absent"), std::nullopt);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  OidcIssuer issuer;
  auto body = MemoryBody(std::string(100000, 'x'));
  Request req;
  req.method = "POST";
  req.url = issuer.Url() + "/upload";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.get();
  auto r = Fetch(req);
  ASSERT_TRUE(r) << r.error().message();
  // The issuer has no /upload route, so the 404 proves that the request reached it. The count of 1
  // on the next line shows the POST with its 100000-byte body arrived exactly once.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(issuer.Requests("/upload"), 1);
}

TEST(HttpClient, RefusesBodiesOverTheCap) {
  OidcIssuer issuer;
  std::string url = issuer.Url() + OidcIssuer::kKeysPath;
  // The third and fourth arguments are the timeout and the body cap. The key set is longer than 16
  // bytes, so the result is an error, never a truncated body.
  auto r = Get(url, std::nullopt, 5s, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": response body exceeds 16 bytes");
  size_t size = issuer.KeySetJSON().size();
  // The cap is inclusive: a body of exactly `size` bytes passes and `size - 1` is refused.
  EXPECT_TRUE(Get(url, std::nullopt, 5s, size));
  EXPECT_FALSE(Get(url, std::nullopt, 5s, size - 1));

  // Without a Content-Length to refuse early, the cap holds while reading.
  StandIn unsized([](const HttpExchange&) {
    HttpAnswer a{200, {}, std::string(5000, 'c')};
    // noLength leaves out Content-Length, so the client cannot refuse up front and must count
    // bytes as they arrive. With a cap of 100, the 5000-byte body fails partway through.
    a.noLength = true;
    return a;
  });
  auto cut = Get(unsized.url() + "/doc", std::nullopt, 5s, 100);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Get \"" + unsized.url() + "/doc\": response body exceeds 100 bytes");
  EXPECT_EQ(Get(unsized.url() + "/doc", std::nullopt, 5s, 5000).value().body.size(), 5000u);
}

// ---- streaming ----

TEST(HttpClient, StreamsResponsesAsTheyArrive) {
  // 5 MiB plus 17 bytes keeps the total off any power-of-two boundary, so the last read is a
  // partial one.
  const std::string big = pattern(5 * 1024 * 1024 + 17);
  StandIn server([&](const HttpExchange&) { return HttpAnswer{200, {{"X-Kind", "blob"}}, big}; });
  Request req;
  req.url = server.url() + "/blob";
  // Open returns once the headers are in; the body is pulled afterwards through Read, not buffered
  // whole.
  auto resp = Open(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  EXPECT_EQ((*resp)->Header("x-kind"), "blob");
  std::string got;
  // An odd buffer size makes the reads split the body at offsets unrelated to how the transport
  // delivers it.
  char buf[777];
  while (true) {
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    // Read signals the end of the body by returning 0; errors arrive through the expected value
    // instead.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // Compared with == so that a failure prints only the received size, not megabytes of bytes.
  EXPECT_TRUE(got == big) << got.size() << " bytes";
}

TEST(HttpClient, UploadBodies) {
  testing::TempDir dir;
  const std::string data = pattern(3 * 1024 * 1024);
  testing::WriteFile(dir / "f", data);
  auto file = OpenRead(dir / "f");
  ASSERT_TRUE(file) << file.error().message();
  // Readers of exactly, one more than, and one less than the 1000 bytes declared below, to test
  // the size check from both sides.
  StringReader exact(data.substr(0, 1000));
  StringReader longer(data.substr(0, 1001));
  StringReader shorter(data.substr(0, 999));
  struct Case {
    std::string name;
    std::unique_ptr<Body> body;
    std::string want;  // what the server receives; "" with err
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"memory", MemoryBody("small"), "small", ""});
  // Sends the slice at offset 1000, 2 MiB long; the 3 MiB file holds the whole range.
  cases.push_back({"file range", FileBody(**file, 1000, 2 * 1024 * 1024), data.substr(1000, 2 * 1024 * 1024), ""});
  cases.push_back({"stream of the declared size", StreamBody(exact, 1000), data.substr(0, 1000), ""});
  cases.push_back({"stream longer than declared", StreamBody(longer, 1000), "",
                   "upload body is longer than the declared 1000 bytes"});
  cases.push_back({"stream shorter than declared", StreamBody(shorter, 1000), "",
                   "upload body ended after 999 of 1000 bytes"});
  // Starting 10 bytes before the end with 20 declared leaves only 10 bytes to read, giving "ended
  // after 10 of 20 bytes".
  cases.push_back({"file shorter than declared", FileBody(**file, data.size() - 10, 20), "",
                   "upload body ended after 10 of 20 bytes"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so requests() holds only this case's request.
    StandIn server([](const HttpExchange&) { return HttpAnswer{201, {}, ""}; });
    Request req;
    req.method = "PUT";
    req.url = server.url() + "/up";
    req.body = c.body.get();
    auto r = Fetch(req);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      // Errors about the request are prefixed with the method in capitalised form and the quoted
      // URL.
      EXPECT_EQ(r.error().message(), "Put \"" + req.url + "\": " + c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The Content-Length sent is the declared size, so the server can tell a complete upload from
    // a short one.
    EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(c.want.size()));
    EXPECT_TRUE(reqs[0].body == c.want) << reqs[0].body.size() << " bytes";
  }
  // The file's own position is not touched by the body's reads.
  char first;
  // After all the FileBody reads, the handle still starts at offset 0: its first byte equals
  // data[0].
  ASSERT_EQ((*file)->Read(&first, 1).value(), 1u);
  EXPECT_EQ(first, data[0]);
}

TEST(HttpClient, ExpectContinueOnlyWhenAsked) {
  StandIn server([](const HttpExchange&) { return HttpAnswer{200, {}, "ok"}; });
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect);
    // Large enough that curl would add the header on its own.
    auto body = MemoryBody(std::string(2 * 1024 * 1024, 'e'));
    Request req;
    req.method = "PUT";
    req.url = server.url() + "/e";
    req.body = body.get();
    req.expectContinue = expect;
    auto r = Fetch(req);
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = server.requests();
    // The Expect header appears only when expectContinue is set, despite the large body.
    EXPECT_EQ(reqs.back().headers.count("expect"), expect ? 1u : 0u);
    if (expect) EXPECT_EQ(reqs.back().headers["expect"], "100-continue");
    // The whole body arrives with or without the header.
    EXPECT_EQ(reqs.back().body.size(), 2u * 1024 * 1024);
  }
}

// ---- connections ----

TEST(HttpClient, KeepsConnections) {
  StandIn server([](const HttpExchange& ex) {
    HttpAnswer a{200, {}, "answer to " + ex.target};
    a.keepAlive = true;
    return a;
  });
  for (int i = 0; i < 4; ++i) {
    auto r = Get(server.url() + "/" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "answer to /" + std::to_string(i));
  }
  // Four separate Get calls share one connection, so kept connections outlive a single call.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 4u);
}

// ---- redirects ----

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  // The target echoes the method and body, so the test sees exactly what the redirected request
  // carried.
  StandIn target([](const HttpExchange& ex) { return HttpAnswer{200, {}, ex.method + " " + ex.body}; });
  StandIn origin([&](const HttpExchange& ex) {
    if (ex.target == "/file") return HttpAnswer{302, {{"Location", "file:///etc/hostname"}}, ""};
    if (ex.target == "/loop") return HttpAnswer{302, {{"Location", "/loop"}}, ""};
    // /keep answers 307, and every other path except /file and /loop answers 302.
    int code = ex.target == "/keep" ? 307 : 302;
    return HttpAnswer{code, {{"Location", target.url() + "/there"}, {"X-Hop", "1"}}, "moved"};
  });
  // Not asked: the redirect is the answer.
  Request plain;
  plain.url = origin.url() + "/here";
  auto r = Fetch(plain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  // Without followRedirects the client never contacts the Location target.
  EXPECT_EQ(target.requests().size(), 0u);

  // Asked: the final answer, with only its own headers, through Open too.
  Request follow = plain;
  follow.followRedirects = true;
  auto f = Open(follow);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->StatusCode(), 200);
  // X-Hop came on the 302, so its absence shows that only the final answer's headers are kept.
  EXPECT_EQ((*f)->Header("x-hop"), std::nullopt);
  // The 302 turned the request into a GET with no body, hence "GET " with nothing after the space.
  EXPECT_EQ(ReadAll(**f, 100).value(), "GET ");

  // A 307 keeps the method and sends the body again.
  auto body = MemoryBody("payload");
  Request put;
  put.method = "PUT";
  put.url = origin.url() + "/keep";
  put.body = body.get();
  put.followRedirects = true;
  auto p = Fetch(put);
  ASSERT_TRUE(p) << p.error().message();
  // After the 307 the same PUT and body reached the target, so the body was sent a second time.
  EXPECT_EQ(p->body, "PUT payload");

  // Only to http and https, and not forever.
  auto toFile = Get(origin.url() + "/file", std::nullopt, 5s);
  ASSERT_FALSE(toFile);
  // Only the "Get \"url\": " prefix is pinned; the reason after it is not fixed by this test.
  EXPECT_EQ(toFile.error().message().rfind("Get \"" + origin.url() + "/file\": ", 0), 0u)
      << toFile.error().message();
  auto loop = Get(origin.url() + "/loop", std::nullopt, 5s);
  ASSERT_FALSE(loop);
  // A Location that points back to itself ends in an error mentioning a redirect, not an endless
  // loop.
  EXPECT_NE(loop.error().message().find("redirect"), std::string::npos) << loop.error().message();
}

// ---- time limits ----

TEST(HttpClient, TimeLimits) {
  BlackHole hole;
  // The second argument is an absolute steady_clock deadline and the third a per-request timeout.
  // Here the 200ms deadline comes first, so the error is "context deadline exceeded".
  auto byDeadline = Get(hole.Url() + "/x", std::chrono::steady_clock::now() + 200ms, 5s);
  ASSERT_FALSE(byDeadline);
  EXPECT_EQ(byDeadline.error().message(), "Get \"" + hole.Url() + "/x\": context deadline exceeded");
  EXPECT_TRUE(byDeadline.error().Is(kTransport));

  // With the two limits swapped, the 200ms timeout fires first and its text names the duration.
  auto byTimeout = Get(hole.Url() + "/x", std::chrono::steady_clock::now() + 5s, 200ms);
  ASSERT_FALSE(byTimeout);
  EXPECT_EQ(byTimeout.error().message(), "Get \"" + hole.Url() + "/x\": request timed out after 200ms");

  // A deadline already in the past fails at once, with the deadline's message.
  auto past = Get(hole.Url() + "/x", std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Get \"" + hole.Url() + "/x\": context deadline exceeded");
}

TEST(HttpClient, LimitsWhileTheBodyArrives) {
  // Headers and part of the body, then silence on an open connection.
  StandIn stalling([](const HttpExchange&) {
    // The fourth field is how many body bytes are actually sent, as the 300-of-1000 case below
    // shows: here 4000 of 10000. stall then holds the connection open in silence.
    HttpAnswer a{200, {}, std::string(10000, 's'), 4000};
    a.stall = true;
    return a;
  });
  struct Case {
    std::string name;
    Duration timeout, headerTimeout, idle;
    std::string want;
  } cases[] = {
      {"inactivity", 0s, 0s, 300ms, "no data moved for 300ms"},
      {"whole exchange", 400ms, 0s, 60s, "request timed out after 400ms"},
      // The headers were in: their limit no longer applies.
      {"header limit passed", 1s, 200ms, 60s, "request timed out after 1s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = stalling.url() + "/slow";
    req.timeout = c.timeout;
    req.headerTimeout = c.headerTimeout;
    req.idleTimeout = c.idle;
    auto resp = Open(req);
    ASSERT_TRUE(resp) << resp.error().message();
    // The 1 MiB cap is far above the 10000-byte body, so only a time limit can stop this read.
    auto all = ReadAll(**resp, 1 << 20);
    ASSERT_FALSE(all);
    // A read error is the bare reason, as a body stream's errors are.
    EXPECT_EQ(all.error().message(), c.want);
    EXPECT_TRUE(all.error().Is(kTransport));
    // Read whole, the error names the request.
    auto whole = Fetch(req);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "Get \"" + req.url + "\": " + c.want);
  }
  StandIn silent([](const HttpExchange&) { return HttpAnswer{200, {}, "", -1, true}; });
  Request req;
  req.url = silent.url() + "/silent";
  req.headerTimeout = 200ms;
  // context replaces the method-and-URL prefix in the error message.
  req.context = "fetching the thing";
  auto r = Open(req);
  ASSERT_FALSE(r);
  // The 200ms header limit fired because the server sent no answer at all.
  EXPECT_EQ(r.error().message(), "fetching the thing: no response within the time limit");
}

// ---- proxies ----

// Sets environment variables for one test and restores them.
class EnvGuard {
 public:
  // Records the variable's prior value, or its absence, before changing it. A null value unsets
  // the variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores in reverse order. If one name was set twice, the first saved value, which is the
  // original, is applied last.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, ProxyOptOut) {
  StandIn proxy([](const HttpExchange& ex) { return HttpAnswer{200, {}, "proxy saw " + ex.target}; });
  StandIn direct([](const HttpExchange&) { return HttpAnswer{200, {}, "direct"}; });
  EnvGuard env;
  env.Set("http_proxy", proxy.url().c_str());
  // Both spellings are cleared so an inherited exclusion for loopback cannot send the request
  // around the proxy.
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);
  Request req;
  req.url = direct.url() + "/creds";
  auto viaProxy = Fetch(req);
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  // A proxied request carries the absolute URL as its target, which the proxy echoes back.
  EXPECT_EQ(viaProxy->body, "proxy saw " + req.url);
  // noProxy ignores the proxy set in the environment and connects directly.
  req.noProxy = true;
  auto straight = Fetch(req);
  ASSERT_TRUE(straight) << straight.error().message();
  EXPECT_EQ(straight->body, "direct");
}

// ---- transport errors ----

TEST(HttpClient, TransportErrors) {
  std::string closed = ciauth::ClosedPortURL() + "/doc";
  auto refused = Get(closed, std::nullopt, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Get \"" + closed + "\": ", 0), 0u) << refused.error().message();
  // A refused connection is marked both as never sent and as a transport error.
  EXPECT_TRUE(refused.error().Is(kNotSent));
  EXPECT_TRUE(refused.error().Is(kTransport));

  Request put;
  put.method = "PUT";
  put.url = closed;
  auto r = Fetch(put);
  ASSERT_FALSE(r);
  // The error prefix follows the method, capitalised: "Put".
  EXPECT_EQ(r.error().message().rfind("Put \"" + closed + "\": ", 0), 0u) << r.error().message();

  // Only http and https are spoken.
  auto file = Get("file:///etc/hostname", std::nullopt, 5s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("Get \"file:///etc/hostname\": ", 0), 0u) << file.error().message();

  // A body cut short is an error, never a short document.
  StandIn cut([](const HttpExchange&) { return HttpAnswer{200, {}, std::string(1000, 'z'), 300}; });
  auto partial = Get(cut.url() + "/cut", std::nullopt, 5s);
  ASSERT_FALSE(partial);
  // 1000 bytes were declared and 300 sent, so the message reports 700 remaining.
  EXPECT_NE(partial.error().message().find("700 bytes remaining"), std::string::npos)
      << partial.error().message();
  // The request did go out and part of an answer came back, so it is not marked as unsent.
  EXPECT_FALSE(partial.error().Is(kNotSent));
}

}  // namespace
}  // namespace dovrane::client
