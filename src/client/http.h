// The one HTTP/1.1 client of dovrane, on libcurl: the S3 driver and its
// credential sources, OpenID Connect discovery and the client commands all
// send their requests through it.
//
// - Bodies stream both ways: a request body is a Body of known length, read
//   as curl sends it (and sent again after a redirect or a dropped connection
//   when it can be rewound); a response body is read as it arrives, with at
//   most about 1 MiB buffered before curl is paused.
// - Connections are kept: finished transfers hand their curl handle (and the
//   connections it holds) back to a pool for the next request.
// - Limits: the whole exchange, the caller's deadline, the wait for the
//   response headers, connecting, and inactivity, each with its own message.
// - libcurl is opened on first use (client/curl_lazy.cpp), so commands that
//   never speak HTTP do not load it.
//
// Errors of a request read "<context>: <reason>", where the context is by
// default the method and URL as Go's client writes them (`Get "<url>"`).
// Any HTTP status is an answer, not an error.
//
// Thread-safe: Open, Fetch and Get may be called from any thread at once. A
// Response belongs to one reader; a Body to one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/stream.h"
#include "util/time.h"

namespace dovrane::client {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::chrono::steady_clock::time_point;

// The cap of documents read whole (discovery documents, key sets, answers of
// credential endpoints).
inline constexpr size_t kDocumentCap = 1 << 20;

// Kinds of transport failures: the request never reached the server
// (connection refused, name not resolved), or the exchange broke off
// (including every time limit).
inline const Sentinel kNotSent{"http: request not sent"};
inline const Sentinel kTransport{"http: transport failure"};

// A request body of a declared length.
class Body {
 public:
  virtual ~Body() = default;
  virtual int64_t Size() const = 0;
  // Up to n of the remaining bytes. Fails when the source ends before Size
  // bytes, or turns out to hold more.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Starts again from the first byte; false when the bytes already read are
  // gone (a one-pass stream that was read from).
  virtual bool Rewind() = 0;
  // Bytes handed out since the last rewind.
  int64_t Consumed() const { return consumed_; }

 protected:
  int64_t consumed_ = 0;
};

// Bytes held in memory (documents, forms). Rewindable.
std::unique_ptr<Body> MemoryBody(std::string data);
// size bytes of a file from offset, read with File::ReadAt: the file's
// position is left alone, so the body can be read again at will. The first
// form borrows the file (it must outlive the body), the second owns it.
std::unique_ptr<Body> FileBody(const File& file, int64_t offset, int64_t size);
std::unique_ptr<Body> FileBody(FilePtr file, int64_t offset, int64_t size);
// A one-pass stream of exactly size bytes; rewindable only before the first
// read. A stream that holds more is refused before its last byte is sent, so
// a server never takes a cut body for a whole one.
std::unique_ptr<Body> StreamBody(ReadStream& stream, int64_t size);

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  Headers headers;
  // The body (borrowed; it must outlive the exchange). None: an empty body.
  Body* body = nullptr;

  // Limits; zero means none. `timeout` bounds the whole exchange including
  // reading the response body ("request timed out after 30s"); `deadline` is
  // the caller's and reads "context deadline exceeded"; the sooner wins.
  Duration timeout{0};
  std::optional<Deadline> deadline;
  // Until the response headers are in ("no response within the time limit").
  Duration headerTimeout{0};
  Duration connectTimeout = std::chrono::seconds(10);
  // A transfer that moves no byte either way for this long fails ("no data
  // moved for 60 seconds").
  Duration idleTimeout = std::chrono::seconds(60);

  bool followRedirects = false;  // at most 10, to http and https only
  // Ignore proxy settings of the environment: link-local and loopback
  // credential endpoints must be reached directly.
  bool noProxy = false;
  // Send "Expect: 100-continue" so that the server may refuse before the body
  // is sent (large uploads); otherwise no Expect header is sent.
  bool expectContinue = false;

  // What the errors of this request start with; empty: `Get "<url>"`.
  std::string context;
};

// A response whose body is read as it arrives. Read errors (the connection
// breaking, a time limit) carry the transport kinds and the bare reason.
// Closing early drops the connection; reading to the end keeps it.
class Response : public ReadStream {
 public:
  virtual int StatusCode() const = 0;
  // The first header of this name (ASCII case ignored) of the final answer.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  virtual const Headers& AllHeaders() const = 0;
};

// Sends the request and returns once the response headers are in.
Result<std::unique_ptr<Response>> Open(const Request& req);

// A response read whole.
struct Reply {
  int status = 0;
  Headers headers;  // of the final answer, in the order received
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends the request and reads the whole answer; a body above maxBody bytes is
// an error ("response body exceeds N bytes"), never silently cut.
Result<Reply> Fetch(const Request& req, size_t maxBody = kDocumentCap);

// A document GET: follows redirects, within timeout (zero: none) and the
// deadline, under the document cap.
Result<Reply> Get(const std::string& url, std::optional<Deadline> deadline,
                  Duration timeout = std::chrono::seconds(30), size_t maxBody = kDocumentCap);

}  // namespace dovrane::client
