// The JSON API under "/api/v1": its routing layer (path and query parameters
// bound from the request, each failure answered 400 before the operation
// runs) and its typed layer (one request object in, one reply out, which
// knows its status and writes itself).
//
// An operation is declared once as an Operation (server/operation.h) and
// registered with its handler:
//
//   const api::Operation kGetApp{"GetApp", "GET", "/api/v1/apps/:app",
//                                {{"yanked", api::ParamType::kBoolean}}};
//   api::Register<api::JSON<200, api::AppDetail>>(s, kGetApp,
//       [&s](api::Call& c) -> Result<api::Reply<api::JSON<200, api::AppDetail>>> {
//         bool yanked = c.Bool("yanked").value_or(false);
//         ...
//       });
//
// The reply types an operation may answer are its template arguments, so a
// handler that returns another type does not compile. A JSON reply is
// encoded whole before anything is sent: "Content-Type: application/json",
// the status, the body and a final newline. Errors that a handler returns go
// to the server's errorHandler like any other.
//
// Registering happens while the server is built, on one thread; handlers run
// on any thread, one Call per request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "server/answer_cache.h"
#include "server/operation.h"
#include "server/server.h"
#include "util/error.h"
#include "util/json.h"
#include "protocol/multipart.h"

namespace dovrane::server::api {

// ---- Request objects (routing layer) ----

// The request object of one operation: its bound parameters and decoded
// body. Built by Bind; belongs to one request.
class Call {
 public:
  using Value = std::variant<std::string, bool, int64_t>;

  explicit Call(Request& req) : req_(&req) {}

  Request& Req() const { return *req_; }
  const service::Actor& Actor() const { return actorFrom(*req_); }

  // A path parameter, decoded and never empty once bound.
  const std::string& Path(std::string_view name) const;
  // Query parameters, nullopt when absent.
  std::optional<std::string> Text(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;
  std::optional<int64_t> Int(std::string_view name) const;

  // A text member of the JSON body; nullopt when the body or the member is
  // absent (or null).
  std::optional<std::string> Field(std::string_view name) const;
  // An integer member of the JSON body (Operation::intFields); nullopt
  // when absent.
  std::optional<int64_t> FieldInt(std::string_view name) const;
  // Whether a JSON body was bound at all.
  bool HasBody() const { return hasBody_; }

  // The multipart body of an operation that takes one.
  MultipartReader& Form() const { return *form_; }

 private:
  friend Result<Call> Bind(const Operation& op, Request& req);
  Request* req_;
  std::vector<std::pair<std::string, Value>> query_;
  std::map<std::string, std::string, std::less<>> fields_;
  bool hasBody_ = false;
  std::unique_ptr<MultipartReader> form_;
};

// Binds the operation's parameters and body from the request, which the
// router has routed by the operation's pattern (its path parameters are
// the router's). Parameter
// failures are 400 "Invalid format for parameter <name>: <why>"; a body of
// an unknown type is 415, malformed JSON 400 "Syntax error: ...", a member
// of the wrong type 400 "Unmarshal type error: ...". A multipart body whose
// Content-Type has no usable boundary is 400 of the invalid kind
// ("invalid: form: ...").
Result<Call> Bind(const Operation& op, Request& req);

// The decoded values of a query parameter, in order ("+" reads as a space).
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name);

// ---- Replies (typed layer) ----

// A success with a JSON body; Body needs `void Encode(JsonWriter&, const Body&)`.
template <int Code, typename Body>
struct JSON {
  static constexpr int kStatus = Code;
  Body body;
};

// A JSON answer of that shape encoded once and kept (kept.h): written with
// its ETag, and as 304 when the request's If-None-Match holds it.
template <int Code, typename Body>
struct KeptJSON {
  static constexpr int kStatus = Code;
  std::shared_ptr<const KeptAnswer> answer;
  const Request* req = nullptr;
};

// 204: no body, no content type.
struct NoContent {};

template <typename... R>
using Reply = std::variant<R...>;

template <typename... R>
using Handler = std::function<Result<Reply<R...>>(Call&)>;

// The encoded body of a JSON reply, final newline included.
template <typename Body>
std::string EncodeBody(const Body& body) {
  JsonWriter w;
  Encode(w, body);
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

template <int Code, typename Body>
Status Write(Response& res, const JSON<Code, Body>& r) {
  res.Text(Code, "application/json", EncodeBody(r.body));
  return Ok();
}
template <int Code, typename Body>
Status Write(Response& res, const KeptJSON<Code, Body>& r) {
  WriteKept(*r.req, res, *r.answer);
  return Ok();
}
inline Status Write(Response& res, const NoContent&) {
  res.NoContent(204);
  return Ok();
}

// Adds the operation's route to the server and records the operation.
template <typename... R>
void Register(Server& s, const Operation& op, std::type_identity_t<Handler<R...>> handle) {
  s.AddOperation(op);
  s.Routes().Add(op.method, op.pattern,
                 [op, handle = std::move(handle)](Request& req, Response& res) -> Status {
                   DOVRANE_ASSIGN(Call call, Bind(op, req));
                   DOVRANE_ASSIGN(Reply<R...> reply, handle(call));
                   return std::visit([&res](const auto& r) { return Write(res, r); }, reply);
                 });
}

// The API description document (OpenAPI 3.0.3, YAML) carried in the binary.
std::string_view Document();

// The API's route sets (api_*.cpp), which addAPIRoutes (server/routes.h)
// calls in the order of registration.
void addAppRoutes(Server& s);      // ListApps, GetApp
void addCheckRoute(Server& s);     // CheckUpdate
void addPublishRoute(Server& s);   // PublishVersion
void addYankRoute(Server& s);      // YankVersion
void addChannelRoutes(Server& s);  // DraftManifest, PromoteChannel

}  // namespace dovrane::server::api
