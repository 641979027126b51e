// A fault-injecting HTTP/1.1 proxy on loopback, put in front of a real
// server (s3rver behind its signature checker): each request is either
// passed through byte for byte, so signatures over the Host header stay
// valid, or met with a fault the test chooses by method and target:
//
//   - kError500: the body is read, then a 500 InternalError in S3's XML;
//   - kStoredThen500: passed on, but the upstream answer is dropped and a
//     500 InternalError sent instead, as when an answer is lost;
//   - kCloseMidBody: half of the body is read, then the connection closes;
//   - kStall: the body is read, then nothing is ever answered.
//
// Every request is passed on with "Connection: close" (and without its
// "Expect", which the proxy answers itself), so each client connection
// carries one request and the next one is judged on its own.
//
// Thread-safe: each connection is served on its own thread; the rule may be
// called concurrently. The destructor ends stalled connections and stops.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrane::testing {

class FaultProxy {
 public:
  enum class Fault { kNone, kError500, kStoredThen500, kCloseMidBody, kStall };
  using Rule = std::function<Fault(const std::string& method, const std::string& target)>;

  FaultProxy(int upstreamPort, Rule rule);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests met with a fault so far.
  int faults() const { return faults_.load(); }

 private:
  void serve();
  void handle(int fd);

  int upstreamPort_;
  Rule rule_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> faults_{0};
  std::mutex mu_;  // guards open_ and workers_
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace dovrane::testing
