// A small HTTP/1.1 client on libcurl for the S3 driver and its credential
// sources: bodies stream both ways (uploads from an UploadBody with a known
// length, downloads pulled by the reader through curl's multi interface, so
// nothing is buffered beyond about 1 MiB), with connection reuse through a
// pool of handles.
//
// Kept inside the S3 driver on purpose: it carries S3 needs (pause-driven
// downloads, rewindable bodies, Expect: 100-continue) that a general client
// does not.
//
// Thread-safe: Perform and Open may be called from any thread; a Response
// stream belongs to one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/s3/sigv4.h"
#include "util/error.h"
#include "util/stream.h"

namespace dovrane::storage::s3 {

// A request body of a declared length. Rewindable bodies can be sent again
// (a retried upload); others only while nothing was read from them yet.
class UploadBody {
 public:
  virtual ~UploadBody() = default;
  virtual int64_t Size() const = 0;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual bool Rewind() = 0;  // false when the bytes already read are gone
  int64_t consumed = 0;       // bytes handed out since the last rewind
};

// Bytes held in memory (small documents, request forms).
std::unique_ptr<UploadBody> MemoryBody(std::string data);
// A range of an open file, read with pread: the descriptor's position and the
// caller's stream are left alone, so the body can be re-read at will.
std::unique_ptr<UploadBody> FileBody(int fd, int64_t offset, int64_t size);
// A one-pass stream of exactly size bytes: fails when it ends early or holds
// more than size bytes.
std::unique_ptr<UploadBody> StreamBody(ReadStream& stream, int64_t size);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  UploadBody* body = nullptr;  // PUT and POST bodies; none: empty body
  // Limit for the whole exchange when it is read at once, or until the
  // response headers for Open. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{10000};
  // A transfer that moves no byte for this long fails.
  std::chrono::milliseconds idleTimeout{60000};
  bool noProxy = false;       // link-local and loopback credential endpoints
  bool expectContinue = false;
};

// A response whose body is read as it arrives.
class Response : public ReadStream {
 public:
  virtual long Status() const = 0;
  // The first header of this name (case-insensitive), or "".
  virtual std::string Header(std::string_view name) const = 0;
};

// Sends the request and returns once the response headers arrived.
Result<std::unique_ptr<Response>> Open(const Request& req);

struct Reply {
  long status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};
// Sends the request and reads the whole answer; a body above maxBody bytes
// fails (answers read this way are errors, credentials and such).
Result<Reply> Perform(const Request& req, size_t maxBody = 1 << 20);

// Kinds of transport failures: the request never reached the server
// (connection refused, name not resolved), or the exchange broke off.
inline const Sentinel kNotSent{"http: request not sent"};
inline const Sentinel kTransport{"http: transport failure"};

}  // namespace dovrane::storage::s3
