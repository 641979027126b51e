// The default credential sources, each against a loopback stand-in for its
// endpoint (STS, the container agent, the instance metadata service).
#include <gtest/gtest.h>

#include "s3_helpers.h"
#include "storage/s3/credentials.h"
#include "storage/s3_store.h"
#include "support/storage_contract.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using storage::s3::DefaultChainOptions;
using storage::s3::DefaultCredentials;
using Env = std::map<std::string, std::string>;

const Time kT0 = *ParseRFC3339("2030-01-01T00:00:00Z");

storage::s3::EnvLookup lookup(const Env& env) {
  return [env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

std::string stsAnswer(const std::string& ak, const std::string& sk, const std::string& token, Time exp) {
  return "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
         "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" + ak + "</AccessKeyId>"
         "<SecretAccessKey>" + sk + "</SecretAccessKey><SessionToken>" + token + "</SessionToken>"
         "<Expiration>" + FormatRFC3339(exp) + "</Expiration></Credentials>"
         "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

std::string jsonKeys(const std::string& ak, const std::string& sk, const std::string& token, Time exp) {
  return "{\"Code\":\"Success\",\"AccessKeyId\":\"" + ak + "\",\"SecretAccessKey\":\"" + sk +
         "\",\"Token\":\"" + token + "\",\"Expiration\":\"" + FormatRFC3339(exp) + "\"}";
}

// A form field of a url-encoded body.
std::string field(const std::string& body, const std::string& name) {
  for (auto& kv : Split(body, "&")) {
    if (kv.rfind(name + "=", 0) == 0) {
      std::string v = kv.substr(name.size() + 1);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
  }
  return "";
}

// Stand-ins for every networked source, each handing out its own keys.
struct Endpoints {
  StandIn sts{[](const HttpExchange& ex) {
    if (field(ex.body, "Action") != "AssumeRoleWithWebIdentity") return HttpAnswer{400, {}, "bad action"};
    return HttpAnswer{200, {}, stsAnswer("AK-STS", "SK-STS", "TOKEN-STS", kT0 + 1h)};
  }};
  StandIn container{[](const HttpExchange& ex) {
    if (ex.headers.count("authorization") == 0 || ex.headers.at("authorization") != "container-auth")
      return HttpAnswer{401, {}, "{\"message\":\"no\"}"};
    return HttpAnswer{200, {}, jsonKeys("AK-CONTAINER", "SK-CONTAINER", "TOKEN-CONTAINER", kT0 + 1h)};
  }};
  StandIn imds{[](const HttpExchange& ex) {
    if (ex.method == "PUT" && ex.target == "/latest/api/token") {
      if (ex.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) return HttpAnswer{400, {}, ""};
      return HttpAnswer{200, {}, "imds-session-token"};
    }
    auto t = ex.headers.find("x-aws-ec2-metadata-token");
    if (t == ex.headers.end() || t->second != "imds-session-token") return HttpAnswer{401, {}, ""};
    if (ex.target == "/latest/meta-data/iam/security-credentials/") return HttpAnswer{200, {}, "node-role\n"};
    if (ex.target == "/latest/meta-data/iam/security-credentials/node-role")
      return HttpAnswer{200, {}, jsonKeys("AK-IMDS", "SK-IMDS", "TOKEN-IMDS", kT0 + 6h)};
    return HttpAnswer{404, {}, ""};
  }};
};

TEST(S3Credentials, SourcesInOrder) {
  TempDir dir;
  Endpoints ep;
  WriteFile(dir / "credentials",
            "# shared\n[default]\naws_access_key_id = AK-FILE\naws_secret_access_key = SK-FILE\n"
            "[ops]\naws_access_key_id=AK-OPS\naws_secret_access_key=SK-OPS\naws_session_token=TOKEN-OPS\n");
  WriteFile(dir / "web-token", "eyJ.web.identity\n");
  WriteFile(dir / "container-token", "container-auth\n");
  Env env = {{"HOME", dir.path().string()},
             {"AWS_ACCESS_KEY_ID", "AK-ENV"},
             {"AWS_SECRET_ACCESS_KEY", "SK-ENV"},
             {"AWS_SESSION_TOKEN", "TOKEN-ENV"},
             {"AWS_SHARED_CREDENTIALS_FILE", dir / "credentials"},
             {"AWS_WEB_IDENTITY_TOKEN_FILE", dir / "web-token"},
             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/dovrane"},
             {"AWS_ENDPOINT_URL_STS", ep.sts.url()},
             {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ep.container.url() + "/v2/credentials"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir / "container-token"},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", ep.imds.url()}};
  struct Step {
    std::vector<std::string> drop;  // variables removed before this step
    std::string key, token;
  } steps[] = {
      {{}, "AK-ENV", "TOKEN-ENV"},
      {{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}, "AK-FILE", ""},
      {{"AWS_SHARED_CREDENTIALS_FILE"}, "AK-STS", "TOKEN-STS"},  // ~/.aws/credentials does not exist
      {{"AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN"}, "AK-CONTAINER", "TOKEN-CONTAINER"},
      {{"AWS_CONTAINER_CREDENTIALS_FULL_URI"}, "AK-IMDS", "TOKEN-IMDS"},
  };
  for (auto& s : steps) {
    for (auto& d : s.drop) env.erase(d);
    SCOPED_TRACE(s.key);
    auto chain = DefaultCredentials({"us-east-1", lookup(env), [] { return kT0; }});
    auto c = chain->Get(5s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->accessKey, s.key);
    EXPECT_EQ(c->sessionToken, s.token);
  }
  // A named profile of the shared file.
  Env prof = {{"HOME", dir.path().string()}, {"AWS_PROFILE", "ops"}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  std::filesystem::create_directories(dir.path() / ".aws");
  std::filesystem::copy_file(dir.path() / "credentials", dir.path() / ".aws/credentials");
  auto c = DefaultCredentials({"", lookup(prof), nullptr})->Get(5s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->accessKey, "AK-OPS");
  EXPECT_EQ(c->sessionToken, "TOKEN-OPS");

  // What each networked source sent.
  auto sts = ep.sts.requests();
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].method, "POST");
  EXPECT_EQ(field(sts[0].body, "RoleArn"), "arn:aws:iam::123456789012:role/dovrane");
  EXPECT_EQ(field(sts[0].body, "WebIdentityToken"), "eyJ.web.identity");
  EXPECT_EQ(field(sts[0].body, "Version"), "2011-06-15");
  EXPECT_FALSE(field(sts[0].body, "RoleSessionName").empty());
  auto imds = ep.imds.requests();
  ASSERT_EQ(imds.size(), 3u);
  EXPECT_EQ(imds[0].method, "PUT");
  EXPECT_EQ(imds[0].headers["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
}

TEST(S3Credentials, ConfiguredSourcesThatFail) {
  TempDir dir;
  StandIn sts([](const HttpExchange&) {
    return HttpAnswer{400, {}, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                               "<Message>Couldn't retrieve verification key from your identity provider</Message>"
                               "</Error></ErrorResponse>"};
  });
  StandIn unauthorized([](const HttpExchange&) { return HttpAnswer{401, {}, "{\"message\":\"denied\"}"}; });
  StandIn noToken([](const HttpExchange&) { return HttpAnswer{403, {}, ""}; });
  WriteFile(dir / "tok", "t");
  WriteFile(dir / "half", "[default]\naws_access_key_id = AK\n");
  struct Case {
    std::string name;
    Env env;
    std::string want;
  } cases[] = {
      {"half of the environment keys", {{"AWS_ACCESS_KEY_ID", "AK"}},
       "s3 credentials: environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"},
      {"profile without secret", {{"AWS_SHARED_CREDENTIALS_FILE", dir / "half"}},
       "needs both aws_access_key_id and aws_secret_access_key"},
      {"sts refuses the token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir / "tok"}, {"AWS_ROLE_ARN", "arn:r"}, {"AWS_ENDPOINT_URL_STS", sts.url()}},
       "s3 credentials: web identity: sts AssumeRoleWithWebIdentity: InvalidIdentityToken: Couldn't retrieve "
       "verification key from your identity provider (HTTP 400)"},
      {"token file missing",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir / "absent"}, {"AWS_ROLE_ARN", "arn:r"}},
       "web identity token file"},
      {"container agent refuses", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", unauthorized.url() + "/creds"}},
       "container credentials: \"" + unauthorized.url() + "/creds\" answered HTTP 401"},
      {"container uri to a remote plain-http host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://credentials.example.com/creds"}},
       "must use https or a loopback or container agent address"},
      {"metadata service without tokens",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", noToken.url()}},
       "PUT /latest/api/token answered HTTP 403"},
      {"nothing at all", {{"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", dir.path().string()}},
       "no credentials found: set s3.access_key and s3.secret_key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.env.count("AWS_EC2_METADATA_SERVICE_ENDPOINT")) c.env["AWS_EC2_METADATA_DISABLED"] = "true";
    if (!c.env.count("HOME")) c.env["HOME"] = dir.path().string();
    auto got = DefaultCredentials({"us-east-1", lookup(c.env), nullptr})->Get(5s);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

TEST(S3Credentials, TemporaryKeysRefreshBeforeExpiry) {
  TempDir dir;
  std::atomic<int> serial{0};
  std::atomic<bool> down{false};
  Time now = kT0;
  // Keys valid for 15 minutes from the (test's) present.
  StandIn sts([&](const HttpExchange&) {
    if (down) return HttpAnswer{503, {}, "unavailable"};
    int n = ++serial;
    return HttpAnswer{200, {}, stsAnswer("AK-" + std::to_string(n), "SK", "T", now + 15min)};
  });
  WriteFile(dir / "tok", "first-token");
  auto chain = DefaultCredentials({"us-east-1",
                                   lookup({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir / "tok"},
                                           {"AWS_ROLE_ARN", "arn:r"},
                                           {"AWS_ENDPOINT_URL_STS", sts.url()},
                                           {"AWS_EC2_METADATA_DISABLED", "true"}}),
                                   [&] { return now; }});
  struct Step {
    Duration at;
    bool stsDown;
    std::string key;  // "": an error
  } steps[] = {
      {0min, false, "AK-1"},
      {9min, false, "AK-1"},   // more than five minutes left: cached
      {11min, false, "AK-2"},  // less than five minutes left: fetched again, valid until 26min
      {20min, false, "AK-2"},
      {22min, true, "AK-2"},   // refresh fails, but the keys are still valid
      {27min, true, ""},       // expired and no new keys
      {28min, false, "AK-3"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(FormatDuration(s.at));
    now = kT0 + s.at;
    down = s.stsDown;
    if (s.at == 11min) WriteFile(dir / "tok", "rotated-token");
    auto c = chain->Get(5s);
    if (s.key.empty()) {
      EXPECT_FALSE(c);
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->accessKey, s.key);
  }
  // The rotated token file was read again for the refresh.
  auto reqs = sts.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(field(reqs[0].body, "WebIdentityToken"), "first-token");
  EXPECT_EQ(field(reqs[1].body, "WebIdentityToken"), "rotated-token");
}

// No keys in the settings: the store signs with keys from web identity, and
// the checker in front of the real server accepts them with their token.
TEST(S3Credentials, StoreWithDefaultSources) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  TempDir dir;
  WriteFile(dir / "tok", "k8s-token");
  StandIn sts([](const HttpExchange&) {
    return HttpAnswer{200, {}, stsAnswer(kPeerTempKey, kPeerTempSecret, kPeerTempToken, SystemNow() + 1h)};
  });
  S3Settings s = peer->Settings(peer->NewBucket());
  s.accessKey.clear();
  s.secretKey.clear();
  storage::S3Options o;
  o.env = lookup({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir / "tok"},
                  {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                  {"AWS_ENDPOINT_URL_STS", sts.url()},
                  {"HOME", dir.path().string()},
                  {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto store = storage::OpenS3(s, o);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(PutString(**store, "from/web-identity", "signed with a session"));
  EXPECT_EQ(ReadObject(**store, "from/web-identity"), "signed with a session");
  EXPECT_EQ(sts.requests().size(), 1u);  // cached across requests

  // Without any source the start-up check fails with the reason.
  o.env = lookup({{"HOME", dir.path().string()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto none = storage::OpenS3(s, o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("storage: bucket \"" + s.bucket + "\" is not usable: s3 HeadBucket", 0), 0u)
      << none.error().message();
  EXPECT_NE(none.error().message().find("no credentials found"), std::string::npos);
}

}  // namespace
}  // namespace dovrane::testing
