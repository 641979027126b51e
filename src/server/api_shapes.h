// The JSON shapes of the API's answers (App, AppDetail, Version, File,
// CheckResult, Channel, ManifestDraft) and
// the mappings from the service's records to them. Members are written in
// the documented (alphabetical) order; the optional ones are left out when
// empty or 0. The Version shape is shared by the publish upload and the
// file routes' "index.json". Thread-safe: pure functions over values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "util/json.h"
#include "util/time.h"

namespace dovrane::server::api {

struct File {
  std::string format, name, platform, sha256;
  int64_t size = 0;
  std::string url;
};

struct Version {
  std::string commit;  // omitted when empty
  std::vector<File> files;
  std::string notes;  // omitted when empty
  Time published_at{};
  std::string signed_by;  // omitted when empty
  std::string sums_sha256, sums_url;
  std::string tag;  // omitted when empty
  std::string version;
  int64_t version_code = 0;  // omitted when 0
  std::string yank_reason;   // omitted when empty
  bool yanked = false;
};

struct App {
  std::string access, kind, name, slug, url;
};

struct AppDetail {
  std::string access;
  std::map<std::string, std::string> channels;  // channel name -> version
  std::string kind, name, slug, url;
  std::vector<Version> versions;
};

// Something newer to download (the update check's 200 answer).
struct CheckResult {
  std::string manifest, sha256;
  int64_t size = 0;
  std::string url, version;
  int64_t version_code = 0;  // omitted when 0
};

// A channel after a promotion.
struct Channel {
  std::string app;
  OptTime expires_at;  // omitted when the manifest does not expire
  std::string name;
  int64_t serial = 0;
  std::string version;
};

// The next manifest to sign, its bytes as standard Base64 with padding.
struct ManifestDraft {
  std::string manifest;
};

void Encode(JsonWriter& w, const File& f);
void Encode(JsonWriter& w, const CheckResult& c);
void Encode(JsonWriter& w, const Channel& c);
void Encode(JsonWriter& w, const ManifestDraft& d);
void Encode(JsonWriter& w, const Version& v);
void Encode(JsonWriter& w, const App& a);
void Encode(JsonWriter& w, const AppDetail& d);
void Encode(JsonWriter& w, const std::vector<App>& apps);

// "<base>/<app>/<version>/<name>": a file's download URL.
std::string FileURL(std::string_view publicURL, std::string_view app, std::string_view version,
                    std::string_view name);

App ToApp(const models::App& a, std::string_view publicURL);
Version ToVersion(const models::Version& v, std::string_view publicURL);
// The app with the given versions and, when it has one, the stable
// channel's version: GetApp's answer and "<app>/index.json" alike. The
// versions' texts are moved, not copied: pass the vector in with std::move
// when it is not needed after.
AppDetail ToAppDetail(const models::App& a, std::vector<models::Version> versions,
                      const std::string* stable, std::string_view publicURL);

}  // namespace dovrane::server::api
