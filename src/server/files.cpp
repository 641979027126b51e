// The download routes and the path grammar below an app.
#include "server/files.h"

#include <boost/url/pct_string_view.hpp>

#include <optional>
#include <vector>

#include "server/answer_cache.h"
#include "server/kept.h"
#include "server/pages.h"
#include "server/routes.h"
#include "server/server.h"
#include "service/service.h"
#include "signing/documents.h"

namespace dovrane::server {

namespace {

Error notFound() { return Error::Of(service::kNotFound); }

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The decoded segments of a raw path rest; nullopt when one is malformed or
// decodes to a "/" or a NUL, which no app, version, file or channel holds.
std::optional<std::vector<std::string>> decodeSegments(std::string_view raw) {
  // Every "/" starts a new segment and empty ones are kept: "a/b" gives ["a","b"], "" gives [""],
  // and "a/" gives ["a",""].
  std::vector<std::string> out;
  while (true) {
    size_t slash = raw.find('/');
    // Fails on a malformed escape, such as a "%" without two hex digits after it.
    auto pct = boost::urls::make_pct_string_view(raw.substr(0, slash));
    if (!pct) return std::nullopt;
    std::string seg = pct->decode();
    // Checked after decoding, because "%2F" decodes to "/" and would otherwise let one segment
    // carry a separator.
    if (seg.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return std::nullopt;
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) return out;
    raw.remove_prefix(slash + 1);
  }
}

Status latestFile(const Server& s, Request& req, Response& res, const models::App& app,
                  std::string_view wanted) {
  // The name splits at its first dot: "x.tar.gz" passes "x" and "tar.gz" to PickFile; a name with
  // no dot names no file.
  size_t dot = wanted.find('.');
  if (dot == std::string_view::npos) return Fail(notFound());
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(service::Current cur, svc.Channels().Current(app, "stable"));
  DOVRANE_ASSIGN(std::string device, DeviceOf(req));
  const models::Version& v = cur.For(device);
  DOVRANE_ASSIGN(models::File f, service::ChannelService::PickFile(v.Files, wanted.substr(0, dot),
                                                            wanted.substr(dot + 1)));
  return serveFile(s, req, res, app, v, f, f.Name, false);
}

Status keysRoute(const Server& s, Request& req, Response& res, bool signature) {
  // The keys document is read on every request; the kept answer is built only when the cache
  // misses, moving the text it needs.
  DOVRANE_ASSIGN(service::KeysFile keys, s.Svc()->Keys().Document());
  // The variant keeps the signature and the JSON document as separate cache entries.
  return ServeKept(s, req, res, CatalogueAnswerKey(s, "keys", signature ? "minisig" : "json"),
                   [&] {
                     return Result<std::shared_ptr<const KeptAnswer>>(
                         signature ? MakeAnswer(std::move(keys.signature),
                                                "text/plain; charset=utf-8", "no-cache", true)
                                   : MakeAnswer(std::move(keys.document), "application/json",
                                                "no-cache", true));
                   });
}

}  // namespace

Result<std::string> DeviceOf(const Request& req) {
  // With no device parameter the answer is an empty string; a parameter that is present but
  // invalid gets a 400.
  if (!req.HasQuery("device")) return std::string();
  std::string device = req.Query("device");
  if (!signing::ValidDevice(device))
    return Fail(HTTPError(400, "Invalid format for parameter device: 1 to 128 printable ASCII characters"));
  return device;
}

Status appPath(const Server& s, Request& req, Response& res, std::string_view slug,
               std::string_view rawRest) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::App app, svc.Apps().Readable(actorFrom(req), std::string(slug)));
  auto decoded = decodeSegments(rawRest);
  if (!decoded) return Fail(notFound());
  const std::vector<std::string>& seg = *decoded;

  // An empty rest, i.e. "/<app>/", is the listing, although it decodes to one empty segment.
  if (rawRest.empty()) return listing(s, req, res, app);
  if (seg.size() == 1 && seg[0] == "index.json") return appIndex(s, req, res, app);
  if (seg.size() == 2 && seg[0] == "channels") return channelDoc(s, req, res, app, seg[1]);
  // Both "latest" and "latest/" serve the index; these checks come before the generic two-segment
  // file lookup, so "latest" is never taken as a version.
  if (seg[0] == "latest" && (seg.size() == 1 || (seg.size() == 2 && seg[1].empty())))
    return latestIndex(s, req, res, app);
  if (seg.size() == 2 && seg[0] == "latest") return latestFile(s, req, res, app, seg[1]);
  // Any second segment that starts with "SHA256SUMS" goes to sumsDoc, which answers not found for
  // names other than its three.
  if (seg.size() == 2 && seg[1].starts_with("SHA256SUMS"))
    return sumsDoc(s, req, res, app, seg[0], seg[1]);
  // Any other depth, such as a lone segment other than "index.json" or "latest", or three or more
  // segments, names nothing.
  if (seg.size() != 2) return Fail(notFound());
  DOVRANE_ASSIGN(service::VersionFile vf, svc.Versions().File(app.Slug, seg[0], seg[1]));
  return serveFile(s, req, res, app, vf.version, vf.file, vf.file.Name, true);
}

