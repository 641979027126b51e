// A small blocking HTTP client on libcurl, for the few places that fetch
// documents over HTTP (OpenID Connect discovery and key sets, S3, the client
// commands). Each call uses its own curl handle, so any thread may call it at
// any time; the library is initialised once, on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane {

using Deadline = std::chrono::steady_clock::time_point;

// The cap that document fetches use.
inline constexpr size_t kDocumentCap = 1 << 20;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Limit for the whole exchange; zero means none. A deadline, when set and
  // sooner, wins; running out of it reads "context deadline exceeded".
  Duration timeout = std::chrono::seconds(30);
  std::optional<Deadline> deadline;
  // Largest response body accepted (0: no cap); a longer one is an error,
  // never silently cut.
  size_t maxBody = kDocumentCap;
  bool followRedirects = true;  // at most 10, http and https only
};

struct HttpResponse {
  int status = 0;
  // Headers of the final response, in the order received.
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> Header(std::string_view name) const;
};

// Performs the request. Any HTTP status is a response; errors are transport
// failures, time limits and over-long bodies, reading
// `Get "<url>": <reason>` (method spelled as Go's client does).
Result<HttpResponse> HttpDo(const HttpRequest& req);

// GET with a time limit (or deadline) and the document cap.
Result<HttpResponse> HttpGet(const std::string& url, std::optional<Deadline> deadline,
                             Duration timeout = std::chrono::seconds(30),
                             size_t maxBody = kDocumentCap);

}  // namespace dovrane
