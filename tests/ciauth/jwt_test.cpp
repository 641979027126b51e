// Reading tokens before verification, and decoding verified claims.
#include <gtest/gtest.h>

#include "ciauth/claims.h"
#include "ciauth/jwt.h"
#include "util/encoding.h"

namespace dovrane::ciauth {
namespace {

// Tests the token readers. UnverifiedIssuer takes iss from the middle part alone and reports any
// problem of shape as "not a JWT". ParseJWT splits and decodes all three parts, with its own
// message for each bad part, and SplitJWT gives the signing input. DecodeClaims maps claims onto
// fields matched without regard to case, leaves absent or null ones empty, and fails on a non-text
// value. The helpers b64 and token build unpadded base64url parts with a default signature.
std::string b64(std::string_view s) { return Base64URLEncode(s); }
std::string token(std::string_view header, std::string_view payload, std::string_view sig = "sig") {
  return b64(header) + "." + b64(payload) + "." + b64(sig);
}

TEST(UnverifiedIssuer, ReadsIssOrNothing) {
  EXPECT_EQ(*UnverifiedIssuer(token("{}", R"({"iss":"https://gitlab.example/"})")), "https://gitlab.example/");
  // A missing or null iss gives an empty issuer, not an error.
  EXPECT_EQ(*UnverifiedIssuer(token("{}", R"({"sub":"x"})")), "");
  EXPECT_EQ(*UnverifiedIssuer(token("{}", R"({"iss":null})")), "");
  // The header and signature are not looked at yet.
  EXPECT_EQ(*UnverifiedIssuer("!!." + b64(R"({"iss":"a"})") + ".!!"), "a");
}

TEST(UnverifiedIssuer, NotAJWT) {
  const std::string payload = b64(R"({"iss":"https://gitlab.example"})");
  // Each case fails alike: two or four parts, an empty or undecodable payload, a payload that is
  // not a JSON object, a non-string iss, text after the object, or the padded standard alphabet.
  const std::string cases[] = {
      "",
      "abc",
      "a." + payload,
      "a." + payload + ".c.d",
      "a..c",
      "a.!!!.c",
      "a." + b64("not json") + ".c",
      "a." + b64(R"(["iss"])") + ".c",
      "a." + b64(R"("iss")") + ".c",
      "a." + b64(R"({"iss":42})") + ".c",
      "a." + b64(R"({"iss":"x"} trailing)") + ".c",
      "a." + Base64Encode(R"({"iss":"https://gitlab.example/??"})") + ".c",  // padded, standard alphabet
  };
  for (const auto& raw : cases) {
    auto r = UnverifiedIssuer(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().message(), "not a JWT");
  }
}

TEST(ParseJWT, DecodesAllParts) {
  std::string raw = token(R"({"alg":"RS256","kid":"k"})", R"({"iss":"i","exp":5})", "\x01\x02");
  auto jwt = ParseJWT(raw);
  ASSERT_TRUE(jwt) << jwt.error().message();
  EXPECT_EQ(jwt->header["alg"], "RS256");
  EXPECT_EQ(jwt->payload["exp"], 5);
  EXPECT_EQ(jwt->signature, "\x01\x02");
  auto parts = SplitJWT(raw);
  ASSERT_TRUE(parts);
  // The signing input is the header and payload with the dot between them, up to the last dot.
  EXPECT_EQ(parts->signingInput, raw.substr(0, raw.rfind('.')));
}

TEST(ParseJWT, RefusesBadParts) {
  const std::string good = b64("{}");
  // Each case spoils one part. A signature of "a=" is refused because the padding character is not
  // base64url.
  const std::pair<std::string, const char*> cases[] = {
      {good + "." + good, "malformed jwt: expected 3 parts"},
      {b64("[]") + "." + good + ".", "malformed jwt: header is not a base64url-encoded JSON object"},
      {good + "." + b64("1") + ".", "malformed jwt: payload is not a base64url-encoded JSON object"},
      {good + "." + good + ".a=", "malformed jwt: signature is not base64url"},
  };
  for (const auto& [raw, want] : cases) {
    auto r = ParseJWT(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(DecodeClaims, ReadsTheTable) {
  auto c = DecodeClaims(R"({
    "iss":"https://gitlab.example/","project_id":"42","project_path":"group/app","ref":"v1",
    "ref_type":"tag","ref_protected":"true","pipeline_id":"7","job_id":"8","sha":"abc",
    "user_login":"alice","environment":"stable","environment_protected":"false",
    "exp":1700000000,"iat":1699999000.5,"groups":["a"],"nested":{"x":1},"flag":true})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Issuer, "https://gitlab.example/");  // normalizing is the verifier's step
  EXPECT_EQ(c->ProjectID, "42");
  EXPECT_EQ(c->ProjectPath, "group/app");
  EXPECT_EQ(c->Ref, "v1");
  EXPECT_EQ(c->RefType, "tag");
  EXPECT_EQ(c->RefProtected, "true");
  EXPECT_EQ(c->PipelineID, "7");
  EXPECT_EQ(c->JobID, "8");
  EXPECT_EQ(c->SHA, "abc");
  EXPECT_EQ(c->UserLogin, "alice");
  EXPECT_EQ(c->Environment, "stable");
  EXPECT_EQ(c->EnvironmentProtected, "false");
}

TEST(DecodeClaims, AbsentNullAndCase) {
  // Keys find their field without regard to case, and a null claim reads as "", the same as an
  // absent one.
  auto c = DecodeClaims(R"({"Project_Path":"group/app","ref":null,"ENVIRONMENT":"beta"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ProjectPath, "group/app");  // matched without regard to case
  EXPECT_EQ(c->Environment, "beta");
  EXPECT_EQ(c->Ref, "");
  EXPECT_EQ(c->JobID, "");
}

TEST(DecodeClaims, NonTextClaimFails) {
  // The message names the JSON type found and quotes the claim as it is spelled in the document,
  // for example "Ref_Type".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"project_id":42})", "id token claims: claim \"project_id\": JSON number where text is expected"},
      {R"({"ref_protected":true})", "id token claims: claim \"ref_protected\": JSON boolean where text is expected"},
      {R"({"environment":["stable"]})", "id token claims: claim \"environment\": JSON array where text is expected"},
      {R"({"job_id":{"id":"1"}})", "id token claims: claim \"job_id\": JSON object where text is expected"},
      {R"({"Ref_Type":1})", "id token claims: claim \"Ref_Type\": JSON number where text is expected"},
      {R"({"iss":1})", "id token claims: claim \"iss\": JSON number where text is expected"},
  };
  for (const auto& [json, want] : cases) {
    auto c = DecodeClaims(json);
    ASSERT_FALSE(c) << json;
    EXPECT_EQ(c.error().message(), want);
  }
}

}  // namespace
}  // namespace dovrane::ciauth
