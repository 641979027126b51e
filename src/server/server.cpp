/*
 * Builds the server's request pipeline and maps the errors that come out of it to answers. The
 * constructor creates the shared render gate, answer cache and readiness check, sets the body
 * limits, then wraps the middleware steps around the router into the one chain_ that Handle and
 * HandleInline both run. A failing Status from the chain goes to errorHandler, which takes its
 * code and message from status. New registers the routes only after the chain exists; this works
 * because the innermost handler reaches router_ through this at call time. The helpers at the end
 * are shared by every handler file.
 */
#include "server/server.h"

#include <algorithm>
#include <chrono>

#include "server/answer_cache.h"
#include "server/http/engine.h"
#include "server/pages.h"
#include "server/readiness.h"
#include "server/routes.h"
#include "service/errors.h"
#include "service/service.h"
#include "util/strings.h"

namespace dovrane::server {

namespace {
// How long a page or large document waits for a turn before it is refused.
constexpr std::chrono::milliseconds kRenderWait{10000};
}  // namespace

Server::Server(Deps deps, Backend backend)
    : deps_(std::move(deps)), backend_(std::move(backend)) {
  // Filled first because Readiness below is handed *deps_.Log, and Log() dereferences it
  // everywhere else.
  if (!deps_.Log) deps_.Log = DiscardLogger();
  publicHost_ = hostOf(deps_.Cfg.server.public_url);
  renders_ = std::make_shared<RenderGate>(deps_.Cfg.server.max_renders, kRenderWait,
                                          deps_.Metrics.get());
  answers_ = std::make_shared<AnswerCache>(deps_.Cfg.server.answer_cache_bytes);
  ready_ = std::make_shared<Readiness>(backend_.Ping, deps_.Cfg.server.ready_timeout, *deps_.Log,
                                       deps_.Metrics.get());
  // Requests whose method and pattern have no Limit of their own get this one.
  router_.DefaultLimit(kMaxBodyBytes);
  // The limit goes with the route, whichever file registers its handler.
  router_.Limit("POST", "/api/v1/apps/:app/versions", deps_.Cfg.storage.max_publish_bytes);

  // The first step listed is the outermost.
  const std::vector<Middleware> steps = {
      [this](Request& q, Response& r, const Handler& n) { return recoverStep(q, r, n); },
      [this](Request& q, Response& r, const Handler& n) { return accessLog(q, r, n); },
      [this](Request& q, Response& r, const Handler& n) { return authenticate(q, r, n); },
      [this](Request& q, Response& r, const Handler& n) { return limitBodies(q, r, n); },
      [this](Request& q, Response& r, const Handler& n) { return domains(q, r, n); },
  };
  // The router is innermost: a request reaches it only after every middleware step has passed it
  // on.
  Handler h = [this](Request& q, Response& r) { return router_.Serve(q, r); };
  // Walking the steps backwards, each one wraps the handler built so far. The first wrap makes
  // domains call the router; the last makes recoverStep the outermost, so chain_ runs the steps in
  // the order they are listed.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    h = [step = *it, next = std::move(h)](Request& q, Response& r) { return step(q, r, next); };
  }
  chain_ = std::move(h);
}

void Server::Handle(Request& req, Response& res) const {
  try {
    // errorHandler writes nothing once the response is committed, so a handler that already
    // streamed keeps its answer.
    Status st = chain_(req, res);
    if (!st) errorHandler(st.error(), req, res);
  } catch (...) {
    // Only a fault of the error path itself gets here (recover catches the
    // rest); the client still gets an answer.
    if (!res.Committed()) writeError(res, 500, "internal error");
  }
}

bool Server::Inline(const Request& req) const {
  // A caller's credentials are looked up in the database.
  if (req.headers.Has("Authorization")) return false;
  // Answered even with no service or snapshot, since the health handler uses neither.
  if (req.path == "/healthz") return true;
  if (!deps_.Svc || !deps_.Svc->Snapshot()) return false;
  // A path that no route matches yields a default Match, whose mayRunInline is false, so it goes
  // to a worker.
  return router_.Find(req.method, req.rawPath).mayRunInline;
}

