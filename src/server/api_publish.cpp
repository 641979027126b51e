// PublishVersion: the publish upload. The caller is checked (credentials,
// then AuthorizePublish) before a byte of the body is read; the files are
// spooled to a fresh "publish-*" directory that is removed on every path
// before the answer is sent, then handed to the service's Publish.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "server/api.h"
#include "server/api_operations.h"
#include "server/api_shapes.h"
#include "server/metrics_instruments.h"
#include "server/publish_upload.h"
#include "service/service.h"
#include "util/fs.h"

namespace dovrane::server::api {
namespace {

using Published = JSON<201, Version>;

// A directory of one upload, removed with everything in it when the
// request is done with it.
class SpoolDir {
 public:
  static Result<SpoolDir> Make(Logger& log) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "publish-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return Fail(SysError("mkdtemp", pattern, errno));
    return SpoolDir(std::move(pattern), log);
  }
  SpoolDir(SpoolDir&& o) noexcept : path_(std::move(o.path_)), log_(o.log_) { o.path_.clear(); }
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;
  ~SpoolDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) log_->Warn("spool directory left behind", {{"dir", path_}, {"err", ec.message()}});
  }
  const std::string& Path() const { return path_; }

 private:
  SpoolDir(std::string path, Logger& log) : path_(std::move(path)), log_(&log) {}
  std::string path_;
  Logger* log_;
};

Result<Reply<Published>> publishVersion(Server& s, Call& c) {
  const service::Actor& actor = c.Actor();
  if (!actor.CI && !actor.Token) return Fail(service::kCredentials);
  service::Service& svc = *s.Svc();
  const std::string& slug = c.Path("app");
  DOVRANE_TRY(svc.AuthorizePublish(actor, slug));
  DOVRANE_ASSIGN(SpoolDir dir, SpoolDir::Make(s.Log()));
  DOVRANE_ASSIGN(service::PublishInput in, readPublish(c.Form(), dir.Path(), s.Cfg().storage.max_file_bytes));
  DOVRANE_ASSIGN(models::Version v, svc.Publish(actor, slug, std::move(in)));
  if (Instruments* m = s.Metrics()) m->Published();
  return Published{ToVersion(v, s.Cfg().server.public_url)};
}

}  // namespace

void addPublishRoute(Server& s) {
  Register<Published>(s, kPublishVersion, [&s](Call& c) { return publishVersion(s, c); });
}

}  // namespace dovrane::server::api
