// The object store: file contents, signatures and manifests addressed by
// text keys, in a local directory or an S3 bucket.
//
// Thread-safe: every driver may be used from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"
#include "util/time.h"

namespace dovrane::storage {

inline const Sentinel kNotFound{"storage: object not found"};
inline const Sentinel kExists{"storage: object exists"};
inline const Sentinel kInvalidKey{"storage: invalid key"};

// 1 to 512 bytes of "/"-separated segments; each segment non-empty, neither
// "." nor "..", and made of A-Z a-z 0-9 . _ + - only.
bool ValidKey(std::string_view key);

// What a driver knows of a stored object.
struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  // Last modification, when the driver knows it.
  std::optional<Time> modified;
  // The S3 ETag (quoted, as sent), or "" for the local driver.
  std::string etag;
};

// Called for each listed object, in key order; an error stops the listing
// and is returned by List.
using ListFn = std::function<Status(const ObjectInfo&)>;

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
  // The object's size and what else the driver knows; kNotFound when absent.
  // Only objects are found: a key that is merely the beginning of other keys
  // ("a" beside "a/b") names nothing.
  virtual Result<ObjectInfo> Stat(const std::string& key) = 0;
  // Calls fn for every object whose key starts with prefix ("" for all), in
  // byte order of the keys, streamed: a driver holds a page of keys (the
  // local driver: one directory's entries per level) at a time, never the
  // whole listing. The prefix is plain text and may end inside a segment
  // ("app/bl" matches "app/blobs/x"); one that no valid key can begin with
  // lists nothing. Objects still being written (the local driver's
  // temporary files) are not listed. An error from fn ends the listing and
  // is returned unchanged.
  virtual Status List(const std::string& prefix, const ListFn& fn) = 0;
  // Removes the object; removing an absent object is not an error.
  virtual Status Delete(const std::string& key) = 0;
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

// Removes the temporary files (".put-" names) that writers killed while
// writing left under root: only files last written before olderThan that no
// live writer holds. A writer locks its temporary file from just after it
// creates it until the file is gone; the age bound covers the moment in
// between, so it only needs to exceed any plausible pause between two
// system calls. Returns the paths removed; a file that cannot be removed is
// an error, the others are still swept.
Result<std::vector<std::string>> SweepLocalTemps(const std::string& root, Time olderThan);

}  // namespace dovrane::storage
