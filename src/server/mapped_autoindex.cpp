// autoindex: an app's files as the flat web folder that scripts used to
// read from nginx, one "<name>.sha256" checksum file beside each, and the
// folder's listing in nginx's autoindex layout (pages.cpp renders it).
//
// A name that several versions hold (a fixed "app.apk") is one file here:
// the newest live version's, both for its link and for its listing row, so
// that the size and date a script reads belong to the bytes it downloads.
#include <fmt/format.h>

#include <array>
#include <map>

#include "protocol/conditional.h"
#include "server/answer_cache.h"
#include "server/files.h"
#include "server/kept.h"
#include "server/mapped.h"
#include "server/server.h"
#include "service/errors.h"
#include "service/service.h"

namespace dovrane::server {

namespace {

constexpr std::string_view kSumsSuffix = ".sha256";

// A name that carries its version can never change; one without (a fixed
// "app.apk") is looked up anew on every request and so only revalidated.
bool carriesVersion(const models::Version& v, const models::File& f) {
  return f.Name.find(v.Version) != std::string::npos;
}

// "<hex>  <name>\n": one line of a checksum file, as sha256sum writes it.
std::string checksumLine(const models::File& f) {
  return fmt::format("{}  {}\n", f.SHA256, f.Name);
}

// A file's ".sha256" changes exactly when the file does, so it is
// validated as the file is: a tag of its own derived from the file's digest
// (the two are different documents) and, for a name that carries its
// version, the file's date.
Status checksumFile(Request& req, Response& res, const models::App& app,
                    const service::VersionFile& vf) {
  const bool immutable = carriesVersion(vf.version, vf.file);
  const std::string etag = "\"" + vf.file.SHA256 + ".sha256\"";
  fileValidators(res.Header(), app, vf.file, etag, immutable);
  if (notModified(req, etag, vf.file.CreatedAt, immutable)) {
    res.NoContent(304);
    return Ok();
  }
  res.Text(200, "text/plain; charset=UTF-8", checksumLine(vf.file));
  return Ok();
}

}  // namespace

std::string autoindexTime(Time t) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = ToCivil(t);
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}", c.day, kMonths[c.month - 1], c.year, c.hour,
                     c.minute);
}

std::vector<AutoindexRow> autoindexRows(const std::vector<models::Version>& newestFirst) {
  std::map<std::string, AutoindexRow> files;
  for (const models::Version& v : newestFirst) {
    for (const models::File& f : v.Files) {
      files.try_emplace(f.Name,
                        AutoindexRow{f.Name, autoindexTime(f.CreatedAt), std::to_string(f.Size)});
    }
  }
  std::map<std::string, AutoindexRow> rows;
  for (const auto& [name, row] : files) {
    std::string sums = name + std::string(kSumsSuffix);
    // A ".sha256" link answers the checksum of its file, so when a real file
    // bears a companion's name, the companion is what the row must show.
    rows.insert_or_assign(
        sums, AutoindexRow{sums, row.Modified, std::to_string(64 + 2 + name.size() + 1)});
    rows.try_emplace(name, row);
  }
  std::vector<AutoindexRow> out;
  out.reserve(rows.size());
  for (auto& [name, row] : rows) out.push_back(std::move(row));
  return out;
}

Status autoindex(const Server& s, Request& req, Response& res, const models::Domain& d,
                 std::string_view rest) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::App app, svc.Apps().Readable(actorFrom(req), d.App));
  if (!rest.empty()) {
    if (rest.find('/') != std::string_view::npos) return Fail(Error::Of(service::kNotFound));
    if (rest.ends_with(kSumsSuffix)) {
      std::string name(rest.substr(0, rest.size() - kSumsSuffix.size()));
      auto vf = svc.Versions().FileByName(app.Slug, name);
      if (vf) return checksumFile(req, res, app, *vf);
      if (!vf.error().Is(service::kNotFound)) return Fail(vf.error());
      // No file of that name: a file that is itself named "*.sha256".
    }
    DOVRANE_ASSIGN(service::VersionFile vf, svc.Versions().FileByName(app.Slug, std::string(rest)));
    return serveFile(s, req, res, app, vf.version, vf.file, vf.file.Name,
                     carriesVersion(vf.version, vf.file));
  }
  // The folder page is kept like the other pages: per app and prefix.
  return ServeKept(s, req, res, AppAnswerKey(s, "autoindex", app.Slug, d.Prefix),
                   [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
                     DOVRANE_ASSIGN(std::vector<models::Version> versions,
                                    svc.Versions().List(app.Slug, false));
                     DOVRANE_ASSIGN(std::string page, autoindexPage(d.Prefix, autoindexRows(versions)));
                     return MakeAnswer(std::move(page), "text/html; charset=UTF-8", "no-cache", false);
                   });
}

}  // namespace dovrane::server
