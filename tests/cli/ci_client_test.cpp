// The CI client: where its URL and credential come from, how it reads the
// service's answers and reports refusals, the signing key from the job's
// variables, and file digests.
#include <gtest/gtest.h>

#include "cli/ci_client.h"
#include "cli/ci_fixture.h"
#include "signing/minisign.h"
#include "support/testing.h"

namespace dovrane::cli::ci {
namespace {

using testing::HttpAnswer;
using testing::StandIn;

// Table-driven check of newCIClient reading its URL and credential through an injected Getenv
// rather than the process environment; each case expects either an exact error message or the
// resulting base and auth.
TEST(CIClientEnv, URLAndCredential) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string base, auth, err;
  };
  const Case cases[] = {
      {{{"DOVRANE_TOKEN", "t"}}, "", "", "DOVRANE_URL is not set"},
      {{{"DOVRANE_URL", "///"}, {"DOVRANE_TOKEN", "t"}}, "", "", "DOVRANE_URL is not set"},
      {{{"DOVRANE_URL", "http://h:1"}}, "", "", "neither DOVRANE_ID_TOKEN nor DOVRANE_TOKEN is set"},
      {{{"DOVRANE_URL", "http://h:1//"}, {"DOVRANE_TOKEN", "t"}}, "http://h:1", "t", ""},
      {{{"DOVRANE_URL", "http://h:1/x/"}, {"DOVRANE_ID_TOKEN", "id"}, {"DOVRANE_TOKEN", "t"}},
       "http://h:1/x", "id", ""},
      {{{"DOVRANE_URL", "http://h:1"}, {"DOVRANE_ID_TOKEN", ""}, {"DOVRANE_TOKEN", "t"}}, "http://h:1", "t", ""},
      {{{"DOVRANE_URL", "http://h:1"}, {"DOVRANE_ID_TOKEN", "a\r\nX-Evil: 1"}},
       "", "", "DOVRANE_ID_TOKEN holds a line break, which a request header cannot carry"},
      {{{"DOVRANE_URL", "http://h:1"}, {"DOVRANE_TOKEN", "a\n"}},
       "", "", "DOVRANE_TOKEN holds a line break, which a request header cannot carry"},
  };
  // EnvOf answers "" for any name it was not given, so each case lists only the variables that
  // matter to it.
  for (const Case& c : cases) {
    auto got = newCIClient(EnvOf(c.env));
    // A non-empty err marks a case that must fail with exactly that message; continue skips the
    // field checks, which would dereference an empty result.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->base, c.base);
    EXPECT_EQ(got->auth, c.auth);
  }
}

// The base URL carries three extra slashes, yet the request must reach exactly the route path with
// no doubled slash. It must also send the ID token as a Bearer authorization header.
TEST(CIClientRequests, TrailingSlashesGiveTheSamePathsAndTheBearerIsSent) {
  Routes routes;
  routes.Set("GET /app/channels/stable.json", {200, {}, "manifest"});
  StandIn s(std::ref(routes));
  auto c = newCIClient(EnvOf({{"DOVRANE_URL", s.url() + "///"}, {"DOVRANE_ID_TOKEN", "id-token"}}));
  ASSERT_TRUE(c);
  auto body = c->get("/app/channels/stable.json");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "manifest");
  // requests() is what the server received, so the target and header are checked as sent, with
  // header names looked up in lower case.
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/app/channels/stable.json");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer id-token");
}

// get accepts only status 200, and an oversized body is cut rather than refused: a body of kGetCap
// + 100 bytes comes back as exactly kGetCap bytes.
TEST(CIClientRequests, GetReadsOnlyA200AndCutsAtOneMebibyte) {
  Routes routes;
  routes.Set("GET /big", {200, {}, std::string(kGetCap + 100, 'x')});
  routes.Set("GET /moved", {302, {{"Location", "/big"}}, ""});
  routes.Set("GET /html", {502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"});
  StandIn s(std::ref(routes));
  CIClient c = ClientFor(s);

  auto big = c.get("/big");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), kGetCap);

  struct Case {
    std::string path, err;
  };
  // A 302 is not followed and fails like the 404 from Routes' fallback and the 502. Each error is
  // "GET <path>: <status line>", and the 502's HTML body is not appended.
  for (const Case& k : {Case{"/missing", "GET /missing: 404 Not Found"}, Case{"/moved", "GET /moved: 302 Found"},
                        Case{"/html", "GET /html: 502 Bad Gateway"}}) {
    auto got = c.get(k.path);
    ASSERT_FALSE(got) << k.path;
    EXPECT_EQ(got.error().message(), k.err);
  }
}

