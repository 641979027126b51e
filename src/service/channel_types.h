// What the channel operations hand back: a channel's state for readers and
// the answer of an update check. Plain values: thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <string>

#include "models/models.h"

namespace dovrane::service {

// A channel that stands on a version.
struct Current {
  models::App App;
  models::Channel Channel;
  models::Version Version;  // with its files
  std::string Manifest;     // object key of the manifest in force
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
