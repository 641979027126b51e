// apk-legacy: the update protocol of Android apps that predate the service.
// Such an app asks ".../update/<its versionCode>" and reads back either
// nothing (up to date) or the URL of the newest APK; it downloads that URL,
// or an older build as ".../<versionCode>.apk". Both answers are read by code
// that cannot be changed any more, so their bytes stay exactly as they were.
#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <optional>

#include "server/files.h"
#include "server/mapped.h"
#include "server/server.h"
#include "service/errors.h"
#include "service/service.h"

namespace dovrane::server {

namespace {

constexpr std::string_view kText = "text/plain; charset=UTF-8";

// Latin-1, so that "." takes any byte of a decoded path, as it takes any
// character in UTF-8 mode: the answer is the same for every path, valid
// UTF-8 or not.
const RE2::Options& byteOptions() {
  static const RE2::Options o = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    return opt;
  }();
  return o;
}

const RE2& updatePattern() {
  static const RE2 re("^(?:.*/)?update/([0-9]+)$", byteOptions());
  return re;
}

const RE2& downloadPattern() {
  static const RE2 re("^(?:.*/)?([0-9]+)\\.apk$", byteOptions());
  return re;
}

// The host as it goes into a URL: an IPv6 literal needs its brackets back.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace

int64_t saturatedCode(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : digits) {
    int d = c - '0';
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

Status apkLegacy(const Server& s, Request& req, Response& res, const models::Domain& d,
                 std::string_view host, std::string_view rest) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(models::App app, svc.Apps().Readable(actorFrom(req), d.App));
  std::optional<service::Current> stable;
  if (auto cur = svc.Channels().Current(app, "stable")) {
    stable = std::move(*cur);
  } else if (!cur.error().Is(service::kNotFound)) {
    return Fail(cur.error());
  }
  const re2::StringPiece text(rest.data(), rest.size());
  std::string digits;

  // Tested first, so a latest path shaped like "update/<digits>" is never a
  // file.
  if (RE2::FullMatch(text, updatePattern(), &digits)) {
    res.Header().Set("Cache-Control", "no-cache");
    // The old app names no device: during a staged rollout it is outside.
    if (!stable || saturatedCode(digits) >= stable->For("").VersionCode) {
      res.Text(200, kText, "");
    } else {
      res.Text(200, kText, fmt::format("https://{}{}{}", urlHost(host), d.Prefix, d.LatestPath));
    }
    return Ok();
  }
  if (rest == d.LatestPath) {
    if (!stable) return Fail(Error::Of(service::kNotFound));
    const models::Version& v = stable->For("");
    DOVRANE_ASSIGN(models::File f, service::ChannelService::PickFile(v.Files, "android", "apk"));
    return serveFile(s, req, res, app, v, f, fmt::format("{}.apk", v.VersionCode), false);
  }
  if (RE2::FullMatch(text, downloadPattern(), &digits)) {
    DOVRANE_ASSIGN(models::Version v, svc.Versions().ByCode(app.Slug, saturatedCode(digits)));
    DOVRANE_ASSIGN(models::File f, service::ChannelService::PickFile(v.Files, "android", "apk"));
    // Named as the path wrote it ("0041.apk"): that is the name the old app
    // asked for and may compare.
    return serveFile(s, req, res, app, v, f, digits + ".apk", true);
  }
  return Fail(Error::Of(service::kNotFound));
}

}  // namespace dovrane::server
