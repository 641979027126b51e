/*
 * Runs a loopback proxy that takes one HTTP request per client connection, asks the rule what to
 * do with it, and either injects a fault or relays it to the upstream port. The constructor binds
 * an ephemeral port and starts an accept thread; that thread starts one worker per connection, and
 * each worker is tracked in open_ and workers_ under mu_. handle reads the request head, drops
 * "Expect" and "Connection" and ends the head with "Connection: close", so the upstream closes
 * after its answer and the relay loop ends. The destructor stops accepting first, then shuts down
 * the open connections, then joins the workers.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/strings.h"

namespace dovrane::testing {
namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false return rather than
// SIGPIPE.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads into buf until it holds at least want bytes; false on EOF or error.
bool readUntil(int fd, std::string& buf, size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Returns a connected descriptor, or -1 if the upstream cannot be reached.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(int upstreamPort, Rule rule) : upstreamPort_(upstreamPort), rule_(std::move(rule)) {
  // The address is zeroed, so sin_port is 0 and the kernel picks the port that getsockname reads
  // back.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so serve sees every field already set.
  thread_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() {
  // Set before the shutdown, so the accept failure that shutdown causes makes serve return instead
  // of looping.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  // Workers are swapped out and joined outside the lock, because each worker takes mu_ as it
  // exits; joining while holding it would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

void FaultProxy::serve() {
  while (!stop_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    // The lock is held while the fd is recorded and the worker started, so the worker's erase
    // cannot run before the push_back.
    std::lock_guard<std::mutex> g(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handle(fd);
      std::lock_guard<std::mutex> g(mu_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
      ::close(fd);
    });
  }
}

void FaultProxy::handle(int fd) {
  std::string buf;
  size_t headEnd;
  // Each pass reads at least one more chunk; any bytes past the blank line end up at the start of
  // body.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readUntil(fd, buf, buf.size() + 1)) return;
  std::string head = buf.substr(0, headEnd);
  std::string body = buf.substr(headEnd + 4);
  auto lines = Split(head, "\r\n");
  // For example, "PUT /bucket/key HTTP/1.1" gives method "PUT" and target "/bucket/key".
  auto words = Split(lines[0], " ");
  if (words.size() < 2) return;
  const std::string method = words[0], target = words[1];
  size_t length = 0;
  bool expect = false;
  std::string forwarded = lines[0] + "\r\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string name = ToLower(l.substr(0, l.find(':')));
    std::string value(TrimSpace(l.substr(l.find(':') + 1)));
    if (name == "content-length") length = std::stoul(value);
    if (name == "expect") {
      expect = true;
      continue;
    }
    if (name == "connection") continue;
    forwarded += l + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";

  Fault fault = rule_(method, target);
  // Counts every request whose rule returned anything but kNone, before the fault is carried out.
  if (fault != Fault::kNone) ++faults_;
  if (expect && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  if (fault == Fault::kCloseMidBody) {
    // For example, an 11-byte body stops once 5 bytes have been read, and the connection closes
    // with no answer.
    readUntil(fd, body, length / 2);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // The whole body is read before any 500, stall or forward.
  if (!readUntil(fd, body, length)) return;
  auto answer500 = [fd] {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We encountered "
        "an internal error. Please try again.</Message><RequestId>fault-proxy</RequestId></Error>";
    sendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: " +
                    std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml);
  };
  switch (fault) {
    case Fault::kError500: answer500(); return;
    case Fault::kStall: {
      // Silent until the client gives up or the proxy stops.
      pollfd p{fd, POLLIN, 0};
      char sink[4096];
      // The 200 ms poll lets stop_ end a stall soon after the destructor sets it; the client
      // closing makes recv return 0 or less.
      while (!stop_ && ::poll(&p, 1, 200) >= 0) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
      }
      return;
    }
    default: break;
  }
  int up = connectTo(upstreamPort_);
  if (up < 0) return;
  if (sendAll(up, forwarded) && sendAll(up, body)) {
    char chunk[65536];
    ssize_t n;
    // In drop mode the upstream answer is still drained to its end, so the upstream finishes the
    // request before the client gets the 500.
    bool drop = fault == Fault::kStoredThen500;
    while ((n = ::recv(up, chunk, sizeof chunk, 0)) > 0)
      if (!drop && !sendAll(fd, std::string_view(chunk, static_cast<size_t>(n)))) break;
    if (drop) answer500();
  }
  ::close(up);
}

}  // namespace dovrane::testing
