// Test helpers for the S3 driver: the real S3-speaking peer (s3rver behind
// the signature checker, tests/peers/s3-checker.js) started on loopback, and
// a tiny scripted HTTP server that stands in for S3, STS, container and
// instance credential endpoints.
// Not thread-safe unless noted: each helper belongs to one test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/s3_store.h"
#include "storage/storage.h"
#include "support/testing.h"

namespace dovrane::testing {

using storage::S3Settings;

inline constexpr char kPeerAccessKey[] = "AKIDDOVRANETEST";
inline constexpr char kPeerSecret[] = "peer-secret/wJalrXUtnFEMI+K7MDENG";
inline constexpr char kPeerTempKey[] = "ASIADOVRANETEMP";
inline constexpr char kPeerTempSecret[] = "temp-secret-value";
inline constexpr char kPeerTempToken[] = "session-token-value";

// s3rver behind the checker, as a child node process.
class S3Peer {
 public:
  struct Options {
    std::string conditional = "honour";  // or "refuse"
    std::vector<std::string> buckets = {"dovrane-test"};
  };
  // Starts the peer; on failure returns nullptr and says why in *why.
  static std::unique_ptr<S3Peer> Start(const Options& opts, std::string* why);
  ~S3Peer();

  const std::string& endpoint() const { return endpoint_; }
  int port() const;
  // Settings for a store on bucket with the peer's long-term keys.
  S3Settings Settings(const std::string& bucket) const;
  // Creates a fresh bucket and returns its name.
  std::string NewBucket();

 private:
  S3Peer() = default;
  TempDir dir_;
  int pid_ = -1;
  int stdinFd_ = -1;
  std::string endpoint_;
  std::atomic<int> seq_{0};
};

// The peer shared by the tests of this executable (started once). Fails the
// calling test when it cannot start.
S3Peer* SharedPeer();

struct HttpExchange {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long sendOnly = -1;  // send only this many body bytes, then close
  bool hang = false;   // never answer
};

// A loopback HTTP/1.1 server answering every request with handler's answer,
// one connection at a time. Thread-safe: requests() may be read while it runs.
class StandIn {
 public:
  explicit StandIn(std::function<HttpAnswer(const HttpExchange&)> handler);
  ~StandIn();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpExchange> requests();

 private:
  void serve();
  void handle(int fd);
  std::function<HttpAnswer(const HttpExchange&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<HttpExchange> log_;
  std::thread thread_;
};

std::string S3ErrorXml(const std::string& code, const std::string& message);

}  // namespace dovrane::testing
