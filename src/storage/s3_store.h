// The S3 driver's construction with the knobs that tests need: a shorter
// start-up limit, a given credential provider or environment. Production
// code calls NewS3 (storage/s3.h), which uses the defaults.
// Thread-safe: the returned store may be used from many threads.
#pragma once

#include <chrono>
#include <memory>

#include "storage/s3/credentials.h"
#include "storage/storage.h"

namespace dovrane::storage {

struct S3Options {
  std::chrono::milliseconds startupTimeout{15000};
  // Overrides the keys of the settings and the default sources.
  std::shared_ptr<s3::CredentialProvider> credentials;
  s3::EnvLookup env;  // for the default sources; default: the process environment
  int listPageSize = 1000;  // keys per ListObjectsV2 page (S3 gives at most 1000)
};

Result<std::shared_ptr<Storage>> OpenS3(const S3Settings& settings, const S3Options& opts);

}  // namespace dovrane::storage