bool Server::HandleInline(Request& req, Response& res) const {
  if (!Inline(req)) return false;
  req.onNetworkThread = true;
  try {
    Status st = chain_(req, res);
    // Only kNeedsWorker sends the request on; success and every other error count as answered
    // here.
    if (st || !st.error().Is(kNeedsWorker)) {
      if (!st) errorHandler(st.error(), req, res);
      return true;
    }
  } catch (...) {
    if (!res.Committed()) writeError(res, 500, "internal error");
    return true;
  }
  // Nothing was answered: the request runs again, whole, on a worker.
  req.onNetworkThread = false;
  // A fresh Response together with the cleared flag lets the worker run the request as if it had
  // never been tried.
  res = Response();
  return false;
}

int64_t Server::BodyLimit(const Request& req) const {
  return router_.Find(req.method, req.rawPath).bodyLimit;
}

// The order of the checks decides the code; only the final fallback logs at Error level.
std::pair<int, std::string> Server::status(const Error& err) const {
  if (err.Is(service::kNotFound)) return {404, "not found"};
  if (err.Is(service::kCredentials)) return {401, err.message()};
  if (err.Is(service::kForbidden)) return {403, err.message()};
  if (err.Is(service::kConflict)) return {409, err.message()};
  if (err.Is(service::kInvalid)) return {400, err.message()};
  if (service::Unavailable(err)) {
    Log().Warn("request failed: the database is out of reach", {{"err", err.message()}});
    return {503, "database unavailable; try again shortly"};
  }
  // A nonzero code marks an error built with HTTPError; one with an empty message gets the status
  // text instead.
  if (int code = HTTPCode(err)) {
    std::string msg = err.message().empty() ? std::string(StatusText(code)) : err.message();
    return {code, msg};
  }
  Log().Error("request failed", {{"err", err.message()}});
  return {500, "internal error"};
}

void Server::errorHandler(const Error& err, Request& req, Response& res) const {
  if (res.Committed()) return;
  auto [code, msg] = status(err);
  if (code == 401) res.Header().Set("WWW-Authenticate", "Basic realm=\"dovrane\"");
  // Only the database's own unavailability gets the one-second hint.
  if (code == 503 && service::Unavailable(err)) res.Header().Set("Retry-After", "1");
  // Too many uploads at once: a stalled one ends within the rate window.
  if (code == 429) {
    // Rounded up to whole seconds, with at least 1: a window of 1500 ms gives "2" and a window of
    // 0 gives "1".
    auto window = std::chrono::ceil<std::chrono::seconds>(Cfg().server.upload_rate_window);
    res.Header().Set("Retry-After", std::to_string(std::max<int64_t>(window.count(), 1)));
  }
  writeError(res, code, msg);
}

Result<std::unique_ptr<Server>> New(Deps deps, Backend backend) {
  // The routes go in after construction, so they land in the router_ that chain_ already calls.
  auto s = std::make_unique<Server>(std::move(deps), std::move(backend));
  registerRoutes(*s);
  return s;
}

http::App TransportApp(const Server& s) {
  return http::App{
      .handle = [&s](Request& q, Response& r) { s.Handle(q, r); },
      .handleInline = [&s](Request& q, Response& r) { return s.HandleInline(q, r); },
      .bodyLimit = [&s](const Request& q) { return s.BodyLimit(q); },
      .admit = [&s](Request& q, Response& r) { return s.Admit(q, r); },
      .admitsInline = [&s](const Request& q) { return s.AdmitsInline(q); },
  };
}

const service::Actor& actorFrom(const Request& req) {
  // One default-constructed actor shared by every request that has no caller.
  static const service::Actor anonymous;
  return req.actor ? *req.actor : anonymous;
}

void writeError(Response& res, int status, std::string_view message) {
  res.Header().Set("Cache-Control", "no-store");
  res.Text(status, "application/json", ErrorBody(message));
}

void cors(Response& res) {
  res.Header().Set("Access-Control-Allow-Origin", "*");
  res.Header().Set("Access-Control-Expose-Headers", "ETag, Content-Length, Content-Range");
}

// Examples: "[::1]:8080" gives host "::1" and port "8080"; "a:b:c" is refused because its host
// would hold a colon; "host:" gives an empty port.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // After the opening bracket, no other "[" may appear, and after the closing one no other "]" may
  // appear.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string hostOf(std::string_view url) {
  auto strip = [&](std::string_view scheme) {
    if (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
  };
  strip("https://");
  strip("http://");
  url = url.substr(0, url.find('/'));
  std::string host, port;
  if (SplitHostPort(url, host, port)) return ToLower(host);
  return ToLower(url);
}

}  // namespace dovrane::server