Status channelDoc(const Server& s, Request& req, Response& res, const models::App& app,
                  std::string_view segment) {
  bool signature = false;
  // Both suffixes serve the same ".minisig" object: "stable.json.minisig2" becomes a signature
  // request for "stable.json".
  for (std::string_view suffix : {".minisig2", ".minisig"}) {
    if (endsWith(segment, suffix)) {
      segment.remove_suffix(suffix.size());
      signature = true;
      break;
    }
  }
  if (!endsWith(segment, ".json")) return Fail(notFound());
  // Drops ".json" (5 bytes): "beta.json" names the channel "beta".
  segment.remove_suffix(5);
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(service::Current cur, svc.Channels().Current(app, std::string(segment)));
  // The manifest's object key names its serial.
  const std::string object = cur.Manifest + (signature ? ".minisig" : "");
  // The cache variant is the manifest object's key, so each promotion gets its own entry instead
  // of an old kept answer.
  return ServeKept(s, req, res, AppAnswerKey(s, "channel", app.Slug, object),
                   [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
                     DOVRANE_ASSIGN(std::string bytes, svc.Versions().ReadObject(object));
                     return MakeAnswer(std::move(bytes),
                                       signature ? "text/plain; charset=utf-8" : "application/json",
                                       "no-cache", true);
                   });
}

Status sumsDoc(const Server& s, Request& req, Response& res, const models::App& app,
               std::string_view version, std::string_view name) {
  // Both signature names serve the same signature text.
  const bool signature = name == "SHA256SUMS.minisig" || name == "SHA256SUMS.minisig2";
  if (name != "SHA256SUMS" && !signature) return Fail(notFound());
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::Version v, svc.Versions().Get(app.Slug, std::string(version)));
  // An unsigned version has no signature to serve.
  if (signature && v.SignedBy.empty()) return Fail(notFound());
  // The variant separates versions, and the text from its signature, within the app's cached sums
  // answers.
  const std::string variant = v.Version + (signature ? "\nminisig" : "");
  return ServeKept(s, req, res, AppAnswerKey(s, "sums", app.Slug, variant),
                   [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
                     DOVRANE_ASSIGN(service::SumsDocument doc, svc.Versions().Sums(v));
                     // A signed version whose sums document holds no signature is answered as not
                     // found as well.
                     if (signature && !doc.signature) return Fail(notFound());
                     return MakeAnswer(signature ? std::move(*doc.signature) : std::move(doc.text),
                                       "text/plain; charset=utf-8", fileCacheControl(app, true),
                                       true);
                   });
}

void addFileRoutes(Server& s) {
  // A server built without a service (the tests of the middleware and the
  // router) has nothing to serve here.
  if (!s.Svc()) return;
  // The handlers capture the server by pointer; they live in its own router.
  const Server* sp = &s;
  Router& r = s.Routes();
  const std::initializer_list<std::string_view> methods = {"GET", "HEAD"};
  r.Add(methods, "/", [sp](Request& q, Response& a) { return index(*sp, q, a); });
  r.Add(methods, "/keys.json", [sp](Request& q, Response& a) { return keysRoute(*sp, q, a, false); });
  for (const char* sig : {"/keys.json.minisig", "/keys.json.minisig2"})
    r.Add(methods, sig, [sp](Request& q, Response& a) { return keysRoute(*sp, q, a, true); });
  r.Add(methods, "/:app", [](Request& q, Response& a) -> Status {
    // The app name is escaped again, so a redirect for a name with reserved characters still forms
    // a valid path.
    a.Header().Set("Location", "/" + pathEscape(q.Param("app")) + "/");
    a.NoContent(301);
    return Ok();
  });
  // Each of these answers from the catalogue in memory and the answer
  // cache, or says that it needs a worker.
  for (const char* p : {"/", "/keys.json", "/keys.json.minisig", "/keys.json.minisig2", "/:app",
                        "/:app/*"})
    r.MayRunInline(methods, p);
  r.Add(methods, "/:app/*", [sp](Request& q, Response& a) {
    // The rest as sent: appPath decodes it segment by segment.
    std::string_view raw = std::string_view(q.rawPath).substr(1);
    size_t slash = raw.find('/');
    return appPath(*sp, q, a, q.Param("app"), raw.substr(slash + 1));
  });
}

}  // namespace dovrane::server
