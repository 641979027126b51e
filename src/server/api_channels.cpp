// The channel routes of the JSON API: CheckUpdate, DraftManifest and
// PromoteChannel. Manifest bytes travel as Base64 text so that CI signs
// and hands back exactly the bytes the service drafted.
#include "server/api.h"
#include "server/api_operations.h"
#include "server/api_shapes.h"
#include "server/files.h"
#include "server/metrics_instruments.h"
#include "service/errors.h"
#include "service/service.h"
#include "util/encoding.h"

namespace dovrane::server::api {
namespace {

using Checked = JSON<200, CheckResult>;
using Drafted = JSON<200, ManifestDraft>;
using Moved = JSON<200, Channel>;

Result<Reply<Checked, NoContent>> checkUpdate(Server& s, Call& c) {
  service::Service& svc = *s.Svc();
  const service::Actor& actor = c.Actor();
  DOVRANE_ASSIGN(models::App app, svc.Apps().Readable(actor, *c.Text("app")));
  std::string channel = c.Text("channel").value_or("");
  if (channel.empty()) channel = "stable";
  std::string current = c.Text("current").value_or("");
  // The device decides its side of a staged rollout; a token caller
  // without one is its token.
  DOVRANE_ASSIGN(std::string device, DeviceOf(c.Req()));
  if (!c.Text("device") && actor.Token) device = actor.Token->ID;
  DOVRANE_ASSIGN(auto found, svc.Channels().Check(app, channel, current, c.Int("current_code").value_or(0),
                                       c.Text("platform").value_or(""), c.Text("format").value_or(""),
                                       device));
  // A 204 is a check too: the token's last-seen version moves either way.
  if (actor.Token) svc.Tokens().Seen(*actor.Token, app.Slug, current);
  if (!found) return NoContent{};
  return Checked{{found->Manifest, found->SHA256, found->Size, found->URL, found->Version, found->VersionCode}};
}

Status needsCaller(const service::Actor& actor) {
  if (!actor.CI && !actor.Token) return Fail(service::kCredentials);
  return Ok();
}

Result<Reply<Drafted>> draftManifest(Server& s, Call& c) {
  DOVRANE_TRY(needsCaller(c.Actor()));
  // No version drafts the channel's current one: the scheduled re-sign.
  DOVRANE_ASSIGN(std::string bytes, s.Svc()->Channels().Draft(c.Actor(), c.Path("app"), c.Path("channel"),
                                                   c.Field("version").value_or(""),
                                                   c.FieldInt("rollout")));
  return Drafted{{Base64Encode(bytes)}};
}

Result<Reply<Moved>> promoteChannel(Server& s, Call& c) {
  const service::Actor& actor = c.Actor();
  DOVRANE_TRY(needsCaller(actor));
  auto manifest = Base64Decode(c.Field("manifest").value_or(""));
  if (!manifest) return Fail(service::Invalid("manifest is not Base64 text: {}", manifest.error().message()));
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::Channel row, svc.Channels().Promote(actor, c.Path("app"), c.Path("channel"), *manifest,
                                                  c.Field("signature").value_or("")));
  if (Instruments* m = s.Metrics()) m->ChannelMoved();
  // The channel has moved; a failure from here on is reported all the same.
  // Read by slug, not through the caller's view: a CI job may move a
  // channel of a token app that it cannot list.
  DOVRANE_ASSIGN(std::string version, svc.Channels().VersionText(row.App, row.Name));
  return Moved{{row.App, row.ExpiresAt, row.Name, row.Serial, std::move(version)}};
}

}  // namespace

void addCheckRoute(Server& s) {
  Register<Checked, NoContent>(s, kCheckUpdate, [&s](Call& c) { return checkUpdate(s, c); });
  // Answered from the catalogue in memory; a token caller's use is only
  // noted in memory.
  s.Routes().MayRunInline(kCheckUpdate.method, kCheckUpdate.pattern);
}

void addChannelRoutes(Server& s) {
  Register<Drafted>(s, kDraftManifest, [&s](Call& c) { return draftManifest(s, c); });
  Register<Moved>(s, kPromoteChannel, [&s](Call& c) { return promoteChannel(s, c); });
}

}  // namespace dovrane::server::api
