// The HTTP server of the service: the server object with its five
// request-wide middleware steps (recover, access log, authenticate,
// limitBodies, domains), its routes, and the error mapping that turns every
// error a handler returns into one JSON error response. Also the small
// helpers that every handler file shares: actorFrom, writeError, cors,
// hostOf.
//
// Registering a route (from a handler file, while the server is built):
//   s.Routes().Add("GET", "/api/v1/apps/:app", [&s](Request& req, Response& res) -> Status {...});
// New registers every route set listed in routes.cpp.
//
// Built once by New on the main thread; afterwards only read, so Handle may
// run on any number of threads at once. The socket side lives in http/.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ciauth/claims.h"
#include "config/config.h"
#include "models/models.h"
#include "protocol/http_error.h"
#include "server/operation.h"
#include "protocol/request.h"
#include "server/router.h"
#include "util/log.h"

namespace dovrane::ciauth {
class Verifier;
}
namespace dovrane::service {
class Service;
}
namespace dovrane::server::http {
enum class Admission : int;
struct App;
}

namespace dovrane::server {

class AnswerCache;
class Instruments;
class Readiness;
class RenderGate;

// What the serve command hands to New.
struct Deps {
  config::Config Cfg;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<service::Service> Svc;
  std::shared_ptr<ciauth::Verifier> CI;  // null when ci.issuers is empty
  std::shared_ptr<Instruments> Metrics;  // null when metrics are off
};

// What the middleware asks of the service and of the CI verifier. New fills
// it from Deps; tests hand in their own.
struct Backend {
  // The active token that this text presents; any error refuses.
  std::function<Result<models::Token>(std::string_view text)> Authenticate;
  // The claims of a CI ID token; empty when there is no verifier.
  std::function<Result<ciauth::Claims>(std::string_view rawToken)> Verify;
  // Every domain mapping (cached by the service; shared, never changed).
  std::function<Result<std::shared_ptr<const std::vector<models::Domain>>>()> Domains;
  // Whether the catalogue database answers (it may block as long as the
  // database does); empty: always (see Readiness).
  std::function<Status()> Ping;
};

// A middleware step: runs around the rest of the chain (next).
using Middleware = std::function<Status(Request&, Response&, const Handler& next)>;

class Server {
 public:
  Server(Deps deps, Backend backend);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const config::Config& Cfg() const { return deps_.Cfg; }
  Logger& Log() const { return *deps_.Log; }
  // The service behind every handler (null only in tests of the plumbing).
  service::Service* Svc() const { return deps_.Svc.get(); }
  ciauth::Verifier* CI() const { return deps_.CI.get(); }
  // What the server counts for its metrics; null when they are off.
  Instruments* Metrics() const { return deps_.Metrics.get(); }
  // The turns of the page and document builds (server.max_renders).
  RenderGate& Renders() const { return *renders_; }
  // Pages and documents kept once rendered (server.answer_cache_bytes).
  AnswerCache& Answers() const { return *answers_; }
  // The readiness check of /readyz (server.ready_timeout).
  Readiness& Ready() const { return *ready_; }
  // hostOf(server.public_url): the host on which the normal routes answer.
  const std::string& PublicHost() const { return publicHost_; }

  // The routes; add to them only while the server is being built.
  Router& Routes() { return router_; }
  // The JSON API operations registered so far (api::Register adds them).
  const std::vector<api::Operation>& Operations() const { return operations_; }
  void AddOperation(api::Operation op) { operations_.push_back(std::move(op)); }

