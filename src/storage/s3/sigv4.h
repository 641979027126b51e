// AWS Signature Version 4 for S3 requests, on OpenSSL's SHA-256 and HMAC.
//
// Our own signer rather than curl's CURLOPT_AWS_SIGV4: it signs exactly the
// headers we choose (Range, If-None-Match, the session token), takes a
// precomputed payload hash or UNSIGNED-PAYLOAD so that bodies stream without
// being read twice, and is a pure function that tests check against AWS's
// published example and AWS's own signer.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.h"

namespace dovrane::storage::s3 {

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // empty for long-term keys
  std::optional<Time> expires;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty string, the payload hash of bodiless requests.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignInput {
  std::string method;
  std::string canonicalUri;    // the path exactly as sent (already encoded)
  std::string canonicalQuery;  // sorted, encoded name=value pairs joined by &
  Headers headers;             // every signed header, names in lower case
  std::string payloadHash;     // hex SHA-256 or UNSIGNED-PAYLOAD
  Time when;
  std::string region;
  std::string service = "s3";
};

std::string Sha256Hex(std::string_view data);
// "20130524T000000Z"
std::string AmzDate(Time t);
// RFC 3986 encoding of everything but A-Z a-z 0-9 - . _ ~ (and "/" when
// keepSlash), as S3 expects for paths and query values.
std::string UriEncode(std::string_view s, bool keepSlash);

std::string CanonicalRequest(const SignInput& in);
std::string StringToSign(const SignInput& in);
// The Authorization header value.
std::string Authorization(const SignInput& in, const Credentials& creds);

}  // namespace dovrane::storage::s3
