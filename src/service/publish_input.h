// What one publication carries into the service: the version, its notes and
// provenance, the uploaded files (already spooled to local paths by the
// caller, who removes them afterwards), and the signed SHA256SUMS.
// Plain values: thread-safe to copy and read.
#pragma once

#include <string>
#include <vector>

#include "util/time.h"

namespace dovrane::service {

// One uploaded file. SHA256 is the lower-case hex digest computed while the
// file was spooled, or empty when unknown.
struct Upload {
  std::string Name, Platform, Format, Path, SHA256;
};

struct PublishInput {
  std::string Version, Notes;
  std::vector<Upload> Files;
  std::string Commit, Pipeline, Tag;
  Time PublishedAt{};
  std::string Sums, SumsSignature;
};

}  // namespace dovrane::service
