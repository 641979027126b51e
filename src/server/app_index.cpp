// "<app>/index.json": the app with its live versions, in the JSON shape of
// the API's app detail.
#include "server/files.h"
#include "server/server.h"
#include "service/service.h"
#include "util/json.h"

namespace dovrane::server {

namespace {

void encodeVersion(JsonWriter& w, const service::Service& svc, const models::Version& v) {
  w.BeginObject();
  if (!v.CommitSHA.empty()) w.Member("commit", v.CommitSHA);
  w.Key("files").BeginArray();
  for (const models::File& f : v.Files) {
    w.BeginObject()
        .Member("format", f.Format)
        .Member("name", f.Name)
        .Member("platform", f.Platform)
        .Member("sha256", f.SHA256)
        .Member("size", f.Size)
        .Member("url", svc.FileURL(v.App, v.Version, f.Name))
        .EndObject();
  }
  w.EndArray();
  if (!v.Notes.empty()) w.Member("notes", v.Notes);
  w.Member("published_at", FormatRFC3339Nano(v.PublishedAt));
  if (!v.SignedBy.empty()) w.Member("signed_by", v.SignedBy);
  w.Member("sums_sha256", v.SumsSHA256);
  w.Member("sums_url", svc.FileURL(v.App, v.Version, "SHA256SUMS"));
  if (!v.Tag.empty()) w.Member("tag", v.Tag);
  w.Member("version", v.Version);
  if (v.VersionCode != 0) w.Member("version_code", v.VersionCode);
  if (!v.YankReason.empty()) w.Member("yank_reason", v.YankReason);
  w.Member("yanked", v.Yanked());
  w.EndObject();
}

}  // namespace

Status appIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions(app.Slug, false));
  auto stable = svc.Current(app, "stable");
  if (!stable && !stable.error().Is(service::kNotFound)) return Fail(stable.error());

  JsonWriter w(req.HasQuery("pretty") ? 2 : 0);
  w.BeginObject();
  w.Member("access", models::Text(app.Access));
  w.Key("channels").BeginObject();
  if (stable) w.Member("stable", stable->Version.Version);
  w.EndObject();
  w.Member("kind", models::Text(app.Kind));
  w.Member("name", app.Name);
  w.Member("slug", app.Slug);
  w.Member("url", s.Cfg().PublicBase() + "/" + app.Slug + "/");
  w.Key("versions").BeginArray();
  for (const models::Version& v : versions) encodeVersion(w, svc, v);
  w.EndArray();
  w.EndObject();

  cors(res);
  res.Header().Set("Cache-Control", "no-cache");
  res.Text(200, "application/json", w.Take() + "\n");
  return Ok();
}

}  // namespace dovrane::server
