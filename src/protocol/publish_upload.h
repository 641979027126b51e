// The server side of the publish upload: reads the multipart body of a
// publication into a PublishInput, spooling each file part to its own file
// in a directory the caller owns (and removes), and holding only the small
// parts (at most 1 MiB each) in memory.
// Thread-safe: no shared state; one upload per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/publish_input.h"
#include "util/error.h"
#include "protocol/multipart.h"
#include "util/stream.h"

namespace dovrane::server {

// How much of each small part ("version", "notes", "meta", "sums",
// "sums_signature") is read; the rest is discarded.
inline constexpr size_t kSmallPartBytes = 1 << 20;
// The most "meta" entries, and so files, one publication may carry.
inline constexpr size_t kMaxPublishFiles = 32;

// Reads the parts of a publication. File parts go to "0", "1", ... inside
// dir, each at most maxFileBytes long, and come back with the SHA-256 of
// what was written. Shape errors are of the invalid kind; a failure of the
// body's stream inside a part, or of the disk, is returned as it is.
Result<service::PublishInput> readPublish(MultipartReader& form, const std::string& dir, int64_t maxFileBytes);

struct Spooled {
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Writes part to path (created or truncated, mode 0666 before the umask).
// Reads at most limit + 1 bytes: a longer part fails with the invalid kind
// and the rest of it is left unread.
Result<Spooled> spool(ReadStream& part, const std::string& path, int64_t limit);

}  // namespace dovrane::server
