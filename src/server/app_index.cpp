// "<app>/index.json": the app with its live versions, in the JSON shape of
// the API's app detail.
#include "server/api_shapes.h"
#include "server/files.h"
#include "server/pages.h"
#include "server/server.h"
#include "service/service.h"
#include "util/json.h"

namespace dovrane::server {

Status appIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  DOVRANE_ASSIGN(RenderGate::Turn turn, s.Renders().Enter());
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions().List(app.Slug, false));
  auto stable = svc.Channels().Current(app, "stable");
  if (!stable && !stable.error().Is(service::kNotFound)) return Fail(stable.error());

  const std::string* stableVersion = stable ? &stable->Version.Version : nullptr;
  api::AppDetail detail =
      api::ToAppDetail(app, std::move(versions), stableVersion, s.Cfg().server.public_url);
  JsonWriter w(req.HasQuery("pretty") ? 2 : 0);
  api::Encode(w, detail);
  std::string body = w.Take();
  body.push_back('\n');

  cors(res);
  res.Header().Set("Cache-Control", "no-cache");
  res.Text(200, "application/json", std::move(body));
  return Ok();
}

}  // namespace dovrane::server
