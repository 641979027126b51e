// "<app>/index.json": the app with its live versions, in the JSON shape of
// the API's app detail.
#include "server/answer_cache.h"
#include "server/api_shapes.h"
#include "server/kept.h"
#include "server/files.h"
#include "server/pages.h"
#include "server/server.h"
#include "service/service.h"
#include "util/json.h"

namespace dovrane::server {

namespace {

Result<std::shared_ptr<const KeptAnswer>> appIndexAnswer(const Server& s, const models::App& app,
                                                         bool pretty, const std::string& device) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions().List(app.Slug, false));
  auto stable = svc.Channels().Current(app, "stable");
  if (!stable && !stable.error().Is(service::kNotFound)) return Fail(stable.error());

  // During a staged rollout: the device's side, or the version most
  // devices have.
  const std::string* stableVersion = stable ? &stable->For(device).Version : nullptr;
  api::AppDetail detail =
      api::ToAppDetail(app, std::move(versions), stableVersion, s.Cfg().server.public_url);
  JsonWriter w(pretty ? 2 : 0);
  api::Encode(w, detail);
  std::string body = w.Take();
  body.push_back('\n');
  return MakeAnswer(std::move(body), "application/json", "no-cache", true);
}

}  // namespace

Status appIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  const bool pretty = req.HasQuery("pretty");
  DOVRANE_ASSIGN(std::string device, DeviceOf(req));
  const std::string variant = std::string(pretty ? "pretty" : "") + "\n" + device;
  return ServeKept(s, req, res, AppAnswerKey(s, "index.json", app.Slug, variant),
                   [&] { return appIndexAnswer(s, app, pretty, device); });
}

}  // namespace dovrane::server
