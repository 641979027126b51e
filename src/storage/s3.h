// The S3 driver of the object store.
#pragma once

#include <memory>

#include "storage/storage.h"

namespace dovrane::storage {

// Builds the S3 driver and checks within 15 seconds that the bucket is usable.
Result<std::shared_ptr<Storage>> NewS3(const S3Settings& settings);

}  // namespace dovrane::storage