// doRequest, called with true as its last argument, expects a JSON answer. These cases check how a
// refusal, a non-JSON body, an empty body, a server error and overly deep nesting are each
// reported.
TEST(CIClientRequests, AnswersThatAreNotTheExpectedJSON) {
  Routes routes;
  routes.Set("POST /refused", JsonAnswer(403, "  {\"error\":\"forbidden: not yours\"}\n"));
  routes.Set("POST /html", {200, {{"Content-Type", "text/html"}}, "<html>login</html>"});
  routes.Set("POST /empty", {201, {}, ""});
  routes.Set("POST /crash", {500, {{"Content-Type", "text/html"}}, "\n<h1>oops</h1>\n"});
  routes.Set("POST /ok", JsonAnswer(200, "{\"a\":1}\n"));
  // 4 MiB of "[" (the answer cap): refused at the 65th, before a tree is built.
  routes.Set("POST /deep", JsonAnswer(200, std::string(kDoCap, '[')));
  // Builds 65 nested objects, {"a":{"a":...1...}}, so the depth limit is shown to count objects as
  // well as arrays.
  routes.Set("POST /deep-object", JsonAnswer(200, [] {
               std::string s;
               for (int i = 0; i < 65; ++i) s += "{\"a\":";
               return s + "1" + std::string(65, '}');
             }()));
  // Exactly 64 levels must parse; with the 65-level cases this pins the bound at 64.
  routes.Set("POST /deep-enough", JsonAnswer(200, std::string(64, '[') + std::string(64, ']')));
  StandIn s(std::ref(routes));
  CIClient c = ClientFor(s);
  struct Case {
    std::string path, err;
  };
  // For the 403 and 500 the body follows the status line, trimmed of surrounding spaces and
  // newlines, so "  {...}\n" appears as "{...}". The HTML answer is reported by its content type
  // instead.
  const Case cases[] = {
      {"/refused", "POST /refused: 403 Forbidden: {\"error\":\"forbidden: not yours\"}"},
      {"/html", "POST /html: the answer (text/html) is not JSON: "},
      {"/empty", "POST /empty: 201 Created with an empty body where JSON was expected"},
      {"/crash", "POST /crash: 500 Internal Server Error: <h1>oops</h1>"},
      {"/deep", "POST /deep: the answer: json: nested too deeply: more than 64 levels of arrays and objects"},
      {"/deep-object",
       "POST /deep-object: the answer: json: nested too deeply: more than 64 levels of arrays and objects"},
  };
  for (const Case& k : cases) {
    auto body = client::MemoryBody("{}");
    auto got = c.doRequest("POST", k.path, "application/json", body.get(), true);
    ASSERT_FALSE(got) << k.path;
    // Only the prefix is compared, because the "not JSON" and depth messages go on past it.
    EXPECT_EQ(got.error().message().substr(0, k.err.size()), k.err);
  }
  auto body = client::MemoryBody("{}");
  auto ok = c.doRequest("POST", "/ok", "application/json", body.get(), true);
  ASSERT_TRUE(ok) << ok.error().message();
  // The decoded answer is indexable, so "a" from {"a":1} compares equal to 1.
  EXPECT_EQ((*ok)["a"], 1);
  auto again = client::MemoryBody("{}");
  auto deepEnough = c.doRequest("POST", "/deep-enough", "application/json", again.get(), true);
  ASSERT_TRUE(deepEnough) << deepEnough.error().message();
  // The last request is the /deep-enough one, and it carries the content type that was passed to
  // doRequest.
  EXPECT_EQ(s.requests().back().headers["content-type"], "application/json");
}

