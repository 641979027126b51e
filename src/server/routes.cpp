#include "server/routes.h"

#include "server/server.h"

namespace dovrane::server {

void addHealthRoutes(Server& s) {
  s.Routes().Add("GET", "/healthz", [](Request&, Response& res) -> Status {
    res.Text(200, "text/plain; charset=UTF-8", "ok");
    return Ok();
  });
}

void registerRoutes(Server& s) {
  using RouteSet = void (*)(Server&);
  static constexpr RouteSet kSets[] = {
      addHealthRoutes,
      addAPIRoutes,
      addFileRoutes,
  };
  for (RouteSet add : kSets) add(s);
}

}  // namespace dovrane::server
