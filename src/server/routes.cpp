#include "server/routes.h"

#include "server/readiness.h"
#include "server/server.h"

namespace dovrane::server {

void addHealthRoutes(Server& s) {
  // HEAD as well: a probe that asks only for the status must not fall
  // through to the app routes ("/:app" would answer a redirect).
  s.Routes().Add({"GET", "HEAD"}, "/healthz", [](Request&, Response& res) -> Status {
    res.Text(200, "text/plain; charset=UTF-8", "ok");
    return Ok();
  });
  s.Routes().MayRunInline({"GET", "HEAD"}, "/healthz");
  // Not inline: the check waits for the database, up to server.ready_timeout.
  s.Routes().Add({"GET", "HEAD"}, "/readyz", [&s](Request&, Response& res) -> Status {
    if (Status ready = s.Ready().Check(); !ready) return Fail(HTTPError(503, ready.error().message()));
    res.Text(200, "text/plain; charset=UTF-8", "ok");
    return Ok();
  });
}

void registerRoutes(Server& s) {
  using RouteSet = void (*)(Server&);
  static constexpr RouteSet kSets[] = {
      addHealthRoutes,
      addAPIRoutes,
      addLogRoutes,
      addFileRoutes,
  };
  for (RouteSet add : kSets) add(s);
}

}  // namespace dovrane::server
