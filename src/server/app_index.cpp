// "<app>/index.json": the app with its live versions, in the JSON shape of
// the API's app detail.
#include "server/api_shapes.h"
#include "server/files.h"
#include "server/server.h"
#include "service/service.h"
#include "util/json.h"

namespace dovrane::server {

Status appIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions().List(app.Slug, false));
  auto stable = svc.Channels().Current(app, "stable");
  if (!stable && !stable.error().Is(service::kNotFound)) return Fail(stable.error());

  const std::string* stableVersion = stable ? &stable->Version.Version : nullptr;
  api::AppDetail detail = api::ToAppDetail(app, versions, stableVersion, s.Cfg().server.public_url);
  JsonWriter w(req.HasQuery("pretty") ? 2 : 0);
  api::Encode(w, detail);

  cors(res);
  res.Header().Set("Cache-Control", "no-cache");
  res.Text(200, "application/json", w.Take() + "\n");
  return Ok();
}

}  // namespace dovrane::server
