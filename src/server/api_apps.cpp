// The app routes of the JSON API: ListApps, GetApp and YankVersion, and the
// route set that registers every API operation in order.
#include "server/api.h"
#include "server/api_operations.h"
#include "server/api_shapes.h"
#include "server/kept.h"
#include "server/pages.h"
#include "server/routes.h"
#include "service/service.h"

namespace dovrane::server {
namespace api {
namespace {

using AppList = JSON<200, std::vector<App>>;
using Detail = KeptJSON<200, AppDetail>;

Result<Reply<AppList>> listApps(Server& s, Call& c) {
  DOVRANE_ASSIGN(auto apps, s.Svc()->Apps().List(c.Actor()));
  AppList out;
  for (const models::App& a : apps) out.body.push_back(ToApp(a, s.Cfg().server.public_url));
  return out;
}

Result<Reply<Detail>> getApp(Server& s, Call& c) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::App app, svc.Apps().Readable(c.Actor(), c.Path("app")));
  const bool yanked = c.Bool("yanked").value_or(false);
  auto build = [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
    DOVRANE_ASSIGN(auto versions, svc.Versions().List(app.Slug, yanked));
    // During a staged rollout, the version most devices have.
    auto stable = svc.Channels().Current(app, "stable");
    if (!stable && !stable.error().Is(service::kNotFound)) return Fail(stable.error());
    AppDetail detail = ToAppDetail(app, std::move(versions), stable ? &stable->For("").Version : nullptr,
                                   s.Cfg().server.public_url);
    return MakeAnswer(EncodeBody(detail), "application/json", "", false);
  };
  DOVRANE_ASSIGN(auto kept, Kept(s, c.Req(), AppAnswerKey(s, "getapp", app.Slug, yanked ? "yanked" : ""),
                                 build));
  return Detail{std::move(kept), &c.Req()};
}

Result<Reply<NoContent>> yankVersion(Server& s, Call& c) {
  DOVRANE_TRY(s.Svc()->Versions().Yank(c.Actor(), c.Path("app"), c.Path("version"), c.Field("reason").value_or("")));
  return NoContent{};
}

}  // namespace

void addAppRoutes(Server& s) {
  Register<AppList>(s, kListApps, [&s](Call& c) { return listApps(s, c); });
  Register<Detail>(s, kGetApp, [&s](Call& c) { return getApp(s, c); });
  // Both answer from the catalogue in memory (GetApp from the answer cache).
  s.Routes().MayRunInline(kListApps.method, kListApps.pattern);
  s.Routes().MayRunInline(kGetApp.method, kGetApp.pattern);
}

void addYankRoute(Server& s) {
  Register<NoContent>(s, kYankVersion, [&s](Call& c) { return yankVersion(s, c); });
}

}  // namespace api

void addAPIRoutes(Server& s) {
  api::addAppRoutes(s);
  api::addCheckRoute(s);
  api::addPublishRoute(s);
  api::addYankRoute(s);
  api::addChannelRoutes(s);
}

}  // namespace dovrane::server
