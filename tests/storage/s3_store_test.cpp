// The S3 driver against a real S3-speaking server (s3rver behind a checker
// that verifies every Signature V4 with AWS's own signer), and against
// scripted stand-ins for the answers a real server rarely gives.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "s3_helpers.h"
#include "storage/s3/client.h"
#include "storage/s3_store.h"
#include "support/storage_contract.h"
#include "util/random.h"

namespace dovrane::testing {
namespace {

using storage::OpenS3;
using storage::S3Options;

struct S3Store {
  std::shared_ptr<storage::Storage> Make() {
    S3Peer* peer = SharedPeer();
    if (!peer) return nullptr;
    std::string bucket = peer->NewBucket();
    auto s = OpenS3(peer->Settings(bucket), {});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    EXPECT_EQ((*s)->Driver(), "s3");
    return *s;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(S3, StorageContract, ::testing::Types<S3Store>);

std::shared_ptr<storage::Storage> peerStore(S3Settings s = {}) {
  S3Peer* peer = SharedPeer();
  if (!peer) return nullptr;
  if (s.bucket.empty()) s = peer->Settings(peer->NewBucket());
  auto st = OpenS3(s, {});
  if (!st) ADD_FAILURE() << st.error().message();
  return st ? *st : nullptr;
}

// ---- start-up check ----

TEST(S3Startup, RefusesUnusableBuckets) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  StandIn silent([](const HttpExchange&) { HttpAnswer a; a.hang = true; return a; });
  struct Case {
    std::string name;
    S3Settings settings;
    std::string want;  // part of the message after the fixed prefix
  };
  S3Settings missing = peer->Settings("no-such-bucket");
  S3Settings wrongSecret = peer->Settings("dovrane-test");
  wrongSecret.secretKey = "not-the-secret-0123456789";
  S3Settings unknownKey = peer->Settings("dovrane-test");
  unknownKey.accessKey = "AKIDUNKNOWN";
  S3Settings closed = peer->Settings("dovrane-test");
  closed.endpoint = "http://127.0.0.1:1";
  S3Settings hanging = peer->Settings("dovrane-test");
  hanging.endpoint = silent.url();
  S3Settings badEndpoint = peer->Settings("dovrane-test");
  badEndpoint.endpoint = "ftp://example.invalid";
  std::vector<Case> cases = {
      {"missing bucket", missing, "s3 HeadBucket \"no-such-bucket\": NotFound: the bucket does not exist (HTTP 404"},
      {"wrong secret", wrongSecret, "s3 HeadBucket \"dovrane-test\": Forbidden: access denied"},
      {"unknown key", unknownKey, "s3 HeadBucket \"dovrane-test\": Forbidden"},
      {"refused connection", closed, "s3 HeadBucket \"dovrane-test\": Failed to connect to 127.0.0.1 port 1"},
      {"silent server", hanging, "s3 HeadBucket \"dovrane-test\": "},
      {"bad endpoint", badEndpoint, "s3.endpoint \"ftp://example.invalid\": the scheme must be http or https"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3Options o;
    o.startupTimeout = std::chrono::milliseconds(1500);
    auto s = OpenS3(c.settings, o);
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message();
    std::string prefix = "storage: bucket \"" + c.settings.bucket + "\" is not usable: ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.settings.secretKey), std::string::npos) << "secret in: " << msg;
  }
}

TEST(S3Startup, ThroughNewWithTheBucketSetting) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  auto s = storage::New("/nonexistent/never-created", peer->Settings("dovrane-test"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Driver(), "s3");
  auto bad = storage::New("", peer->Settings("absent-bucket"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("storage: bucket \"absent-bucket\" is not usable: ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace dovrane::testing
