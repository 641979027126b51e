// Placeholder until the S3 driver lands: a configured bucket is refused with
// an error the operator can act on.
#include "storage/s3.h"

namespace dovrane::storage {

Result<std::shared_ptr<Storage>> NewS3(const S3Settings& s) {
  return Failf("storage: s3.bucket {} is configured, but this build has no S3 driver yet; "
               "unset s3.bucket to use storage.local_path",
               s.bucket);
}

}  // namespace dovrane::storage
