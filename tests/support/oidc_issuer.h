// An OpenID Connect issuer on loopback for tests: a small HTTP server on its
// own thread that serves the discovery document and the key set, counts the
// requests it receives, and signs ID tokens with its own RSA and EC keys.
//
// Published keys: "rsa-1" (RSA 2048, for RS* and PS*), "ec-256" (P-256, for
// ES256) and "ec-384" (P-384, for ES384). More keys, published or not, can be
// added with AddKey. Keys are made once per test process and shared by every
// issuer, so starting one is cheap.
//
// Thread-safe: every member may be called from any thread while the server
// runs; the destructor stops it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/time.h"

namespace dovrane::testing {

class OidcIssuer {
 public:
  OidcIssuer();  // listens on 127.0.0.1 at a free port
  ~OidcIssuer();
  OidcIssuer(const OidcIssuer&) = delete;
  OidcIssuer& operator=(const OidcIssuer&) = delete;

  // "http://127.0.0.1:<port>": the issuer URL, and the "iss" of its tokens.
  const std::string& Url() const { return url_; }

  struct SignOptions {
    std::string alg = "RS256";
    // The "kid" header: nullopt names the signing key, "" leaves it out.
    std::optional<std::string> kid;
    // The key that signs: empty means the default key for alg.
    std::string key;
    // Members added to (or replacing those of) the header.
    nlohmann::json extraHeader = nlohmann::json::object();
  };
  // A compact JWS over the claims; RS*, PS* and ES256/ES384.
  std::string Sign(const nlohmann::json& claims, const SignOptions& opts) const;
  std::string Sign(const nlohmann::json& claims) const { return Sign(claims, SignOptions{}); }

  // Claims of a GitLab job of project "group/app" (id "42") on the protected
  // tag "v1.2.3" in the protected environment "stable", issued by this
  // issuer for the audience, valid from now for five minutes.
  nlohmann::json JobClaims(const std::string& audience, Time now = SystemNow()) const;

  // Adds a key: type "RSA", "P-256" or "P-384"; published keys appear in
  // the key set from the next request on, with "alg" when one is given.
  void AddKey(const std::string& name, const std::string& type, bool publish = true,
              const std::string& alg = "");

  // The key set document as served now.
  std::string KeySetJSON() const;

  // Total requests received, and those for one path.
  int Requests() const;
  int Requests(std::string_view path) const;

  // The "issuer" the discovery document names (default: Url()).
  void SetDocumentIssuer(std::string issuer);
  // Answers every request with this status and an empty body (0: normal).
  void SetStatus(int status);

  static constexpr const char* kDiscoveryPath = "/.well-known/openid-configuration";
  static constexpr const char* kKeysPath = "/jwks";

 private:
  void serve();
  void handle(int fd);
  std::string keySetLocked() const;

  int listenFd_ = -1;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, int> requests_;
  int total_ = 0;
  std::string documentIssuer_;
  int status_ = 0;
  struct Published {
    bool publish = true;
    std::string alg;
  };
  std::map<std::string, Published> keys_;
};

}  // namespace dovrane::testing
