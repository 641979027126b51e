// The `ci` commands of the real binary: their place in the help, the
// messages and exit status of what the job's variables and flags lack, and
// `ci release` against a stand-in service, from the upload to the signed
// manifest it hands back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signing/documents.h"
#include "signing/minisign.h"
#include "signing/secret_key.h"
#include "support/http_stand_in.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "protocol/multipart.h"
#include "util/stream.h"

namespace dovrane::testing {
namespace {

using Json = nlohmann::json;

// The job's variables with nothing inherited from the test's environment.
std::map<std::string, std::string> jobEnv(std::map<std::string, std::string> set) {
  // Every variable the ci commands read starts empty, and only what a case sets is filled in.
  std::map<std::string, std::string> env = {{"DOVRANE_URL", ""},           {"DOVRANE_ID_TOKEN", ""},
                                            {"DOVRANE_TOKEN", ""},         {"DOVRANE_SIGNING_KEY", ""},
                                            {"DOVRANE_SIGNING_KEY_PASSWORD", ""}, {"CI_COMMIT_TAG", ""},
                                            {"CI_COMMIT_SHA", ""}};
  // A case's values override these empty defaults.
  for (auto& [k, v] : set) env[k] = v;
  return env;
}

TEST(CICommands, TheGroupAndItsCommandsInTheHelp) {
  auto root = RunDovrane({"help"});
  ASSERT_EQ(root.status, 0);
  // The group heading must be followed directly by its first "ci " entry.
  size_t group = root.out.find("In CI jobs (ci/release.yml):\n  ci ");
  ASSERT_NE(group, std::string::npos) << root.out;
  // The search starts at the heading, so the description must come after it.
  EXPECT_NE(root.out.find("Publish and promote from a CI job", group), std::string::npos);
  auto ci = RunDovrane({"ci"});
  ASSERT_EQ(ci.status, 0);
  for (const char* line :
       {"  promote     Point a channel at a version with a signed manifest\n",
        "  publish     Publish a version without releasing it: --file <path>:<platform>:<format>[:<name>] per file\n",
        "  release     Publish a version and promote it in one step (publish + promote)\n",
        "  resign      Re-sign a channel's current manifest with a fresh expiry\n"})
    EXPECT_NE(ci.out.find(line), std::string::npos) << line << ci.out;
  auto release = RunDovrane({"ci", "release", "--help"});
  for (const char* flag : {"--app string", "--channel string", "--file stringArray", "--max-ttl duration",
                           "--notes string", "--version string"})
    EXPECT_NE(release.out.find(flag), std::string::npos) << flag << release.out;
}

TEST(CICommands, WhatTheJobLacksEndsTheCommandBeforeAnyRequest) {
  // Answers 500 to anything. The check at 815 shows no case ever got as far as a request.
  StandIn svc([](const HttpExchange&) { return HttpAnswer{500, {}, ""}; });
  // A valid key, so the "no --file" case gets past the key check.
  std::string key = signing::SecretKeyText(signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The cases follow the order the checks are met: URL, token, signing key, key parsing, then
  // --file. Flag errors come even with no environment set.
  const Case cases[] = {
      {{"ci", "publish", "--app", "a", "--version", "1.0.0"}, {}, "DOVRANE_URL is not set"},
      {{"ci", "release", "--app", "a", "--version", "1.0.0"}, {{"DOVRANE_URL", svc.url()}},
       "neither DOVRANE_ID_TOKEN nor DOVRANE_TOKEN is set"},
      {{"ci", "promote", "--app", "a", "--version", "1.0.0"}, {{"DOVRANE_URL", svc.url()}, {"DOVRANE_TOKEN", "t"}},
       "DOVRANE_SIGNING_KEY is not set"},
      {{"ci", "resign", "--app", "a"},
       {{"DOVRANE_URL", svc.url()}, {"DOVRANE_TOKEN", "t"}, {"DOVRANE_SIGNING_KEY", "garbage"}},
       "minisign: invalid private key: illegal base64 data at input byte 4"},
      {{"ci", "publish", "--app", "a", "--version", "1.0.0", "ignored", "args"},
       {{"DOVRANE_URL", svc.url()}, {"DOVRANE_TOKEN", "t"}, {"DOVRANE_SIGNING_KEY", key}}, "no --file"},
      {{"ci", "publish", "--version", "1.0.0"}, {}, "required flag(s) \"app\" not set"},
      {{"ci", "promote", "--app", "a"}, {}, "required flag(s) \"version\" not set"},
      {{"ci", "resign", "--app", "a", "--max-ttl", "8d"}, {},
       "invalid argument \"8d\" for \"--max-ttl\" flag: time: unknown unit \"d\" in duration \"8d\""},
  };
  for (const Case& c : cases) {
    ProcResult r = RunDovrane(c.args, jobEnv(c.env));
    // Every failure exits with 1, prints exactly one "error: " line on stderr, and prints nothing
    // on stdout.
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(svc.connections(), 0);
}

// A service that takes the upload, drafts the channel's first manifest for
// what it received, and accepts the signed draft.
struct FakeService {
  // These fields record what the client sent and what the fake drafted, so the test can compare
  // them after the run.
  std::string sums, manifest, putBody;
  // Each handler call holds the lock while it reads and writes the recorded fields.
  std::mutex mu;

  HttpAnswer operator()(const HttpExchange& ex) {
    std::lock_guard<std::mutex> g(mu);
    if (ex.method == "POST" && ex.target == "/api/v1/apps/app/versions") {
      StringReader body(ex.body);
      // The boundary comes from the request's content-type header.
      MultipartReader r(body, *MultipartBoundary(ex.headers.at("content-type")));
      Json v = {{"version", "1.2.3"}, {"files", Json::array()}};
      // The loop ends at the last part, and also stops at a part that does not test true.
      while (auto part = r.NextPart()) {
        if (!*part) break;
        std::string content = *ReadAll(r.Part(), SIZE_MAX);
        // A "sums" part is kept whole. Each "file" part becomes an entry with its name, SHA-256,
        // size and a download URL. Parts with other names are ignored.
        if ((*part)->name == "sums") sums = content;
        if ((*part)->name == "file")
          v["files"].push_back({{"name", (*part)->filename},
                                {"sha256", signing::SHA256Hex(content)},
                                {"size", content.size()},
                                {"url", "http://dl.test/app/1.2.3/" + (*part)->filename}});
      }
      return {201, {{"Content-Type", "application/json"}}, v.dump() + "\n"};
    }
    // The draft takes its version from the request body and its sums hash from the earlier upload.
    // It therefore matches the upload only if the upload came first.
    if (ex.method == "POST" && ex.target == "/api/v1/apps/app/channels/stable/draft") {
      signing::Manifest m;
      m.App = "app";
      m.Channel = "stable";
      m.Serial = 1;
      m.Issued = FromUnix(UnixSeconds(SystemNow()));
      m.Version = Json::parse(ex.body).value("version", "");
      m.SumsSHA256 = signing::SHA256Hex(sums);
      m.Provenance = {"abc", "9", "v1.2.3"};
      // The canonical bytes are kept so the test can check that exactly these bytes came back
      // signed.
      manifest = m.Canonical();
      return {200, {{"Content-Type", "application/json"}}, Json{{"manifest", Base64Encode(manifest)}}.dump()};
    }
    // The PUT body is kept as sent, for the checks after the run.
    if (ex.method == "PUT" && ex.target == "/api/v1/apps/app/channels/stable") {
      putBody = ex.body;
      return {200, {{"Content-Type", "application/json"}},
              "{\"app\":\"app\",\"name\":\"stable\",\"serial\":1,\"version\":\"1.2.3\"}\n"};
    }
    // Any other method or target is answered with 404.
    return {404, {{"Content-Type", "application/json"}}, "{\"error\":\"not found\"}\n"};
  }
};

TEST(CICommands, ReleasePublishesThenSignsTheDraftForWhatItUploaded) {
  TempDir dir;
  WriteFile(dir / "tool", "binary bytes");
  signing::SecretKey key = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  std::string keyText = signing::SecretKeyText(key);
  FakeService fake;
  // std::ref makes StandIn call this fake rather than a copy, so the recorded fields can be read
  // afterwards.
  StandIn svc(std::ref(fake));
  // The file is given as path:platform:format, with no name part.
  ProcResult r = RunDovrane({"ci", "release", "--app", "app", "--version", "1.2.3", "--file",
                             dir / "tool" + ":linux-amd64:bin"},
                            jobEnv({{"DOVRANE_URL", svc.url() + "/"},
                                    {"DOVRANE_ID_TOKEN", "id.token.jwt"},
                                    {"DOVRANE_SIGNING_KEY", keyText.substr(keyText.find('\n') + 1)},
                                    {"CI_COMMIT_TAG", "v1.2.3"},
                                    {"CI_COMMIT_SHA", "abc"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  // First the upload's summary, with each file's hash and URL, then the channel pointer the PUT
  // confirmed.
  EXPECT_EQ(r.out, "published app 1.2.3\n  " + signing::SHA256Hex("binary bytes") +
                       "  http://dl.test/app/1.2.3/tool\napp/stable \u2192 1.2.3 (serial 1, no expiry)\n");
  std::vector<std::string> seen;
  for (auto& ex : svc.requests()) {
    seen.push_back(ex.method + " " + ex.target);
    // Every request carries the job's ID token as a bearer token.
    EXPECT_EQ(ex.headers["authorization"], "Bearer id.token.jwt");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/v1/apps/app/versions",
                                            "POST /api/v1/apps/app/channels/stable/draft",
                                            "PUT /api/v1/apps/app/channels/stable"}));
  Json put = Json::parse(fake.putBody);
  // The PUT's manifest must decode to exactly the draft, and its signature must verify under the
  // key's public half.
  EXPECT_EQ(*Base64Decode(put["manifest"].get<std::string>()), fake.manifest);
  EXPECT_TRUE(signing::Verify({key.Public()}, fake.manifest, put["signature"].get<std::string>()));
  // The uploaded sums list the file's hash, two spaces and its name.
  EXPECT_EQ(fake.sums, signing::SHA256Hex("binary bytes") + "  tool\n");
}

}  // namespace
}  // namespace dovrane::testing
