// The request and response as handlers and middleware see them: plain values
// with no trace of the network library underneath, so that every handler can
// be tested by building a Request and reading the Response.
//
// A Request and its Response belong to one request at a time: the transport
// hands them to one thread (a network thread or a worker), which runs the
// whole middleware chain and handler on them. Not thread-safe.
#pragma once

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/actor.h"
#include "util/error.h"
#include "util/stream.h"

namespace dovrane::server {

// Header fields in the order they were added; names compare without regard
// to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields carry that name.
  int Count(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One path parameter of the route that took a request.
struct PathParam {
  std::string name;   // ":app" without its colon; "*" for a catch-all
  std::string value;  // percent-decoded, or as sent when asWritten
  // The value holds a "%" that two hex digits do not follow, so it could
  // not be decoded and is kept as sent: the route decides what that means.
  bool asWritten = false;
};

class Request {
 public:
  std::string method;     // as sent ("GET")
  std::string target;     // the request target as sent
  std::string path;       // the URL path, percent-decoded ("/my app")
  std::string rawPath;    // the URL path as sent ("/my%20app"); routing uses it
  std::string rawQuery;   // after "?", still encoded
  std::string host;       // the Host header as received, port included
  std::string remoteAddr; // "ip:port" of the peer ("" in tests)
  Headers headers;
  // The length of the body when it is known before reading: the declared
  // Content-Length, 0 for a request with neither Content-Length nor
  // Transfer-Encoding (it has no body), -1 for a chunked body.
  int64_t contentLength = -1;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The pattern of the route that took the request ("/api/v1/apps/:app"),
  // set by the router, or "mapped:<mode>" set by the domains step for a
  // mapped host; empty when neither took it. Points into the router or a
  // constant.
  std::string_view route;

  // Set while the request runs on a network thread: a step that would
  // block (the database, the store, a wait) must not run then, and answers
  // Fail(kNeedsWorker) before it writes anything, so that the request is
  // run again on a worker.
  bool onNetworkThread = false;

  // The caller, once authentication has passed; none means anonymous.
  // Read it through actorFrom (server.h).
  std::optional<service::Actor> actor;

  // The request body; an empty stream when the request has none.
  ReadStream& Body();
  void SetBody(Reader body) { body_ = std::move(body); }
  // Takes the body stream away (to wrap it, for example); Body() is empty
  // afterwards until SetBody.
  Reader TakeBody();

  // Path parameters of the matched route (":app", and "*" for a catch-all),
  // percent-decoded, in the order of the route's pattern. "" when absent.
  std::string_view Param(std::string_view name) const;
  void SetParams(std::vector<PathParam> p) { params_ = std::move(p); }
  const std::vector<PathParam>& Params() const { return params_; }

  // The first value of a query parameter, decoded ("" when absent), and
  // whether it is present at all.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

 private:
  Reader body_;
  std::vector<PathParam> params_;
};

// What a handler answers. A handler sets the status and one body, either a
// text held in memory or a stream that the transport sends in bounded chunks
// after the handler has returned (from a file with sendfile(2) when the stream
// has a descriptor). Once a body is set the response is committed: its status
// line is as good as sent and an error can no longer replace it.
class Response {
 public:
  enum class BodyKind { kNone, kText, kStream };

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // Sets the status and an in-memory body with its Content-Type.
  void Text(int status, std::string_view contentType, std::string body);
  // The same with a body that other responses share (a kept answer), sent
  // without a copy.
  void Shared(int status, std::string_view contentType, std::shared_ptr<const std::string> body);
  // Sets the status and a streamed body of length bytes (-1: unknown, sent
  // chunked). The stream is closed by the transport on every path.
  void Stream(int status, Reader body, int64_t length);
  // Sets the status without a body (204, 304, 301...).
  void NoContent(int status);

  bool Committed() const { return kind_ != BodyKind::kNone || noContent_; }
  int Status() const { return status_; }
  BodyKind Kind() const { return kind_; }
  const std::string& TextBody() const { return shared_ ? *shared_ : text_; }
  ReadStream* StreamBody() const { return stream_.get(); }
  Reader TakeStream() { return std::move(stream_); }
  int64_t Length() const { return length_; }

  // Asks the transport to close the connection after this response.
  void CloseAfter() { close_ = true; }
  bool CloseRequested() const { return close_; }

  // Body bytes sent so far (set by the transport).
  int64_t Bytes() const { return bytes_; }

  // Runs fn once the response has been sent or has failed, with the
  // request it answered and the final byte count. Callbacks run in the
  // reverse order of registration.
  using FinishFn = std::function<void(const Request&, const Response&)>;
  void OnFinish(FinishFn fn) { finish_.push_back(std::move(fn)); }
  // Called by the transport (or a test) when the body is done, with the
  // request, which lives until then.
  void Finish(const Request& req, int64_t bytesSent);

 private:
  int status_ = 200;
  Headers headers_;
  BodyKind kind_ = BodyKind::kNone;
  bool noContent_ = false;
  std::string text_;
  std::shared_ptr<const std::string> shared_;
  Reader stream_;
  int64_t length_ = 0;
  bool close_ = false;
  int64_t bytes_ = 0;
  bool finished_ = false;
  // Most responses have one callback (the access log): kept in place.
  boost::container::small_vector<FinishFn, 1> finish_;
};

// What a step answers when the request runs on a network thread and the
// step would block: nothing has been written, and the transport runs the
// request again on a worker.
extern const Sentinel kNeedsWorker;

// True when a percent escape ("%" and two hex digits) begins at s[i]; a "%"
// without them is a stray one that stands for itself.
bool EscapeAt(std::string_view s, size_t i);

// The standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);
// "404 Not Found": the code and its reason phrase; the code alone when the
// code has none.
std::string StatusLine(int code);

}  // namespace dovrane::server
