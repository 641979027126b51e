// The S3 requests the object store makes (HeadBucket, HeadObject, GetObject,
// PutObject, ListObjectsV2, DeleteObject, and CreateBucket for tests and
// benchmarks), signed with Signature V4 and sent through the HTTP client of
// client/, with S3's error answers read into errors that name the operation,
// the key, S3's code and message, and the HTTP status.
//
// Thread-safe: one Client serves all request threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http.h"
#include "storage/s3/credentials.h"
#include "storage/storage.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::storage::s3 {

// Kinds of S3 answers that callers act on; the error text is S3's own.
inline const Sentinel kNoSuchKey{"s3: no such key"};              // NoSuchKey, NotFound
inline const Sentinel kPreconditionFailed{"s3: precondition failed"};  // 412
inline const Sentinel kConditionalConflict{"s3: conditional request conflict"};  // 409
inline const Sentinel kNotImplemented{"s3: not implemented"};      // 501, NotImplemented
inline const Sentinel kForbidden{"s3: forbidden"};                 // 403

struct ClientConfig {
  std::string endpoint;  // empty: the region's AWS endpoint
  std::string region;    // empty: us-east-1
  bool pathStyle = false;  // used only with an endpoint
  std::shared_ptr<CredentialProvider> credentials;
  dovrane::Clock clock;  // signing time; default SystemNow
};

// Where a request goes: its URL, the Host header and the path as signed.
struct Target {
  std::string url;
  std::string host;
  std::string path;
};

// One page of a listing, its objects as S3 sent them.
struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextToken;  // the continuation token of the next page
};

// The user metadata that marks one upload (x-amz-meta-dovrane-upload): a
// conditional upload retried after an answer that was lost or failed may
// find its own first attempt stored, and tells it by this mark.
inline constexpr char kUploadMarkHeader[] = "x-amz-meta-dovrane-upload";

struct PutOptions {
  std::string contentType;
  bool ifNoneMatch = false;     // "If-None-Match: *": only when the key is free
  std::string uploadMark;       // sent as kUploadMarkHeader when not empty
  std::string payloadHash;      // hex SHA-256; empty: UNSIGNED-PAYLOAD
  bool expectContinue = false;  // let the server refuse before the body is sent
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> Make(ClientConfig cfg);

  Result<Target> Locate(const std::string& bucket, const std::string& key) const;

  // Succeeds when the bucket exists and the keys may use it.
  Status HeadBucket(const std::string& bucket, std::chrono::milliseconds timeout);
  // The object's size, Last-Modified and ETag; nullopt for a missing key (404).
  // uploadMark, when given, receives the object's upload mark ("" if none).
  Result<std::optional<ObjectInfo>> HeadObject(const std::string& bucket, const std::string& key,
                                               std::string* uploadMark = nullptr);
  // range: a Range header value, or "" for the whole object.
  Result<std::unique_ptr<client::Response>> GetObject(const std::string& bucket, const std::string& key,
                                                      const std::string& range);
  Status PutObject(const std::string& bucket, const std::string& key, const PutOptions& opts,
                   client::Body& body);
  // One page of the keys that start with prefix, after the page that gave
  // token ("" for the first), at most maxKeys of them.
  Result<ListPage> ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                 const std::string& token, int maxKeys);
  // Removes the object; S3 answers a missing key like a removed one.
  Status DeleteObject(const std::string& bucket, const std::string& key);
  Status CreateBucket(const std::string& bucket);

 private:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  struct Op {
    Op(std::string n, std::string m, std::string b, std::string k)
        : name(std::move(n)), method(std::move(m)), bucket(std::move(b)), key(std::move(k)) {}
    std::string name;    // "GetObject"
    std::string method;  // "GET"
    std::string bucket, key;
    std::string query;   // canonical: sorted, encoded
    Headers extra;       // signed request headers
    std::string payloadHash;
    client::Body* body = nullptr;
    bool expectContinue = false;
    std::chrono::milliseconds timeout{0};
    bool stream = false;  // Open instead of Perform
    bool retryable = true;
  };
  struct Answer {
    int status = 0;
    Headers headers;
    std::unique_ptr<client::Response> stream;  // when op.stream and status is 2xx
  };
  Result<Answer> run(const Op& op);
  Result<client::Request> sign(const Op& op, std::chrono::milliseconds budget);

  ClientConfig cfg_;
  std::string scheme_, authority_, basePath_;
};

// Reads a ListObjectsV2 answer: every <Contents> entry, entities decoded;
// exported for tests.
Result<ListPage> ParseListPage(std::string_view doc);

// "s3 GetObject "k": NoSuchKey: The specified key does not exist. (HTTP 404,
// request id X)", with the kinds above; exported for tests.
Error ServiceError(std::string_view op, std::string_view what, long status, const Headers& headers,
                   std::string_view body);

}  // namespace dovrane::storage::s3
