// The server over real sockets, in this process: keep-alive, streamed bodies
// both ways, body limits, malformed and hostile clients, faults, and the
// graceful shutdown. The tests add their own routes for reading and
// streaming bodies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/harness.h"
#include "server/http/engine.h"
#include "support/http_client_test_helper.h"
#include "support/testing.h"

namespace dovrane::server {
namespace {

using namespace std::chrono_literals;
using dovrane::testing::RawConn;
using dovrane::testing::RawResponse;
using testing::Harness;

const std::string kBearer = std::string("Bearer ") + Harness::kAdminToken;

// Bytes of a recognisable pattern, so that a reordered or lost chunk shows.
char patternAt(int64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
std::string pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = patternAt(i);
  return s;
}

// A stream of n pattern bytes (n < 0: endless), optionally slow.
class PatternStream : public ReadStream {
 public:
  PatternStream(int64_t n, std::chrono::milliseconds pause, std::atomic<int>* closed = nullptr)
      : left_(n), pause_(pause), closed_(closed) {}
  ~PatternStream() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    size_t k = std::min<size_t>(n, 4096);
    if (left_ > 0) k = std::min<size_t>(k, static_cast<size_t>(left_));
    for (size_t i = 0; i < k; ++i) buf[i] = patternAt(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    if (left_ > 0) left_ -= static_cast<int64_t>(k);
    return k;
  }
  void Close() override {
    if (!closedOnce_ && closed_) closed_->fetch_add(1);
    closedOnce_ = true;
  }

 private:
  int64_t left_;
  int64_t pos_ = 0;
  std::chrono::milliseconds pause_;
  std::atomic<int>* closed_;
  bool closedOnce_ = false;
};

// A server on a loopback port with the test routes, run on its own thread.
class Live {
 public:
  // On onPort, or on any free port when it is 0.
  explicit Live(http::Options opts = {}, int onPort = 0) {
    Server& s = h.Build();
    addRoutes(s);
    opts.host = "127.0.0.1";
    opts.port = onPort;
    if (opts.threads == 0) opts.threads = 2;
    if (opts.workers == 0) opts.workers = 4;
    engine = std::make_unique<http::Engine>(opts, TransportApp(s));
    Status st = engine->Listen();
    EXPECT_TRUE(st) << st.error().message();
    port = engine->Port();
    runner = std::thread([this] { engine->Run(); });
  }
  ~Live() { Stop(0ms); }

  void Stop(std::chrono::milliseconds grace) {
    if (!runner.joinable()) return;
    engine->Shutdown(grace);
    runner.join();
  }

