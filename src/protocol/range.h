// Byte ranges of file downloads: one range per request ("Range:
// bytes=first-last", "bytes=first-", "bytes=-suffix"); a request for several
// ranges, or in another unit, gets the whole file.
// Thread-safe: a pure function of the request.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/request.h"
#include "util/error.h"

namespace dovrane::server {

// A range that no byte of the file satisfies; answered 416.
inline const Sentinel kBadRange{"bad range"};

// What to send of a file: first byte and length, and whether the answer is
// partial (206).
struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
  bool partial = false;
};

// The part of a file of size bytes that the request asks for. Only a GET
// with a Range header is considered; an If-Range other than exactly the
// ETag asks for the whole file (a date never matches). Errors: kBadRange
// for a range outside the file, a malformed one, or any range of an empty
// file.
Result<ByteRange> byteRange(const Request& req, std::string_view etag, int64_t size);

}  // namespace dovrane::server
