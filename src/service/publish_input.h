// What one publication carries into the service: the version's text, notes,
// files already written to local paths, and the signed SHA256SUMS. Filled by
// the publish upload and by the import command. And the grant that lets one
// actor publish to one app.
// Thread-safe: plain values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "models/models.h"
#include "service/actor.h"
#include "util/time.h"

namespace dovrane::service {

class VersionService;

// Leave for one actor to publish to one app: made only by
// VersionService::AuthorizePublish, which a caller asks before it reads an upload,
// and taken by Publish, which then does not ask again.
class PublishGrant {
 public:
  const service::Actor& Actor() const { return actor_; }
  const models::App& App() const { return app_; }

 private:
  friend class VersionService;
  PublishGrant(service::Actor actor, models::App app) : actor_(std::move(actor)), app_(std::move(app)) {}
  service::Actor actor_;
  models::App app_;
};

// The files one version may have.
inline constexpr size_t kMaxVersionFiles = 32;

struct Upload {
  std::string Name;      // the file's name in the version, as listed in SHA256SUMS
  std::string Platform;  // "any", "android" or os-arch such as "linux-amd64"
  std::string Format;    // "apk", "deb", ...
  std::string Path;      // a local file holding the content; the caller removes it afterwards
  // The content's SHA-256 in lower-case hex, computed while the caller wrote
  // the file, so that publishing need not read it an extra time; empty when
  // unknown.
  std::string SHA256;
  // The caller never writes Path again (it only removes it afterwards), so
  // the store may take the file by link instead of copying it.
  bool GivenAway = false;
};

struct PublishInput {
  std::string Version;  // "X.Y.Z"
  std::string Notes;
  std::vector<Upload> Files;  // in request order
  std::string Commit;    // replaced for CI actors
  std::string Pipeline;  // replaced for CI actors
  std::string Tag;       // replaced for CI actors
  // Honoured only for a command-line actor, and only when not the zero time.
  Time PublishedAt{};
  std::string Sums;           // the SHA256SUMS text that was signed
  std::string SumsSignature;  // minisign signature text of Sums; empty when unsigned
};

}  // namespace dovrane::service
