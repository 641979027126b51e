// Shared pieces of the CI command tests: an environment of the test's own,
// a fixed clock, the app's key, and a stand-in service whose routes the test
// scripts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/ci_client.h"
#include "signing/secret_key.h"
#include "support/http_stand_in.h"
#include "util/time.h"

namespace dovrane::cli::ci {

// Variables of the test alone: unset ones read as "".
inline Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// 2026-03-01T12:00:00Z.
inline Time FixedNow() { return FromCivil({2026, 3, 1, 12, 0, 0, 0}); }

inline const signing::SecretKey& AppKey() {
  static const signing::SecretKey key = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  return key;
}
inline const signing::SecretKey& OtherKey() {
  static const signing::SecretKey key = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  return key;
}

inline CIClient ClientFor(const testing::StandIn& s) {
  CIClient c;
  c.base = s.url();
  c.auth = "job-token";
  return c;
}

// Routes of a stand-in service: "METHOD /path" to an answer; anything else
// is answered 404 as the service would.
class Routes {
 public:
  void Set(const std::string& route, testing::HttpAnswer ans) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[route] = std::move(ans);
  }
  testing::HttpAnswer operator()(const testing::HttpExchange& ex) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = routes_.find(ex.method + " " + ex.target);
    if (it != routes_.end()) return it->second;
    return {404, {{"Content-Type", "application/json"}}, "{\"error\":\"not found\"}\n"};
  }

 private:
  std::mutex mu_;
  std::map<std::string, testing::HttpAnswer> routes_;
};

inline testing::HttpAnswer JsonAnswer(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// "METHOD target" of every request the stand-in received.
inline std::vector<std::string> Seen(testing::StandIn& s) {
  std::vector<std::string> out;
  for (auto& ex : s.requests()) out.push_back(ex.method + " " + ex.target);
  return out;
}

}  // namespace dovrane::cli::ci
