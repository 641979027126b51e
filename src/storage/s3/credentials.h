// Where the S3 driver gets its signing keys: static keys from the
// configuration, or the default sources that a service in a Kubernetes pod or
// on a cloud machine meets, tried in the usual order:
//   1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. shared credentials file (AWS_SHARED_CREDENTIALS_FILE, default
//      ~/.aws/credentials), profile AWS_PROFILE or "default";
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN exchanged
//      with STS AssumeRoleWithWebIdentity (endpoint AWS_ENDPOINT_URL_STS, else
//      AWS_ENDPOINT_URL, else the regional STS endpoint);
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI or
//      _RELATIVE_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE);
//   5. instance metadata service v2 (AWS_EC2_METADATA_SERVICE_ENDPOINT,
//      disabled by AWS_EC2_METADATA_DISABLED=true).
// The first source that is configured answers; a configured source that fails
// is an error (not a silent fall-through to the next one). Temporary keys are
// fetched again five minutes before they expire.
//
// Thread-safe: Get may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/s3/sigv4.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::storage::s3 {

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Valid keys, fetching them within budget when needed.
  virtual Result<Credentials> Get(std::chrono::milliseconds budget) = 0;
  // Forgets cached keys (after the server called them expired).
  virtual void Invalidate() {}
};

std::shared_ptr<CredentialProvider> StaticCredentials(std::string accessKey, std::string secretKey,
                                                      std::string sessionToken = "");

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct DefaultChainOptions {
  std::string region;      // for the regional STS endpoint
  EnvLookup env;           // default: the process environment
  dovrane::Clock clock;    // default: SystemNow
};
std::shared_ptr<CredentialProvider> DefaultCredentials(DefaultChainOptions opts);

}  // namespace dovrane::storage::s3
