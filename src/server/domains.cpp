// The domains step: the last middleware, which decides for every request
// whether a domain mapping takes it, and otherwise lets only requests to the
// public host reach the routes.
#include <arpa/inet.h>

#include <cstring>

#include "server/files.h"
#include "server/mapped.h"
#include "server/kept.h"
#include "server/server.h"
#include "service/errors.h"
#include "util/strings.h"

namespace dovrane::server {

namespace {

// "localhost", an IPv4 address in 127.0.0.0/8, or "::1" (bracketed or
// not): names that only this machine can send.
bool isLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

// An IPv6 literal without its brackets: "[::1]:8080" loses them with its
// port, so "[::1]" must lose them too for both to name one host.
std::string_view bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The part of a raw (percent-encoded) path after its first n decoded bytes:
// each "%XX" is one byte of the decoded path, every other character (a
// stray "%" too, which the transport keeps as written) one.
std::string_view rawAfter(std::string_view raw, size_t n) {
  size_t i = 0;
  for (; n > 0 && i < raw.size(); --n) i += EscapeAt(raw, i) ? 3 : 1;
  return raw.substr(std::min(i, raw.size()));
}

// The route a mapped request is counted under: one per mode, so that the
// metrics' labels stay as few as the modes whatever hosts are mapped.
std::string_view mappedRoute(models::DomainMode mode) {
  switch (mode) {
    case models::DomainMode::kAutoindex:
      return "mapped:autoindex";
    case models::DomainMode::kAPKLegacy:
      return "mapped:apk-legacy";
    case models::DomainMode::kStandard:
      break;
  }
  return "mapped:standard";
}

}  // namespace

const models::Domain* chooseMapping(const std::vector<models::Domain>& list, std::string_view host,
                                    std::string_view path) {
  const models::Domain* best = nullptr;
  for (const models::Domain& d : list) {
    if (d.Host != host) continue;
    bool covers = path.substr(0, d.Prefix.size()) == d.Prefix ||
                  (path.size() + 1 == d.Prefix.size() && d.Prefix.back() == '/' &&
                   d.Prefix.substr(0, path.size()) == path);
    if (covers && (!best || d.Prefix.size() > best->Prefix.size())) best = &d;
  }
  return best;
}

Status Server::domains(Request& req, Response& res, const Handler& next) const {
  // The probes of load balancers and Kubernetes may name any host; and
  // readiness must answer for itself while the mappings cannot be read.
  if (req.path == "/healthz" || req.path == "/readyz") return next(req, res);
  // Only HTTP/1.0 may leave out the Host header (RFC 9112 section 3.2): such
  // a request asks the server itself, that is the public host.
  std::string host = req.host.empty() ? publicHost_ : ToLower(req.host);
  std::string h, port;
  if (SplitHostPort(host, h, port)) host = std::move(h);
  else host = std::string(bare(host));

  std::shared_ptr<const std::vector<models::Domain>> list;
  if (backend_.Domains) {
    auto got = backend_.Domains();
    if (!got) return Fail(got.error());
    list = std::move(*got);
  }
  const models::Domain* d = list ? chooseMapping(*list, host, req.path) : nullptr;
  if (d) {
    req.route = mappedRoute(d->Mode);
    if (req.method != "GET" && req.method != "HEAD")
      return Fail(HTTPError(405, "method not allowed"));
    if (req.path + "/" == d->Prefix) {
      res.Header().Set("Location", d->Prefix);
      res.NoContent(301);
      return Ok();
    }
    std::string_view rest = std::string_view(req.path).substr(d->Prefix.size());
    return serveMapped(req, res, *d, host, rest);
  }
  // A public URL on a loopback name (the default) is reached by whichever
  // loopback name the browser was given: "localhost" as well as 127.0.0.1.
  // Only loopback peers can send those names, so nothing opens to others.
  bool publicHost =
      host == bare(publicHost_) || (isLoopback(publicHost_) && isLoopback(host));
  if (publicHost || Cfg().debug) return next(req, res);
  return Fail(Error::Of(service::kNotFound));
}

Status Server::serveMapped(Request& req, Response& res, const models::Domain& d,
                           std::string_view host, std::string_view rest) const {
  // A server built without a service (the tests of the plumbing) serves no
  // app on any host.
  if (!Svc()) return Fail(Error::Of(service::kNotFound));
  // Mapped hosts read the store and the database as they answer.
  DOVRANE_TRY(NeedsWorker(req));
  switch (d.Mode) {
    case models::DomainMode::kAutoindex:
      return autoindex(*this, req, res, d, rest);
    case models::DomainMode::kAPKLegacy:
      return apkLegacy(*this, req, res, d, host, rest);
    case models::DomainMode::kStandard:
      break;
  }
  // appPath splits the path as sent before decoding its segments.
  return appPath(*this, req, res, d.App, rawAfter(req.rawPath, d.Prefix.size()));
}

}  // namespace dovrane::server
