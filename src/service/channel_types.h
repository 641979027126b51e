// What the channel operations hand back: a channel's state for readers and
// the answer of an update check. Plain values: thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/models.h"
#include "signing/documents.h"

namespace dovrane::service {

// A channel that stands on a version.
struct Current {
  models::App App;
  models::Channel Channel;
  models::Version Version;  // with its files
  std::string Manifest;     // object key of the manifest in force
  // While a staged rollout is in progress (Channel.Rollout > 0): the
  // version the devices outside it keep, with its files.
  std::optional<models::Version> From;

  // The version this device gets: the rolling one when the device is
  // inside the rollout, the from-version when it is outside or unknown
  // (empty); Version when no rollout is in progress.
  const models::Version& For(std::string_view device) const {
    if (Channel.Rollout <= 0 || !From) return Version;
    if (!device.empty() &&
        signing::InsideRollout(App.Slug, Channel.Name, Version.Version, device, Channel.Rollout))
      return Version;
    return *From;
  }
};

// Something newer to download. JSON keys: "version", "version_code"
// (omitted when 0), "url", "sha256", "size", "manifest".
struct CheckResult {
  std::string Version;
  int64_t VersionCode = 0;
  std::string URL;      // the file's public download URL
  std::string SHA256;   // lower-case hex
  int64_t Size = 0;
  std::string Manifest;  // public URL of the channel's signed manifest
};

}  // namespace dovrane::service
