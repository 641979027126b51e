/*
 * Writes the API's answer shapes as JSON and builds those shapes from the service's model records.
 * Each Encode writes its members in one fixed order and leaves the optional ones out when they are
 * empty or zero. The AppDetail encoder reuses the Version and File encoders and, on a fresh
 * writer, first reserves an estimated size. The To* mappers derive every download URL from
 * config::PublicBase. toVersionOn moves the record's strings, so ToVersion copies its const input
 * first, while ToAppDetail moves the versions it was handed.
 */
#include "server/api_shapes.h"

#include <fmt/format.h>

#include "config/config.h"

namespace dovrane::server::api {

void Encode(JsonWriter& w, const File& f) {
  w.BeginObject()
      .Member("format", f.format)
      .Member("name", f.name)
      .Member("platform", f.platform)
      .Member("sha256", f.sha256)
      .Member("size", f.size)
      .Member("url", f.url)
      .EndObject();
}

void Encode(JsonWriter& w, const Version& v) {
  // Commit, notes, signer, tag and yank reason appear only when non-empty; files, published_at,
  // the sums pair, version and yanked are always written, so a version without files still has
  // "files": [].
  w.BeginObject();
  if (!v.commit.empty()) w.Member("commit", v.commit);
  w.Key("files").BeginArray();
  for (const File& f : v.files) Encode(w, f);
  w.EndArray();
  if (!v.notes.empty()) w.Member("notes", v.notes);
  w.Member("published_at", FormatRFC3339Nano(v.published_at));
  if (!v.signed_by.empty()) w.Member("signed_by", v.signed_by);
  w.Member("sums_sha256", v.sums_sha256).Member("sums_url", v.sums_url);
  if (!v.tag.empty()) w.Member("tag", v.tag);
  w.Member("version", v.version);
  // A code of 0 counts as absent, so a version published with code 0 looks the same as one that
  // has no code.
  if (v.version_code != 0) w.Member("version_code", v.version_code);
  if (!v.yank_reason.empty()) w.Member("yank_reason", v.yank_reason);
  w.Member("yanked", v.yanked).EndObject();
}

void Encode(JsonWriter& w, const CheckResult& c) {
  w.BeginObject()
      .Member("manifest", c.manifest)
      .Member("sha256", c.sha256)
      .Member("size", c.size)
      .Member("url", c.url)
      .Member("version", c.version);
  if (c.version_code != 0) w.Member("version_code", c.version_code);
  w.EndObject();
}

void Encode(JsonWriter& w, const Channel& c) {
  w.BeginObject().Member("app", c.app);
  // Written only when the optional holds a time; otherwise there is no expires_at member at all.
  if (c.expires_at) w.Member("expires_at", FormatRFC3339Nano(*c.expires_at));
  w.Member("name", c.name).Member("serial", c.serial).Member("version", c.version).EndObject();
}

void Encode(JsonWriter& w, const ManifestDraft& d) {
  w.BeginObject().Member("manifest", d.manifest).EndObject();
}

void Encode(JsonWriter& w, const App& a) {
  w.BeginObject()
      .Member("access", a.access)
      .Member("kind", a.kind)
      .Member("name", a.name)
      .Member("slug", a.slug)
      .Member("url", a.url)
      .EndObject();
}

namespace {

// About the bytes of an app's JSON, so that its writer reserves once: each
// member's name and punctuation, and the texts it holds, escaped ones a
// little longer.
size_t detailBytes(const AppDetail& d) {
  // Example: name of 6 bytes, url of 30, one channel, no versions: 256 + 6 + 30 + 32 = 324, and
  // the return adds 324 / 16 = 20, reserving 344 bytes.
  size_t n = 256 + d.name.size() + d.url.size() + 32 * d.channels.size();
  for (const Version& v : d.versions) {
    // Notes are counted at five quarters of their length, leaving room for the escapes that
    // multi-line text tends to need.
    n += 320 + v.notes.size() * 5 / 4 + v.signed_by.size() + v.sums_sha256.size() + v.sums_url.size() +
         v.commit.size() + v.tag.size() + v.version.size() + v.yank_reason.size();
    for (const File& f : v.files)
      n += 96 + f.format.size() + f.name.size() + f.platform.size() + f.sha256.size() + f.url.size();
  }
  // One sixteenth more as a margin on the whole estimate.
  return n + n / 16;
}

}  // namespace

void Encode(JsonWriter& w, const AppDetail& d) {
  // The estimate covers this detail alone, so it is reserved only when the detail is the first
  // thing the writer holds.
  if (w.str().empty()) w.Reserve(detailBytes(d));
  w.BeginObject().Member("access", d.access).Key("channels").BeginObject();
  // channels is a std::map, so the names come out sorted, each mapped to its version text.
  for (const auto& [name, version] : d.channels) w.Member(name, version);
  w.EndObject()
      .Member("kind", d.kind)
      .Member("name", d.name)
      .Member("slug", d.slug)
      .Member("url", d.url)
      .Key("versions")
      .BeginArray();
  for (const Version& v : d.versions) Encode(w, v);
  w.EndArray().EndObject();
}

void Encode(JsonWriter& w, const std::vector<App>& apps) {
  w.BeginArray();
  for (const App& a : apps) Encode(w, a);
  w.EndArray();
}

namespace {

// "<base>/<app>/<version>/<name>", base already without its trailing "/".
std::string versionFileURL(std::string_view base, std::string_view app, std::string_view version,
                           std::string_view name) {
  std::string url;
  // The extra 3 is for the three joining slashes, so the appends never reallocate.
  url.reserve(base.size() + app.size() + version.size() + name.size() + 3);
  url.append(base).append("/").append(app).append("/").append(version).append("/").append(name);
  return url;
}

// The version's record moved into its JSON shape, its URLs on base.
Version toVersionOn(models::Version&& v, std::string_view base) {
  Version out;
  out.files.reserve(v.Files.size());
  for (models::File& f : v.Files) {
    // The URL is built from f.Name before the push_back below moves the name away.
    std::string url = versionFileURL(base, v.App, v.Version, f.Name);
    out.files.push_back({std::move(f.Format), std::move(f.Name), std::move(f.Platform),
                         std::move(f.SHA256), f.Size, std::move(url)});
  }
  out.commit = std::move(v.CommitSHA);
  out.notes = std::move(v.Notes);
  out.published_at = v.PublishedAt;
  out.signed_by = std::move(v.SignedBy);
  out.sums_sha256 = std::move(v.SumsSHA256);
  // Built while v.App and v.Version still hold their text; v.Version is moved only further down.
  out.sums_url = versionFileURL(base, v.App, v.Version, "SHA256SUMS");
  out.tag = std::move(v.Tag);
  out.version = std::move(v.Version);
  out.version_code = v.VersionCode;
  out.yank_reason = std::move(v.YankReason);
  // Derived from the yank time alone, independent of whether a reason was recorded.
  out.yanked = v.YankedAt.has_value();
  return out;
}

}  // namespace

std::string FileURL(std::string_view publicURL, std::string_view app, std::string_view version,
                    std::string_view name) {
  // Example: app "demo", version "1.2.0", name "demo.apk" gives "<base>/demo/1.2.0/demo.apk".
  return versionFileURL(config::PublicBase(publicURL), app, version, name);
}

App ToApp(const models::App& a, std::string_view publicURL) {
  // Unlike file URLs, the app URL ends with a slash, e.g. "<base>/demo/".
  return {std::string(models::Text(a.Access)), std::string(models::Text(a.Kind)), a.Name, a.Slug,
          fmt::format("{}/{}/", config::PublicBase(publicURL), a.Slug)};
}

Version ToVersion(const models::Version& v, std::string_view publicURL) {
  // The temporary copy is what toVersionOn moves from, so the caller's record keeps its texts.
  return toVersionOn(models::Version(v), config::PublicBase(publicURL));
}

AppDetail ToAppDetail(const models::App& a, std::vector<models::Version> versions,
                      const std::string* stable, std::string_view publicURL) {
  App app = ToApp(a, publicURL);
  AppDetail out{std::move(app.access), {}, std::move(app.kind), std::move(app.name),
                std::move(app.slug), std::move(app.url), {}};
  // With no stable version the map stays empty and encodes as {}.
  if (stable) out.channels["stable"] = *stable;
  // The base is computed once and shared by every version's URLs.
  const std::string base = config::PublicBase(publicURL);
  out.versions.reserve(versions.size());
  for (models::Version& v : versions) out.versions.push_back(toVersionOn(std::move(v), base));
  return out;
}

}  // namespace dovrane::server::api