// Nothing listens on loopback port 1, so the connection fails. The error must then start with Get
// and the quoted full URL, base plus path.
TEST(CIClientRequests, ATransportFailureNamesTheRequest) {
  CIClient c;
  c.base = "http://127.0.0.1:1";
  c.auth = "t";
  auto got = c.get("/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << got.error().message();
}

// signingKey reads DOVRANE_SIGNING_KEY either as encrypted minisign text, unlocked with
// DOVRANE_SIGNING_KEY_PASSWORD, or as plain key text. Every successful case must yield a key whose
// public half matches ed.
TEST(CISigningKey, EncryptedOrPlainText) {
  using signing::KeyAlgorithm;
  signing::SecretKey ed = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
  // Small scrypt limits keep the test quick; the format is the same.
  std::string encrypted = signing::EncryptedSecretKeyText(ed, "pw", 32768, 16 << 20);
  std::string plainFile = signing::SecretKeyText(ed);
  // plainLine drops everything up to and including the first newline, keeping only the key line;
  // one case wraps it in blank lines and spaces to show they are trimmed.
  std::string plainLine = plainFile.substr(plainFile.find('\n') + 1);
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  // A missing password fails like a wrong one, both with "minisign: decryption failed"; text that
  // is no key is matched only by its message prefix.
  const Case cases[] = {
      {{}, "DOVRANE_SIGNING_KEY is not set"},
      {{{"DOVRANE_SIGNING_KEY", encrypted}, {"DOVRANE_SIGNING_KEY_PASSWORD", "pw"}}, ""},
      {{{"DOVRANE_SIGNING_KEY", encrypted}, {"DOVRANE_SIGNING_KEY_PASSWORD", "wrong"}}, "minisign: decryption failed"},
      {{{"DOVRANE_SIGNING_KEY", encrypted}}, "minisign: decryption failed"},
      {{{"DOVRANE_SIGNING_KEY", plainFile}}, ""},
      {{{"DOVRANE_SIGNING_KEY", "\n  " + plainLine + "  \n"}}, ""},
      {{{"DOVRANE_SIGNING_KEY", "not a key"}}, "minisign: invalid private key: "},
  };
  for (const Case& c : cases) {
    auto got = signingKey(EnvOf(c.env));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Public(), ed.Public());
  }
}

// signPrehashed must produce a signature that Verify accepts over the same text for both
// algorithms. Ed25519 keys sign in the prehashed form, and SLH-DSA keys in their own.
TEST(CISigning, PrehashedSignaturesOfBothKindsVerify) {
  using signing::KeyAlgorithm;
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    signing::SecretKey key = signing::GenerateSecretKey(alg);
    std::string sig = signPrehashed("a  b\n", key, FixedNow());
    auto decoded = signing::DecodeSignature(sig);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->algorithm,
              alg == KeyAlgorithm::kEd25519 ? signing::SignatureAlgorithm::kPrehashed : signing::SignatureAlgorithm::kSLHDSA);
    // The trusted comment is "timestamp:" followed by FixedNow in Unix seconds, so the signing
    // time comes from the passed clock.
    EXPECT_EQ(decoded->trustedComment, "timestamp:" + std::to_string(UnixSeconds(FixedNow())));
    EXPECT_TRUE(signing::Verify({key.Public()}, "a  b\n", sig));
  }
}

// fileSHA256 returns the hex SHA-256 of the file's bytes paired with its length in bytes. The two
// digests are those of "abc" and of no bytes, and a missing file fails with a message starting
// "open <path>".
TEST(CIFileSHA256, DigestAndLength) {
  testing::TempDir dir;
  testing::WriteFile(dir / "abc", "abc");
  testing::WriteFile(dir / "empty", "");
  auto abc = fileSHA256(dir / "abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->second, 3);
  auto empty = fileSHA256(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->second, 0);
  auto missing = fileSHA256(dir / "missing");
  ASSERT_FALSE(missing);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix, leaving the operating
  // system's wording after it unchecked.
  EXPECT_EQ(missing.error().message().rfind("open " + (dir / "missing"), 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace dovrane::cli::ci
