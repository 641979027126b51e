// The parts of the service's JSON answers that the CI commands read: the
// published version, a channel draft and a moved channel. Members match
// their names exactly or else without regard to ASCII case; unknown members
// are ignored; a member of the wrong JSON type is an error.
//
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::cli::ci {

struct RecordedFile {
  std::string name, sha256, url;
  int64_t size = 0;
};

struct RecordedVersion {
  std::string version;
  std::vector<RecordedFile> files;
};

struct MovedChannel {
  std::string version;
  int64_t serial = 0;
  OptTime expiresAt;
  std::optional<int> expiresOffset;  // as written (nullopt: "Z")
};

Result<RecordedVersion> DecodeVersion(const nlohmann::json& doc);
// The draft's bytes, decoded from the "manifest" member's base64.
Result<std::string> DecodeDraft(const nlohmann::json& doc);
Result<MovedChannel> DecodeChannel(const nlohmann::json& doc);

}  // namespace dovrane::cli::ci
