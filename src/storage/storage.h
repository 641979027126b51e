// The object store: file contents, signatures and manifests addressed by
// text keys, in a local directory or an S3 bucket.
//
// Thread-safe: every driver may be used from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace dovrane::storage {

inline const Sentinel kNotFound{"storage: object not found"};
inline const Sentinel kExists{"storage: object exists"};
inline const Sentinel kInvalidKey{"storage: invalid key"};

// 1 to 512 bytes of "/"-separated segments; each segment non-empty, neither
// "." nor "..", and made of A-Z a-z 0-9 . _ + - only.
bool ValidKey(std::string_view key);

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<bool> Exists(const std::string& key) = 0;
  // The object's bytes from offset, at most length of them (length < 0: to
  // the end). The caller closes the stream.
  virtual Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) = 0;
  // Stores a new object; kExists when the key is taken (nothing changes).
  virtual Status Put(const std::string& key, const std::string& contentType, int64_t size,
                     ReadStream& body) = 0;
  // Stores the object, replacing any object with this key.
  virtual Status Replace(const std::string& key, const std::string& contentType, int64_t size,
                         ReadStream& body) = 0;
  // "local" or "s3".
  virtual std::string Driver() const = 0;
};

struct S3Settings {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  bool usePathStyle = false;
};

// Chooses the driver: S3 when a bucket is configured, else the local
// directory (created with 0750 when missing).
Result<std::shared_ptr<Storage>> New(const std::string& localPath, const S3Settings& s3);

// The local driver on a root directory that exists.
std::shared_ptr<Storage> NewLocal(const std::string& root);

}  // namespace dovrane::storage