  // Runs one request through the middleware and the router, and leaves the
  // answer in res. Never throws.
  void Handle(Request& req, Response& res) const;
  // Decides on a request that comes with a body before any of it is read:
  // checks its credentials (keeping the caller for Handle, so they are
  // checked once) and its declared length. kAnswered when refused, the
  // answer in res (logged and counted like any other); kIgnoreBody for
  // GET, HEAD and OPTIONS, whose bodies no route reads; else kReadBody.
  http::Admission Admit(Request& req, Response& res) const;
  // True when Admit will not block: the request carries no credentials.
  bool AdmitsInline(const Request& req) const;
  // True when the request may be tried on a network thread: it carries no
  // credentials (whose lookup blocks), and it is the health check, or the
  // service keeps the catalogue in memory and its route is marked
  // MayRunInline (update checks, pages, documents, the app list and
  // detail).
  bool Inline(const Request& req) const;
  // Runs a request that Inline allows on the calling network thread and
  // returns true when it was answered; false when a step needed a worker
  // (a store read, a page not yet rendered, a database query): then
  // nothing was answered or logged, and the request is as it came, to be
  // run with Handle on a worker.
  bool HandleInline(Request& req, Response& res) const;
  // The bytes the request's body may hold, from the route it goes to: the
  // publish upload takes storage.max_publish_bytes, every other request
  // kMaxBodyBytes. Only reads the router, so a network thread may ask.
  int64_t BodyLimit(const Request& req) const;

  // Status code and message of an error; logs "request failed" for 500.
  std::pair<int, std::string> status(const Error& err) const;
  // The central error hook: answers err unless the response is committed.
  void errorHandler(const Error& err, Request& req, Response& res) const;

 private:
  Status recoverStep(Request& req, Response& res, const Handler& next) const;
  Status accessLog(Request& req, Response& res, const Handler& next) const;
  void logRequest(const Request& req, const Response& res) const;
  Status authenticate(Request& req, Response& res, const Handler& next) const;
  // The caller that the Authorization header names, into req.actor; no
  // header leaves the request anonymous. Errors refuse the request.
  Status identify(Request& req) const;
  // The refusals of limitBodies: a write without a caller, a declared
  // length over the route's limit.
  Status checkBody(const Request& req, int64_t limit) const;
  Status limitBodies(Request& req, Response& res, const Handler& next) const;
  Status domains(Request& req, Response& res, const Handler& next) const;
  // A request that a domain mapping took: answered by the mapping's mode.
  Status serveMapped(Request& req, Response& res, const models::Domain& d, std::string_view host,
                     std::string_view rest) const;

  Deps deps_;
  Backend backend_;
  std::string publicHost_;
  std::shared_ptr<RenderGate> renders_;
  std::shared_ptr<AnswerCache> answers_;
  std::shared_ptr<Readiness> ready_;
  Router router_;
  std::vector<api::Operation> operations_;
  Handler chain_;
};

// The server with all middleware and routes.
Result<std::unique_ptr<Server>> New(Deps deps);
// The same with a backend of the caller's (tests).
Result<std::unique_ptr<Server>> New(Deps deps, Backend backend);

// What the transport serves for s: its handler, and its answers on what
// runs inline, body limits and admission. s must outlive the transport.
http::App TransportApp(const Server& s);

// The caller of the request; the anonymous actor when there is none.
const service::Actor& actorFrom(const Request& req);

// Writes one JSON error response: {"error":<message>} and a newline, not to
// be cached.
void writeError(Response& res, int status, std::string_view message);

// The CORS headers of publicly readable responses.
void cors(Response& res);

// The lower-cased host of a URL or of a bare "host[:port]".
std::string hostOf(std::string_view url);

// Go's net.SplitHostPort: the host and port of "host:port" or "[v6]:port";
// false when the text does not split so.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The domain mapping that takes a request for path on host (already
// lower-cased, without port): the longest prefix that covers the path (or
// equals it followed by "/"), the first of equal length; null when none.
const models::Domain* chooseMapping(const std::vector<models::Domain>& list, std::string_view host,
                                    std::string_view path);

// The limit of request bodies other than the publish upload.
inline constexpr int64_t kMaxBodyBytes = 65536;

}  // namespace dovrane::server