  // Waits until the server holds exactly n connections; false on timeout.
  bool WaitConnections(int n, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (engine->Connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Req(std::string_view method, std::string_view target,
                      std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: dl.example.com\r\n" + std::string(extra) + "\r\n";
  }

  Harness h;
  std::unique_ptr<http::Engine> engine;
  int port = 0;
  std::thread runner;
  std::atomic<int> streamsClosed{0};
  dovrane::testing::TempDir dir;

 private:
  void addRoutes(Server& s) {
    // Reads the body in small pieces and answers "<bytes> <pattern ok>".
    auto reader = [](Request& req, Response& res) -> Status {
      char buf[1000];
      int64_t total = 0;
      bool same = true;
      while (true) {
        DOVRANE_ASSIGN(size_t n, req.Body().Read(buf, sizeof buf));
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) same = same && buf[i] == patternAt(total + static_cast<int64_t>(i));
        total += static_cast<int64_t>(n);
      }
      res.Text(200, "text/plain", std::to_string(total) + (same ? " same" : " different"));
      return Ok();
    };
    s.Routes().Add("POST", "/api/v1/apps/:app/versions", reader);
    s.Routes().Add("POST", "/api/v1/apps/:app/yank", reader);
    s.Routes().Add({"GET", "HEAD"}, "/sized/:n", [this](Request& req, Response& res) -> Status {
      int64_t n = std::stoll(std::string(req.Param("n")));
      res.Stream(200, std::make_unique<PatternStream>(n, 0ms, &streamsClosed), n);
      return Ok();
    });
    s.Routes().Add("GET", "/chunked/:n", [this](Request& req, Response& res) -> Status {
      int64_t n = std::stoll(std::string(req.Param("n")));
      res.Stream(200, std::make_unique<PatternStream>(n, 0ms, &streamsClosed), -1);
      return Ok();
    });
    s.Routes().Add("GET", "/slow/:n", [this](Request& req, Response& res) -> Status {
      int64_t n = std::stoll(std::string(req.Param("n")));
      res.Stream(200, std::make_unique<PatternStream>(n, 20ms, &streamsClosed), n);
      return Ok();
    });
    s.Routes().Add("GET", "/endless", [this](Request&, Response& res) -> Status {
      res.Stream(200, std::make_unique<PatternStream>(-1, 0ms, &streamsClosed), -1);
      return Ok();
    });
    s.Routes().Add({"GET", "HEAD"}, "/file", [this](Request&, Response& res) -> Status {
      std::string path = dir / "blob";
      if (!std::filesystem::exists(path)) dovrane::testing::WriteFile(path, pattern(3 << 20));
      DOVRANE_ASSIGN(Reader r, OpenFile(path));
      res.Header().Set("Content-Type", "application/octet-stream");
      res.Stream(200, std::move(r), 3 << 20);
      return Ok();
    });
    s.Routes().Add("GET", "/sparse", [this](Request&, Response& res) -> Status {
      // Larger than any socket buffer, so a client that stops reading
      // leaves the server waiting to write.
      const int64_t size = int64_t{1} << 30;
      std::string path = dir / "sparse";
      if (!std::filesystem::exists(path)) {
        dovrane::testing::WriteFile(path, "");
        std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
      }
      DOVRANE_ASSIGN(Reader r, OpenFile(path));
      res.Stream(200, std::move(r), size);
      return Ok();
    });
    // Answers the body length the transport announced and what was read.
    s.Routes().Add("POST", "/length", [](Request& req, Response& res) -> Status {
      DOVRANE_ASSIGN(std::string body, ReadAll(req.Body(), 1 << 20, "body"));
      res.Text(200, "text/plain", fmt::format("{} {}", req.contentLength, body.size()));
      return Ok();
    });
    s.Routes().Add("GET", "/fault", [](Request&, Response&) -> Status {
      throw std::runtime_error("handler bug");
    });
  }
};

TEST(Transport, KeepAliveAndPipelinedRequests) {
  Live live;
  RawConn c(live.port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(live.Req("GET", "/healthz") + live.Req("GET", "/nowhere") +
                     live.Req("GET", "/sized/10")));
  auto a = c.Read(), b = c.Read(), d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  EXPECT_TRUE(a->HasHeader("Date"));
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->body, "{\"error\":\"Not Found\"}\n");
  EXPECT_EQ(d->body, pattern(10));
  // HEAD on the health check: its head, no body, and the connection goes on.
  ASSERT_TRUE(c.Send(live.Req("HEAD", "/healthz") + live.Req("GET", "/sized/3")));
  auto head = c.Read(20s, true), after = c.Read();
  ASSERT_TRUE(head && after);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "2");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(after->body, pattern(3));
  ASSERT_TRUE(c.Send(live.Req("GET", "/healthz", "Connection: close\r\n")));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Transport, StreamsBodiesBothWays) {
  Live live;
  const int64_t big = 5 << 20;
  const std::string body = pattern(big);
  {  // declared length
    RawConn c(live.port);
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/versions",
                                    "Authorization: " + kBearer + "\r\nContent-Length: " +
                                        std::to_string(big) + "\r\n") + body));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(big) + " same");
  }
  {  // chunked, in uneven chunks
    RawConn c(live.port);
    std::string chunked;
    for (int64_t off = 0; off < big;) {
      int64_t n = std::min<int64_t>(big - off, 1 + (off % 70001));
      chunked += fmt::format("{:x}\r\n", n) + body.substr(off, n) + "\r\n";
      off += n;
    }
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/versions",
                                    "Authorization: " + kBearer + "\r\nTransfer-Encoding: chunked\r\n") +
                       chunked));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(big) + " same");
  }
  RawConn c(live.port);
  for (const char* target : {"/sized/3000000", "/chunked/3000000", "/file"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.Send(live.Req("GET", target)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), std::string_view(target) == "/file" ? size_t{3 << 20} : 3000000u);
    EXPECT_TRUE(r->body == pattern(static_cast<int64_t>(r->body.size())));
  }
  ASSERT_TRUE(c.Send(live.Req("HEAD", "/file")));
  auto head = c.Read(20s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(3 << 20));
  // Nothing of the body followed: the next answer comes straight after.
  ASSERT_TRUE(c.Send(live.Req("GET", "/healthz")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
  EXPECT_TRUE(live.WaitConnections(1));
  EXPECT_EQ(live.streamsClosed.load(), 2);  // /sized and /chunked streams, closed
}

TEST(Transport, ExpectContinue) {
  Live live;
  RawConn c(live.port);
  const std::string body = pattern(1000);
  ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/versions",
                                  "Authorization: " + kBearer +
                                      "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n")));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1000 same");

  // Refused before the body is asked for: no "100 Continue", and the
  // connection closes since the client may still send the body.
  RawConn d(live.port);
  ASSERT_TRUE(d.Send(live.Req("POST", "/api/v1/apps/tool/yank",
                                  "Authorization: " + kBearer +
                                      "\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n")));
  auto refused = d.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(d.WaitClosed());
}

