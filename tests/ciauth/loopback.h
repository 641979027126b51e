// Test helpers for talking to loopback peers: a wall clock that only moves
// when told, and a port that accepts connections but never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "util/time.h"

namespace dovrane::ciauth {

// A wall clock that only moves when told.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::floor<std::chrono::seconds>(SystemNow())) {}
  Time Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

// A port that accepts connections (the kernel completes them) and never answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~BlackHole() { close(fd_); }
  const std::string& Url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// A loopback URL whose port nothing listens on (connections are refused).
inline std::string ClosedPortURL() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace dovrane::ciauth
