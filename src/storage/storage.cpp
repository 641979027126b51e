/*
 * Selects the driver from settings: any non-empty bucket means S3.
 */
#include "storage/s3.h"
#include "storage/storage.h"
#include "util/fs.h"

namespace dovrane::storage {

Result<std::shared_ptr<Storage>> New(const std::string& localPath, const S3Settings& s3) {
  if (!s3.bucket.empty()) return NewS3(s3);
  // Runs first because NewLocal needs an existing root.
  DOVRANE_TRY(MkdirAll(localPath, 0750));
  return NewLocal(localPath);
}

}  // namespace dovrane::storage
