// The CI jobs' side of the service: the HTTP client every `ci` command talks
// through, the app's signing key from the job's variables, and the small
// helpers that hash and sign what the job sends.
//
// The client sends "Authorization: Bearer <credential>" on every request and
// bounds each request (connection, upload and answer together) by 30 minutes;
// nothing else cuts a long upload short.
//
// Thread-safe: a CIClient is an immutable value; its requests may run from
// any thread. The free functions are pure apart from the files they read.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "client/http.h"
#include "protocol/request.h"
#include "signing/secret_key.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::cli::ci {

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessGetenv(const char* name);

// What a GET and the other requests read of an answer at most.
inline constexpr size_t kGetCap = 1 << 20;
inline constexpr size_t kDoCap = 4 << 20;

class CIClient {
 public:
  std::string base;  // DOVRANE_URL without trailing "/"
  std::string auth;  // the bearer credential
  Duration timeout = std::chrono::minutes(30);

  // GET base + path: the body (at most kGetCap bytes, a longer one is cut
  // there) of a 200 answer; any other status is "GET <path>: <status line>".
  Result<std::string> get(const std::string& path) const;

  // Any other request. With a content type, it is sent as such. An answer
  // of 300 or above is "<method> <path>: <status line>: <body, trimmed>".
  // With wantJSON, the answer is decoded as JSON (an empty answer or one
  // that is not JSON is an error); otherwise null is returned.
  Result<nlohmann::json> doRequest(std::string_view method, const std::string& path,
                                   std::string_view contentType, client::Body* body,
                                   bool wantJSON) const;

 private:
  client::Request request(std::string_view method, const std::string& path) const;
};

// DOVRANE_URL (required), then DOVRANE_ID_TOKEN or else DOVRANE_TOKEN.
Result<CIClient> newCIClient(const Getenv& env);

// DOVRANE_SIGNING_KEY: an encrypted key file's text (decrypted with
// DOVRANE_SIGNING_KEY_PASSWORD) or an unencrypted key text.
Result<signing::SecretKey> signingKey(const Getenv& env);

// A prehashed minisign signature file of bytes ("ED" or "SL").
std::string signPrehashed(std::string_view bytes, const signing::SecretKey& key, Time now);

// Lower-case hex SHA-256 of a file's content and its length in bytes.
Result<std::pair<std::string, int64_t>> fileSHA256(const std::string& path);

// A path segment with every byte outside the unreserved set percent-encoded,
// so that an app, channel or version text stays one segment of the URL.
std::string PathSegment(std::string_view s);

// "404 Not Found" (the one in protocol/request.h).
using server::StatusLine;

}  // namespace dovrane::cli::ci
