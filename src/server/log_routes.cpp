// The transparency log's read routes, registered only when the log is on:
// the signed checkpoint, the tiles (the tile layout and path encoding of
// golang.org/x/mod/sumdb/tlog, height 8) and the lookup of a leaf's index
// by its record hash, which a client needs to check that a record is in
// the tree. Tiles and lookups never change once they exist, so a CDN may
// keep them for good; the checkpoint is revalidated on every use.
#include "server/routes.h"
#include "server/server.h"
#include "service/service.h"
#include "signing/tlog.h"

namespace dovrane::server {
namespace {

namespace tl = signing::tlog;

constexpr const char* kImmutable = "public, max-age=31536000, immutable";

Error logNotFound() { return Error::Of(service::kNotFound); }

}  // namespace

void addLogRoutes(Server& s) {
  if (!s.Svc() || !s.Svc()->Transparency().On()) return;
  service::TransparencyLog* log = &s.Svc()->Transparency();
  Router& r = s.Routes();
  const std::initializer_list<std::string_view> methods = {"GET", "HEAD"};
  r.Add(methods, "/log/checkpoint", [log](Request&, Response& res) -> Status {
    DOVRANE_ASSIGN(std::string note, log->Checkpoint());
    res.Header().Set("Cache-Control", "no-cache");
    res.Text(200, "text/plain; charset=utf-8", std::move(note));
    return Ok();
  });
  r.Add(methods, "/log/tile/*", [log](Request& req, Response& res) -> Status {
    // The tile paths are plain ASCII; the path as sent must be the one
    // spelling of the tile, so nothing is decoded.
    std::string_view raw = req.rawPath;
    auto tile = tl::ParseTilePath(raw.substr(std::string_view("/log/").size()));
    if (!tile) return Fail(logNotFound());
    DOVRANE_ASSIGN(std::string bytes, log->Tile(*tile));
    res.Header().Set("Cache-Control", kImmutable);
    res.Text(200, tile->L < 0 ? "text/plain; charset=utf-8" : "application/octet-stream",
             std::move(bytes));
    return Ok();
  });
  r.Add(methods, "/log/lookup/:hash", [log](Request& req, Response& res) -> Status {
    std::string_view hex = req.Param("hash");
    auto h = tl::ParseHashHex(hex);
    if (!h || tl::HashHex(*h) != hex) return Fail(logNotFound());
    DOVRANE_ASSIGN(int64_t index, log->Lookup(*h));
    res.Header().Set("Cache-Control", kImmutable);
    res.Text(200, "text/plain; charset=utf-8", std::to_string(index) + "\n");
    return Ok();
  });
}

}  // namespace dovrane::server
