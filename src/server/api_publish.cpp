// PublishVersion: the publish upload. The caller is checked (credentials,
// then AuthorizePublish) before a byte of the body is read; the files are
// spooled to a fresh "publish-*" directory (util/spool.h: locked while the
// request lives, so that a server starting beside never sweeps it) that is
// removed on every path before the answer is sent, then handed to the
// service's Publish.
#include "server/api.h"
#include "server/api_operations.h"
#include "server/api_shapes.h"
#include "server/metrics_instruments.h"
#include "server/publish_upload.h"
#include "service/service.h"
#include "util/spool.h"

namespace dovrane::server::api {
namespace {

using Published = JSON<201, Version>;

Result<Reply<Published>> publishVersion(Server& s, Call& c) {
  const service::Actor& actor = c.Actor();
  if (!actor.CI && !actor.Token) return Fail(service::kCredentials);
  service::Service& svc = *s.Svc();
  const std::string& slug = c.Path("app");
  DOVRANE_TRY(svc.Versions().AuthorizePublish(actor, slug));
  DOVRANE_ASSIGN(SpoolDir dir, SpoolDir::Make(kPublishSpoolPrefix, s.Log()));
  DOVRANE_ASSIGN(service::PublishInput in, readPublish(c.Form(), dir.Path(), s.Cfg().storage.max_file_bytes));
  DOVRANE_ASSIGN(models::Version v, svc.Versions().Publish(actor, slug, std::move(in)));
  if (Instruments* m = s.Metrics()) m->Published();
  return Published{ToVersion(v, s.Cfg().server.public_url)};
}

}  // namespace

void addPublishRoute(Server& s) {
  Register<Published>(s, kPublishVersion, [&s](Call& c) { return publishVersion(s, c); });
}

}  // namespace dovrane::server::api
