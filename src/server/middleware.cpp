// The request-wide middleware steps recover, access log, authenticate and
// limitBodies (domains has its own file).
#include <execinfo.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "service/errors.h"
#include "server/http/engine.h"
#include "server/metrics_instruments.h"
#include "server/server.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::server {

namespace {

Error bodyTooLarge() { return HTTPError(413, "request body too large"); }

constexpr size_t kStackBytes = 4096;

// The stack of the thread that caught the fault, cut to kStackBytes. The
// frames of the throw site are gone by then; what remains still names the
// request path through the chain.
std::string stackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < kStackBytes; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  if (out.size() > kStackBytes) out.resize(kStackBytes);
  return out;
}

// A fault as an error: an exception's own text, else the thrown value's.
Error faultError(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const std::string& s) {
    return Error(s);
  } catch (const char* s) {
    return Error(s ? s : "");
  } catch (...) {
    return Error("unknown fault");
  }
}

// Reading past limit bytes fails with 413, whether the length was declared
// or not; the unread rest makes the transport close the connection. The
// transport's parser holds the same limit; this one also covers bodies that
// do not come from a socket.
class LimitedBody : public ReadStream {
 public:
  LimitedBody(Reader inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // One byte past the limit tells a body at the limit from a longer one.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    DOVRANE_ASSIGN(size_t got, inner_->Read(buf, want));
    if (static_cast<int64_t>(got) > left_) {
      left_ = -1;
      return Fail(bodyTooLarge());
    }
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  void Close() override { inner_->Close(); }

 private:
  Reader inner_;
  int64_t left_;
};

Error refused() { return Error::Of(service::kCredentials); }

// Requests whose bodies no route reads, and which need no caller.
bool bodiless(const Request& req) {
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
}

}  // namespace

Status Server::recoverStep(Request& req, Response& res, const Handler& next) const {
  std::exception_ptr fault;
  try {
    return next(req, res);
  } catch (...) {
    fault = std::current_exception();
  }
  Error err = faultError(fault);
  Log().Error("panic recovered", {{"err", err.message()}, {"stack", stackText()}});
  return Fail(err);
}

Status Server::accessLog(Request& req, Response& res, const Handler& next) const {
  Status st = next(req, res);
  // Tried on a network thread and handed to a worker: logged there.
  if (!st && st.error().Is(kNeedsWorker)) return st;
  if (!st) errorHandler(st.error(), req, res);
  // The line is written and the request counted once the body has been
  // sent, when status and size are final. The server, and so its
  // instruments, outlive every response.
  res.OnFinish([this](const Request& q, const Response& r) { logRequest(q, r); });
  return Ok();
}

// One line per request, as a web server's access log; it is written for
// every request, so it is built without a copy of its values.
void Server::logRequest(const Request& req, const Response& res) const {
  if (deps_.Metrics) deps_.Metrics->Request(req.method, req.route, res.Status(), res.Bytes());
  if (!deps_.Log->Enabled(kLevelInfo)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - req.start);
  char numbers[3][24];
  auto number = [&numbers](int k, int64_t v) {
    auto end = std::to_chars(numbers[k], numbers[k] + sizeof numbers[k], v).ptr;
    return std::string_view(numbers[k], static_cast<size_t>(end - numbers[k]));
  };
  const std::string actor = actorFrom(req).Name();
  const AttrView attrs[] = {
      {"method", req.method},
      {"host", req.host},
      {"path", req.path},
      {"status", number(0, res.Status()), Attr::Type::kInt},
      {"bytes", number(1, res.Bytes()), Attr::Type::kInt},
      {"ms", number(2, ms.count()), Attr::Type::kInt},
      {"actor", actor},
  };
  deps_.Log->LogViews(kLevelInfo, "http", attrs);
}

Status Server::authenticate(Request& req, Response& res, const Handler& next) const {
  // A caller already known was identified when the request was admitted.
  if (!req.actor) DOVRANE_TRY(identify(req));
  return next(req, res);
}

Status Server::identify(Request& req) const {
  // Two credentials would leave it to each reader which one counts.
  if (req.headers.Count("Authorization") > 1)
    return Fail(HTTPError(400, "more than one Authorization header"));
  std::string_view header = req.headers.Get("Authorization");
  if (header.empty()) return Ok();
  size_t sp = header.find(' ');
  std::string scheme = ToLower(header.substr(0, sp));
  std::string cred =
      sp == std::string_view::npos ? std::string() : std::string(TrimSpace(header.substr(sp + 1)));

  service::Actor actor;
  if (scheme == "basic") {
    auto decoded = Base64Decode(cred);
    if (!decoded) return Fail(refused());
    size_t colon = decoded->find(':');
    std::string token = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
    if (!backend_.Authenticate) return Fail(refused());
    auto tok = backend_.Authenticate(token);
    if (!tok) return Fail(refused());
    actor.Token = std::move(*tok);
  } else if (scheme == "bearer") {
    if (cred.rfind("dov_", 0) == 0) {
      if (!backend_.Authenticate) return Fail(refused());
      auto tok = backend_.Authenticate(cred);
      if (!tok) return Fail(refused());
      actor.Token = std::move(*tok);
    } else {
      if (!backend_.Verify) return Fail(refused());
      auto claims = backend_.Verify(cred);
      if (!claims) {
        Log().Info("ci token refused", {{"err", claims.error().message()}});
        return Fail(refused());
      }
      actor.CI = std::move(*claims);
    }
  } else {
    return Fail(refused());
  }
  req.actor = std::move(actor);
  return Ok();
}

Status Server::checkBody(const Request& req, int64_t limit) const {
  if (bodiless(req)) return Ok();
  const service::Actor& a = actorFrom(req);
  if (!a.CI && !a.Token) return Fail(refused());
  if (req.contentLength > limit) return Fail(bodyTooLarge());
  return Ok();
}

Status Server::limitBodies(Request& req, Response& res, const Handler& next) const {
  if (bodiless(req)) return next(req, res);
  const int64_t limit = BodyLimit(req);
  DOVRANE_TRY(checkBody(req, limit));
  req.SetBody(std::make_unique<LimitedBody>(req.TakeBody(), limit));
  return next(req, res);
}

http::Admission Server::Admit(Request& req, Response& res) const {
  Status st = recoverStep(req, res, [this](Request& q, Response&) -> Status {
    DOVRANE_TRY(identify(q));
    return checkBody(q, bodiless(q) ? 0 : BodyLimit(q));
  });
  if (st) return bodiless(req) ? http::Admission::kIgnoreBody : http::Admission::kReadBody;
  // Answered as the whole chain would have: logged, counted, the error form.
  Status logged = accessLog(req, res, [&st](Request&, Response&) { return st; });
  if (!logged) errorHandler(logged.error(), req, res);
  return http::Admission::kAnswered;
}

bool Server::AdmitsInline(const Request& req) const { return !req.headers.Has("Authorization"); }

}  // namespace dovrane::server
