// The domains step: the last middleware, which decides for every request
// whether a domain mapping takes it, and otherwise lets only requests to the
// public host reach the routes.
#include "service/errors.h"
#include "server/server.h"
#include "util/strings.h"

namespace dovrane::server {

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
  if (req.path == "/healthz") return next(req, res);
  std::string host = ToLower(req.host);
  std::string h, port;
  if (SplitHostPort(host, h, port)) host = std::move(h);

  std::shared_ptr<const std::vector<models::Domain>> list;
  if (backend_.Domains) {
    auto got = backend_.Domains();
    if (!got) return Fail(got.error());
    list = std::move(*got);
  }
  const models::Domain* d = list ? chooseMapping(*list, host, req.path) : nullptr;
  if (d) {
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
  if (host == publicHost_ || Cfg().debug) return next(req, res);
  return Fail(Error::Of(service::kNotFound));
}

Status Server::serveMapped(Request&, Response&, const models::Domain&, std::string_view,
                           std::string_view) const {
  return Fail(HTTPError(501, "mapped modes are not served yet"));
}

}  // namespace dovrane::server
