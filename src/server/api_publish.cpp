// PublishVersion: the publish upload. The caller is checked (credentials,
// then AuthorizePublish, whose grant Publish takes) and given one of its
// publisher's upload slots (server/upload_slots.h) before a byte of the body
// is read; the files are spooled to a fresh "publish-*" directory
// (util/spool.h: locked while the request lives, so that a server starting
// beside never sweeps it) that is removed on every path before the answer is
// sent, then handed to the service's Publish.
#include <fmt/format.h>

#include <memory>

#include "protocol/publish_upload.h"
#include "server/api.h"
#include "server/api_operations.h"
#include "server/api_shapes.h"
#include "protocol/http_error.h"
#include "server/metrics_instruments.h"
#include "server/upload_slots.h"
#include "service/service.h"
#include "util/spool.h"

namespace dovrane::server::api {
namespace {

using Published = JSON<201, Version>;

// An upload's slot, shown in the uploads gauge while it is held.
class HeldUpload {
 public:
  HeldUpload(UploadSlots::Slot slot, Instruments* m) : slot_(std::move(slot)), m_(m) {
    if (m_) m_->UploadStarted();
  }
  HeldUpload(const HeldUpload&) = delete;
  HeldUpload& operator=(const HeldUpload&) = delete;
  ~HeldUpload() {
    if (m_) m_->UploadEnded();
  }

 private:
  UploadSlots::Slot slot_;
  Instruments* m_;
};

Error tooManyUploads(const service::Actor& actor, int64_t most) {
  return HTTPError(429, fmt::format("too many uploads at once: this {} has {} in progress, the most it may; "
                                    "retry when one has ended",
                                    actor.CI ? "CI project" : "token", most));
}

Result<Reply<Published>> publishVersion(Server& s, UploadSlots& slots, Call& c) {
  const service::Actor& actor = c.Actor();
  if (!actor.CI && !actor.Token) return Fail(service::kCredentials);
  service::Service& svc = *s.Svc();
  Instruments* m = s.Metrics();
  DOVRANE_ASSIGN(service::PublishGrant grant, svc.Versions().AuthorizePublish(actor, c.Path("app")));
  auto slot = slots.Take(UploadKey(actor));
  if (!slot) {
    if (m) m->UploadRefused(kUploadsPerToken);
    return Fail(tooManyUploads(actor, slots.PerKey()));
  }
  HeldUpload held(std::move(*slot), m);
  DOVRANE_ASSIGN(SpoolDir dir, SpoolDir::Make(kPublishSpoolPrefix, s.Log()));
  auto in = readPublish(c.Form(), dir.Path(), s.Cfg().storage.max_file_bytes);
  if (!in) {
    if (m && HTTPCode(in.error()) == 408) m->UploadRefused(kUploadTooSlow);
    return Fail(in.error());
  }
  DOVRANE_ASSIGN(models::Version v, svc.Versions().Publish(grant, std::move(*in)));
  if (m) m->Published();
  return Published{ToVersion(v, s.Cfg().server.public_url)};
}

}  // namespace

void addPublishRoute(Server& s) {
  auto slots = std::make_shared<UploadSlots>(s.Cfg().server.max_uploads_per_token);
  Register<Published>(s, kPublishVersion, [&s, slots](Call& c) { return publishVersion(s, *slots, c); });
}

}  // namespace dovrane::server::api
