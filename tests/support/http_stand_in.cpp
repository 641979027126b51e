/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a kernel-chosen port and starts
 * an accept thread. That thread starts one worker per connection, and each worker loops over
 * exchange() until it returns false. Each exchange parses the request head from a buffer kept per
 * connection, logs the request under mu_, and writes whatever HttpAnswer the handler gives,
 * including cut-short or never-sent answers; in early mode answerEarly() answers before the body.
 * Blocking waits poll in 50 ms steps and check stop_, so the destructor can set stop_ and join
 * every thread.
 */
#include "support/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "util/strings.h"

namespace dovrane::testing {
namespace {

// Appends one read to buf and returns false on end of stream, a read error, or once stop is set;
// the 50 ms poll keeps checking stop while the peer is silent.
bool readMore(int fd, std::string& buf, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, n);
    return true;
  }
  return false;
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE; on failure the rest is
// dropped silently.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

// Holds a worker, and its open connection, silent until shutdown; used by hang and stall answers.
void waitFor(const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

StandIn::StandIn(std::function<HttpAnswer(const HttpExchange&)> handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 16);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first so no worker is added after workers_ is swapped out.
StandIn::~StandIn() {
  stop_ = true;
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Joined outside the lock, because a finishing worker still takes mu_ to log its request.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  close(listenFd_);
}

std::vector<HttpExchange> StandIn::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void StandIn::serve() {
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, so a connection that never sends a request still counts.
    ++connections_;
    std::lock_guard<std::mutex> g(mu_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      close(fd);
    });
  }
}

void StandIn::handle(int fd) {
  std::string buf;
  while (!stop_ && exchange(fd, buf)) {
  }
}

bool StandIn::exchange(int fd, std::string& buf) {
  size_t end;
  // A connection that closes before the blank line ending the head is dropped without a log entry.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf, stop_)) return false;
  HttpExchange ex;
  // For "GET /a HTTP/1.1\r\nHost: x", method is GET and target /a; header names are lower-cased,
  // values trimmed, and a repeated header keeps its last value.
  auto lines = Split(buf.substr(0, end), "\r\n");
  auto first = Fields(lines[0]);
  if (first.size() < 2) return false;
  ex.method = first[0];
  ex.target = first[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    ex.headers[ToLower(lines[i].substr(0, c))] = std::string(TrimSpace(lines[i].substr(c + 1)));
  }
  if (early_) {
    answerEarly(fd, std::move(ex), buf.substr(end + 4));
    return false;
  }
  auto length = ex.headers.find("content-length");
  // Without Content-Length the body is taken as empty.
  size_t want = length != ex.headers.end() ? std::stoul(length->second) : 0;
  auto expect = ex.headers.find("expect");
  if (expect != ex.headers.end() && expect->second == "100-continue")
    writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  ex.body = buf.substr(end + 4);
  while (ex.body.size() < want)
    if (!readMore(fd, ex.body, stop_)) break;
  // Bytes past Content-Length belong to the next pipelined request: with want 5 and 8 bytes read,
  // 3 stay in buf and the body is cut to 5.
  buf = ex.body.size() > want ? ex.body.substr(want) : "";
  ex.body.resize(std::min(ex.body.size(), want));
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(ex);
  }
  HttpAnswer ans = handler_(ex);
  if (ans.hang) {
    waitFor(stop_);
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(ans.status) + " Whatever\r\n";
  for (auto& [k, v] : ans.headers) head += k + ": " + v + "\r\n";
  if (!ans.noLength) head += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
  // A body without Content-Length ends only by closing, so noLength forces Connection: close.
  bool keep = ans.keepAlive && !ans.noLength;
  head += keep ? "\r\n" : "Connection: close\r\n\r\n";
  writeAll(fd, head);
  if (ex.method == "HEAD") return keep;
  std::string_view body = ans.body;
  // With a 10-byte body and sendOnly 4, the header still says 10 while 4 bytes go out, then the
  // connection closes or, with stall, stays silent.
  if (ans.sendOnly >= 0) body = body.substr(0, ans.sendOnly);
  writeAll(fd, body);
  if (ans.sendOnly >= 0 && ans.stall) waitFor(stop_);
  return keep && ans.sendOnly < 0;
}

void StandIn::answerEarly(int fd, HttpExchange ex, std::string rest) {
  HttpAnswer ans = handler_(ex);
  std::string body = std::move(rest);
  auto expect = ex.headers.find("expect");
  // readBody counts the bytes already buffered after the head as well.
  if (ans.readBody > 0) {
    if (expect != ex.headers.end() && expect->second == "100-continue")
      writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (static_cast<long>(body.size()) < ans.readBody)
      if (!readMore(fd, body, stop_)) break;
  }
  if (ans.status == 0) {
    // An abortive close: whatever the client still sends meets a reset.
    linger lg{1, 0};
    // A zero linger timeout makes the worker's close() send a reset.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(ans.status) + " Whatever\r\n";
    for (auto& [k, v] : ans.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(ans.body.size()) + "\r\nConnection: close\r\n\r\n";
    writeAll(fd, head + ans.body);
    // Close only our side and drain the rest, so that the answer is not
    // lost to a reset caused by body bytes left unread.
    shutdown(fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && readMore(fd, body, stop_)) {
    }
  }
  ex.body = std::move(body);
  std::lock_guard<std::mutex> g(mu_);
  log_.push_back(std::move(ex));
}

}  // namespace dovrane::testing