TEST(Transport, BodyLimitsWithAndWithoutDeclaredLength) {
  Live live;
  {  // declared: answered before the body is sent
    RawConn c(live.port);
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/yank",
                                    "Authorization: " + kBearer + "\r\nContent-Length: 70000\r\n")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
  }
  {  // chunked: the read past the limit fails
    RawConn c(live.port);
    std::string chunked = fmt::format("{:x}\r\n", 70000) + pattern(70000) + "\r\n0\r\n\r\n";
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/yank",
                                    "Authorization: " + kBearer + "\r\nTransfer-Encoding: chunked\r\n") +
                       chunked));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {  // without credentials nothing is read at all
    RawConn c(live.port);
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/yank", "Content-Length: 5\r\n") + "hello"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"dovrane\"");
  }
  auto ok = dovrane::testing::HttpCall(live.port, "GET", "/healthz", {}, {}, "dl.example.com");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A request with neither Content-Length nor Transfer-Encoding has no body:
// the handler sees a length of 0 and the next request on the connection is
// not taken for a body.
TEST(Transport, ARequestWithoutLengthOrChunkedHasNoBody) {
  Live live;
  RawConn c(live.port);
  const std::string auth = "Authorization: " + kBearer + "\r\n";
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(c.Send("POST /length " + std::string(version) +
                       "\r\nHost: dl.example.com\r\nConnection: keep-alive\r\n" + auth + "\r\n" +
                       live.Req("POST", "/length", auth + "Content-Length: 3\r\n") + "abc"));
    auto none = c.Read(), declared = c.Read();
    ASSERT_TRUE(none && declared);
    EXPECT_EQ(none->body, "0 0");
    EXPECT_EQ(declared->body, "3 3");
  }
  ASSERT_TRUE(c.Send(live.Req("POST", "/length", auth + "Transfer-Encoding: chunked\r\n") + "2\r\nab\r\n0\r\n\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "-1 2");
}

// The header of an authenticated chunked write to target.
std::string chunkedWrite(std::string_view target) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: dl.example.com\r\nAuthorization: " + kBearer +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Refused before routing, in the same JSON error form as every other
// refusal, and the connection closes.
TEST(Transport, MalformedRequestsAreRefusedAndClosed) {
  Live live;
  struct Case {
    std::string name, bytes;
    int status;           // 0: closed without an answer
    std::string message;  // the "error" member; its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"garbage line", "GARBAGE\r\n\r\n", 400, "malformed request: ..."},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400, "malformed request: ..."},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400, "malformed request: ..."},
      {"bad escape in the query", "GET /?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed request target"},
      {"character a URL cannot hold", "GET /a{b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed request target"},
      {"target not a path", "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed request target"},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n", 400, "missing Host header"},
      {"two hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one Host header"},
      {"two hosts on HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "more than one Host header"},
      {"negative length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400,
       "malformed request: ..."},
      {"length and chunked",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "malformed request: ..."},
      // Bodies the parser refuses, read before the handler or by it.
      {"bad chunk size", chunkedWrite("/api/v1/apps/tool/yank") + "zz\r\n", 400, "malformed request: bad chunk"},
      {"chunk size past 64 bits", chunkedWrite("/api/v1/apps/tool/yank") + "10000000000000000\r\n", 400,
       "malformed request: bad chunk"},
      {"chunk size past 64 bits in an upload", chunkedWrite("/api/v1/apps/tool/versions") + "3\r\nabc\r\n" +
                                                   "fffffffffffffffff\r\n",
       400, "malformed request: bad chunk"},
      {"absolute form without a host", "GET http:///healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request target"},
      {"absolute form with credentials", "GET http://u:p@x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request target"},
      {"absolute form of another scheme", "GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "malformed request target"},
      {"huge header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') +
                          "\r\n\r\n",
       431, "request header fields too large"},
      {"many headers", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n",
       431, "request header fields too large"},
      {"closed mid-header", "GET /healthz HTTP/1.1\r\nHo", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(live.port);
    ASSERT_TRUE(conn.Send(c.bytes));
    if (c.name == "closed mid-header") ::shutdown(conn.Fd(), SHUT_WR);
    if (c.status) {
      auto r = conn.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      ASSERT_TRUE(j.is_object() && j["error"].is_string()) << r->body;
      std::string got = j["error"];
      if (c.message.ends_with("...")) EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << got;
      else EXPECT_EQ(got, c.message);
    }
    EXPECT_TRUE(conn.WaitClosed());
  }
  auto abs = dovrane::testing::HttpCall(live.port, "GET", "http://dl.example.com/healthz");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->status, 200);
  EXPECT_TRUE(live.WaitConnections(0));
}

// What the request line check lets through for the routes to answer: a
// stray "%" in the path, named by the parameter binder, and HTTP/1.0
// without a Host header, served as a request for the public host.
TEST(Transport, RequestsTheRoutesAnswer) {
  Live live;
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bad escape in a path parameter", live.Req("GET", "/api/v1/apps/%zz"), 400,
       "{\"error\":\"Invalid format for parameter app: error unescaping path parameter 'app': invalid URL "
       "escape \\\"%zz\\\"\"}\n"},
      {"a bad escape cut short", live.Req("GET", "/api/v1/apps/a%2"), 400,
       "{\"error\":\"Invalid format for parameter app: error unescaping path parameter 'app': invalid URL "
       "escape \\\"%2\\\"\"}\n"},
      {"a stray % outside the API is a path like any other", live.Req("GET", "/%zz/1.0.0/x"), 404,
       "{\"error\":\"Not Found\"}\n"},
      {"HTTP/1.0 without Host", "GET /sized/3 HTTP/1.0\r\n\r\n", 200, pattern(3)},
      {"HTTP/1.0 on a host the service does not serve", "GET /sized/3 HTTP/1.0\r\nHost: elsewhere.test\r\n\r\n",
       404, "{\"error\":\"not found\"}\n"},
      // An absolute-form target names the host; the Host header is ignored.
      {"absolute form on the public host", "GET http://dl.example.com/sized/3 HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n",
       200, pattern(3)},
      {"absolute form with a port and another letter case",
       "GET HTTP://DL.Example.com:8080/sized/3 HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", 200, pattern(3)},
      {"absolute form on another host", "GET http://elsewhere.test/sized/3 HTTP/1.1\r\nHost: dl.example.com\r\n\r\n",
       404, "{\"error\":\"not found\"}\n"},
      {"absolute form on HTTP/1.0 without Host", "GET https://elsewhere.test/sized/3 HTTP/1.0\r\n\r\n", 404,
       "{\"error\":\"not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(live.port);
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(Transport, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
  http::Options o;
  o.headerTimeout = 500ms;
  o.idleTimeout = 700ms;
  Live live(o);
  RawConn slow(live.port);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    std::string req = "GET /healthz HTTP/1.1\r\nHost: dl.example.com\r\nX-Slow: " + std::string(200, 'a');
    for (char ch : req) {
      if (stop || !slow.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto r = dovrane::testing::HttpCall(live.port, "GET", "/healthz", {}, {}, "dl.example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(slow.WaitClosed());
  stop = true;
  dripper.join();

  RawConn idle(live.port);
  ASSERT_TRUE(idle.Send(live.Req("GET", "/healthz")));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed());

  RawConn silent(live.port);  // never sends a byte
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(Transport, AFaultInAHandlerIsAnswered500AndTheConnectionGoesOn) {
  Live live;
  RawConn c(live.port);
  ASSERT_TRUE(c.Send(live.Req("GET", "/fault")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"internal error\"}\n");
  ASSERT_TRUE(c.Send(live.Req("GET", "/healthz")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(live.h.Records("panic recovered").size(), 1u);
  EXPECT_EQ(live.h.Records("request failed").size(), 1u);
}

TEST(Transport, ClientsThatNeverReadAndFloodsLeakNothing) {
  Live live;
  // Warm up every thread and lazily built part before counting.
  for (int i = 0; i < 20; ++i) dovrane::testing::HttpCall(live.port, "GET", "/sized/100000");
  ASSERT_TRUE(live.WaitConnections(0));
  const int fds = dovrane::testing::OpenFds();
  const int threads = dovrane::testing::Threads();

  std::vector<std::unique_ptr<RawConn>> lazy;
  for (int i = 0; i < 8; ++i) {  // more than the worker pool has threads
    lazy.push_back(std::make_unique<RawConn>(live.port));
    ASSERT_TRUE(lazy.back()->Send(live.Req("GET", "/endless")));
  }
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<RawConn>(live.port));
    ASSERT_TRUE(flood.back()->Connected());
    if (i % 3 == 0) flood.back()->Send("GET /healthz HTTP/1.1\r\nHo");
    if (i % 3 == 1) flood.back()->Send(live.Req("GET", "/sized/1000000"));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = dovrane::testing::HttpCall(live.port, "GET", "/healthz", {}, {}, "dl.example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto api = dovrane::testing::HttpCall(live.port, "GET", "/sized/5", {}, {}, "dl.example.com");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->body, pattern(5));
  }
  lazy.clear();
  flood.clear();
  EXPECT_TRUE(live.WaitConnections(0));
  EXPECT_EQ(dovrane::testing::OpenFds(), fds);
  EXPECT_EQ(dovrane::testing::Threads(), threads);
}

TEST(Transport, ShutdownLetsRequestsInFlightFinish) {
  Live live;
  RawConn idle(live.port);
  ASSERT_TRUE(idle.Send(live.Req("GET", "/healthz")));
  ASSERT_TRUE(idle.Read());
  RawConn busy(live.port);
  ASSERT_TRUE(busy.Send(live.Req("GET", "/slow/200000")));  // about a second
  ASSERT_TRUE(busy.WaitData());
  std::thread stopper([&] { live.Stop(30s); });
  // The idle connection is closed at once and no new one is taken.
  EXPECT_TRUE(idle.WaitClosed());
  for (int i = 0; i < 100; ++i) {
    RawConn probe(live.port);
    if (!probe.Connected()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(RawConn(live.port).Connected());
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == pattern(200000));
  EXPECT_TRUE(busy.WaitClosed());  // no second request on it
  stopper.join();
}

TEST(Transport, ShutdownDropsWhatOutlivesTheGracePeriod) {
  Live live;
  RawConn endless(live.port);
  ASSERT_TRUE(endless.Send(live.Req("GET", "/endless")));
  ASSERT_TRUE(live.WaitConnections(1));
  // Counted once accepted, but idle (and so closed at once by a stop) until
  // its request is read: wait for the answer to flow.
  ASSERT_TRUE(endless.WaitData());
  live.Stop(300ms);  // returns only once everything is closed
  EXPECT_EQ(live.engine->Connections(), 0);
  EXPECT_TRUE(endless.WaitClosed());
  EXPECT_EQ(live.streamsClosed.load(), 1);
}

TEST(Transport, UnknownTransferCodingsAreRefusedAndNothingIsSmuggled) {
  Live live;
  // Each request carries a second one where its body would be: taking the
  // first as bodiless would answer both.
  const std::string smuggled = live.Req("GET", "/sized/3");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"gzip then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
  };
  for (const auto& [name, field] : cases) {
    SCOPED_TRACE(name);
    RawConn c(live.port);
    ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/yank",
                                "Authorization: " + kBearer + "\r\n" + field) +
                       smuggled));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(c.Read(5s)) << "a second answer";
    EXPECT_TRUE(c.WaitClosed());
  }
  // A lone "chunked", in any letter case, is the body's framing.
  RawConn c(live.port);
  ASSERT_TRUE(c.Send(live.Req("POST", "/api/v1/apps/tool/yank",
                              "Authorization: " + kBearer + "\r\nTransfer-Encoding: Chunked\r\n") +
                     "3\r\n" + pattern(3) + "\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3 same");
}

// A write is refused before a byte of its body is read: the client has sent
// its header alone and gets its 401 (the body it declared might never come).
// A body sent after the answer is skipped and the connection goes on.
TEST(Transport, WritesWithoutCredentialsAreRefusedBeforeTheirBody) {
  Live live;
  struct Case {
    std::string name, header;
  };
  const std::vector<Case> cases = {
      {"declared length", live.Req("POST", "/api/v1/apps/tool/yank", "Content-Length: 1000\r\n")},
      {"chunked", live.Req("POST", "/api/v1/apps/tool/yank", "Transfer-Encoding: chunked\r\n")},
      {"upload", live.Req("POST", "/api/v1/apps/tool/versions", "Content-Length: 500000000\r\n")},
      {"upload waiting for 100 Continue",
       live.Req("POST", "/api/v1/apps/tool/versions", "Content-Length: 5000\r\nExpect: 100-continue\r\n")},
      {"unknown route", live.Req("PUT", "/nowhere", "Content-Length: 65536\r\n")},
      {"a token that is not accepted",
       live.Req("POST", "/api/v1/apps/tool/yank", "Authorization: Bearer dov_wrong\r\nContent-Length: 1000\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(live.port);
    ASSERT_TRUE(conn.Send(c.header));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"dovrane\"");
    EXPECT_EQ(r->body, "{\"error\":\"credentials not accepted\"}\n");
  }
  // Each is logged like any answer, once its bytes are out (just after the
  // client may have read them).
  auto logged = std::chrono::steady_clock::now() + 20s;
  while (live.h.Records("http").size() < cases.size() && std::chrono::steady_clock::now() < logged)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live.h.Records("http").size(), cases.size());

  RawConn c(live.port);
  ASSERT_TRUE(c.Send(cases[0].header));
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  ASSERT_TRUE(c.Send(pattern(1000) + live.Req("GET", "/sized/3")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, pattern(3));

  // With credentials, the token is looked up once, before the body.
  const int before = live.h.authCalls;
  auto ok = dovrane::testing::HttpCall(live.port, "POST", "/api/v1/apps/tool/yank", {{"Authorization", kBearer}},
                                       pattern(1000), "dl.example.com");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "1000 same");
  EXPECT_EQ(live.h.authCalls, before + 1);
}

// Past the per-thread cap a connection is answered 503 and closed; once a
// connection closes, the next is served.
TEST(Transport, ConnectionsPastTheCapAreRefused) {
  http::Options o;
  o.threads = 1;
  o.maxConnectionsPerThread = 2;
  Live live(o);
  RawConn a(live.port), b(live.port);
  ASSERT_TRUE(live.WaitConnections(2));
  RawConn over(live.port);
  ASSERT_TRUE(over.Send(live.Req("GET", "/healthz")));
  auto r = over.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->body, "{\"error\":\"too many open connections; try again later\"}\n");
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(live.engine->Refused().connections, 1);
  // The connections within the cap are served as ever.
  ASSERT_TRUE(a.Send(live.Req("GET", "/healthz")));
  auto served = a.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "ok");
  b.Close();
  ASSERT_TRUE(live.WaitConnections(1));
  auto again = dovrane::testing::HttpCall(live.port, "GET", "/healthz", {}, {}, "dl.example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(live.engine->Refused().connections, 1);
}

// Header bytes past each connection's allowance come from one shared
// budget: while slow large headers hold it, another large header is
// answered 503, and ordinary requests go on. What a header held is given
// back once it is read.
TEST(Transport, LargeHeadersShareOneBudget) {
  http::Options o;
  o.maxHeaderBytesTotal = 40 * 1024;
  Live live(o);
  const std::string big = "X-Big: " + std::string(20 * 1024, 'a') + "\r\n";
  const std::string head = "GET /sized/3 HTTP/1.1\r\nHost: dl.example.com\r\n";
  RawConn holder(live.port);
  ASSERT_TRUE(holder.Send(head + big));  // not finished
  auto end = std::chrono::steady_clock::now() + 20s;
  // The buffer grows as the bytes arrive; once it holds all of them it
  // draws at least this much from the budget.
  const auto whole = static_cast<int64_t>(head.size() + big.size() - http::kHeaderAllowance);
  while (live.engine->HeaderBytes() < whole && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_GE(live.engine->HeaderBytes(), whole);

  RawConn second(live.port);
  ASSERT_TRUE(second.Send(head + big + "\r\n"));
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"error\":\"too many large request headers at once; try again later\"}\n");
  EXPECT_EQ(live.engine->Refused().headerBytes, 1);
  auto small = dovrane::testing::HttpCall(live.port, "GET", "/sized/3", {{"X-Some", std::string(4000, 'b')}}, {},
                                          "dl.example.com");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, pattern(3));

  ASSERT_TRUE(holder.Send("\r\n"));
  auto held = holder.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, pattern(3));
  EXPECT_EQ(live.engine->HeaderBytes(), 0);
  RawConn third(live.port);
  ASSERT_TRUE(third.Send(head + big + "\r\n"));
  auto served = third.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, pattern(3));
}

TEST(Transport, StalledSmallBodiesHoldNoWorker) {
  http::Options o;
  o.workers = 2;
  o.ioTimeout = 60s;  // the stalls outlast this test
  Live live(o);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 2 * o.workers; ++i) {
    stalled.push_back(std::make_unique<RawConn>(live.port));
    ASSERT_TRUE(stalled.back()->Send(
        live.Req("POST", "/api/v1/apps/tool/yank",
                 "Authorization: " + kBearer + "\r\nContent-Length: 1000\r\n") +
        pattern(500)));
  }
  ASSERT_TRUE(live.WaitConnections(2 * o.workers));
  // Requests that need a worker are still answered.
  for (int i = 0; i < 3; ++i) {
    auto r = dovrane::testing::HttpCall(live.port, "GET", "/sized/5", {{"Authorization", kBearer}},
                                        {}, "dl.example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, pattern(5));
  }
  // The stalled bodies still arrive whole when their clients go on.
  for (auto& c : stalled) {
    ASSERT_TRUE(c->Send(pattern(1000).substr(500)));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1000 same");
  }
}

// Upload handlers read their body as it arrives and so wait on their
// clients; they run on a pool of their own, so stalled uploads leave every
// worker to the other requests.
TEST(Transport, StalledUploadsHoldNoWorker) {
  http::Options o;
  o.workers = 2;
  o.ioTimeout = 60s;  // the stalls outlast this test
  Live live(o);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < o.workers; ++i) {
    stalled.push_back(std::make_unique<RawConn>(live.port));
    ASSERT_TRUE(stalled.back()->Send(
        live.Req("POST", "/api/v1/apps/tool/versions",
                 "Authorization: " + kBearer + "\r\nContent-Length: 200000\r\n") +
        pattern(70000)));
  }
  ASSERT_TRUE(live.WaitConnections(o.workers));
  for (int i = 0; i < 3; ++i) {
    auto r = dovrane::testing::HttpCall(live.port, "GET", "/sized/5", {{"Authorization", kBearer}},
                                        {}, "dl.example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, pattern(5));
  }
  for (auto& c : stalled) {
    ASSERT_TRUE(c->Send(pattern(200000).substr(70000)));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "200000 same");
  }
}

TEST(Transport, ClientsThatStopSendingOrReadingLoseTheConnectionAtTheDeadline) {
  http::Options o;
  o.workers = 2;
  o.ioTimeout = 300ms;
  o.headerTimeout = 60s;  // so that only the body deadline can end them
  o.idleTimeout = 60s;
  Live live(o);
  for (int i = 0; i < 4; ++i) dovrane::testing::HttpCall(live.port, "GET", "/sized/10");
  ASSERT_TRUE(live.WaitConnections(0));
  const int threads = dovrane::testing::Threads();

  std::vector<std::unique_ptr<RawConn>> stuck;
  auto open = [&](const std::string& bytes) {
    stuck.push_back(std::make_unique<RawConn>(live.port));
    ASSERT_TRUE(stuck.back()->Send(bytes));
  };
  for (int i = 0; i < 2; ++i) {
    // Half a body, read before the handler runs.
    open(live.Req("POST", "/api/v1/apps/tool/yank",
                  "Authorization: " + kBearer + "\r\nContent-Length: 1000\r\n") +
         pattern(500));
    // Half an upload, read by the handler on a worker: one per worker.
    open(live.Req("POST", "/api/v1/apps/tool/versions",
                  "Authorization: " + kBearer + "\r\nContent-Length: 1000000\r\n") +
         pattern(1000));
    // Half a chunked upload.
    open(live.Req("POST", "/api/v1/apps/tool/versions",
                  "Authorization: " + kBearer + "\r\nTransfer-Encoding: chunked\r\n") +
         "2000\r\n" + pattern(100));
    // Downloads never read: from a file (sendfile) and from a stream.
    open(live.Req("GET", "/sparse"));
    open(live.Req("GET", "/endless"));
  }
  auto health = dovrane::testing::HttpCall(live.port, "GET", "/healthz", {}, {}, "dl.example.com");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Every one of them is cut off, although none of their clients closed.
  EXPECT_TRUE(live.WaitConnections(0)) << live.engine->Connections() << " still open";

  // The workers are all back: as many uploads as there are workers go
  // through, and the pool has neither shrunk nor grown.
  std::vector<std::thread> uploads;
  std::atomic<int> done{0};
  for (int i = 0; i < 2 * o.workers; ++i) {
    uploads.emplace_back([&] {
      auto r = dovrane::testing::HttpCall(live.port, "POST", "/api/v1/apps/tool/versions",
                                          {{"Authorization", kBearer}}, pattern(200000),
                                          "dl.example.com");
      if (r && r->body == "200000 same") done.fetch_add(1);
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(done.load(), 2 * o.workers);
  EXPECT_EQ(live.engine->WorkerThreads(), o.workers);
  EXPECT_TRUE(live.WaitConnections(0));
  EXPECT_EQ(dovrane::testing::Threads(), threads);
}

TEST(Transport, ThePortIsTakenAgainAtOnceAfterAStopButNeverShared) {
  int port = 0;
  {
    Live first;
    port = first.port;
    // A second server cannot join the live one's port.
    http::Engine second(http::Options{.host = "127.0.0.1", .port = port},
                        http::App{[](Request&, Response&) {}, {}, {}});
    Status st = second.Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
    // A keep-alive connection open at the stop: the server closes it, and
    // its end lingers in TIME_WAIT on the port.
    RawConn kept(first.port);
    ASSERT_TRUE(kept.Send(first.Req("GET", "/healthz")));
    ASSERT_TRUE(kept.Read());
    first.Stop(5s);
    EXPECT_TRUE(kept.WaitClosed());
  }
  Live again(http::Options{}, port);
  ASSERT_EQ(again.port, port);
  auto r = dovrane::testing::HttpCall(port, "GET", "/healthz", {}, {}, "dl.example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace dovrane::server
