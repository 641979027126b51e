// Test helpers for the S3 driver: the real S3-speaking peer (s3rver behind
// the signature checker, tests/peers/s3-checker.js) started on loopback; the
// scripted stand-in for S3, STS, container and instance credential endpoints
// is support/http_stand_in.h.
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
#include "support/http_stand_in.h"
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

std::string S3ErrorXml(const std::string& code, const std::string& message);

}  // namespace dovrane::testing
