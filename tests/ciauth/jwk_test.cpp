// Key sets: which published keys become usable keys, and which are left out.
#include <gtest/gtest.h>

#include "ciauth/jwk.h"
#include "support/oidc_issuer.h"
#include "util/encoding.h"

namespace dovrane::ciauth {
namespace {

using Json = nlohmann::json;

// Tests ParseKeySet on the test issuer's published set and on sets where one member of a good key
// has been changed. Keys that cannot be used are dropped while the document still parses: a wrong
// use or type, a missing or malformed number, or a point off the curve. Only documents that are
// not a JSON object, or that lack a "keys" array, are refused. FindAlgorithm is checked to know
// only the RSA and ECDSA signature names.
TEST(KeySet, ReadsTheIssuersKeys) {
  testing::OidcIssuer issuer;
  auto set = ParseKeySet(issuer.KeySetJSON());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ((*set)->keys.size(), 3u);
  for (const Jwk& k : (*set)->keys) {
    EXPECT_TRUE(k.key);
    // The EC key's curve name is carried through as published.
    if (k.kid == "ec-256") EXPECT_EQ(k.crv, "P-256");
  }
}

TEST(KeySet, LeavesOutKeysItCannotUse) {
  testing::OidcIssuer issuer;
  Json doc = Json::parse(issuer.KeySetJSON());
  Json rsa, ec;
  for (const auto& k : doc["keys"]) {
    if (k["kid"] == "rsa-1") rsa = k;
    if (k["kid"] == "ec-256") ec = k;
  }
  ASSERT_EQ(ec["crv"], "P-256");
  // Copies a good key and renames its kid after the changed member, so any bad key that survived
  // would show in the result. A null value removes the member instead of setting it.
  auto changed = [](Json k, const char* member, Json value) {
    k["kid"] = std::string("bad-") + member;
    if (value.is_null()) k.erase(member);
    else k[member] = value;
    return k;
  };
  std::string thirtyTwoOnes(32, '\x01');
  // Clearing the low bit of the modulus's last big-endian byte makes it even.
  std::string evenModulus = *Base64URLDecode(rsa["n"].get<std::string>());
  evenModulus.back() = static_cast<char>(evenModulus.back() & ~1);
  Json bad = Json::array({
      changed(rsa, "use", "enc"),
      changed(rsa, "kty", "oct"),
      changed(rsa, "kty", "OKP"),
      changed(rsa, "n", nullptr),
      changed(rsa, "n", "not base64url!"),
      changed(rsa, "e", Base64URLEncode(std::string(9, '\x01'))),
      changed(rsa, "n", Base64URLEncode(evenModulus)),
      changed(rsa, "e", Base64URLEncode("\x02")),
      changed(ec, "crv", "P-192"),
      changed(ec, "x", Base64URLEncode(std::string(31, '\x01'))),
      changed(ec, "y", Base64URLEncode(thirtyTwoOnes)),  // a point off the curve
      changed(ec, "x", 5),
      "not an object",
  });
  // The one good RSA key goes last. It must be the only survivor, so each of the thirteen bad
  // entries, including the plain string, is skipped rather than failing the whole set.
  Json keys = bad;
  keys.push_back(rsa);
  auto set = ParseKeySet(Json{{"keys", keys}}.dump());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ((*set)->keys.size(), 1u);
  EXPECT_EQ((*set)->keys[0].kid, "rsa-1");
}

TEST(KeySet, RefusesDocumentsThatAreNotKeySets) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "key set: not a JSON object"},
      {"[]", "key set: not a JSON object"},
      {"{}", "key set: no \"keys\" array"},
      {R"({"keys":{}})", "key set: no \"keys\" array"},
  };
  for (const auto& [doc, want] : cases) {
    auto set = ParseKeySet(doc);
    ASSERT_FALSE(set) << doc;
    EXPECT_EQ(set.error().message(), want);
  }
  // An empty "keys" array is valid and yields no keys.
  auto empty = ParseKeySet(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->keys.empty());
}

TEST(Algorithms, OnlyAsymmetricOnesExist) {
  for (const char* name : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"})
    EXPECT_NE(FindAlgorithm(name), nullptr) << name;
  // Names match case-sensitively, and "none", the HMAC names and EdDSA are unknown.
  for (const char* name : {"none", "None", "HS256", "HS384", "HS512", "rs256", "EdDSA", ""})
    EXPECT_EQ(FindAlgorithm(name), nullptr) << name;
}

}  // namespace
}  // namespace dovrane::ciauth
