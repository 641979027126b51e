// SHA256SUMS, the canonical manifest form and keys.json.
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::signing {
namespace {

// The fixed instant used as every issue time in these tests.
const Time kIssued = FromUnix(1772366400);  // 2026-03-01T12:00:00Z

// Names sort by bytes, so "B.apk" comes before "a.deb". Digests are lowercased: 64 'A' become 64
// 'a', and the final 'D' becomes 'd'.
TEST(Sums, SortedByByteOrderAndLowerCased) {
  std::vector<SumsEntry> in = {{"b.zip", std::string(64, 'A')}, {"B.apk", std::string(64, 'b')},
                               {"a.deb", std::string(63, 'c') + "D"}};
  std::vector<SumsEntry> copy = in;
  // Each line is "<digest>  <name>\n", with two spaces between.
  EXPECT_EQ(Sums(in), std::string(64, 'b') + "  B.apk\n" + std::string(63, 'c') + "d  a.deb\n" +
                          std::string(64, 'a') + "  b.zip\n");
  // Sums sorts a copy and leaves its input in its order.
  EXPECT_EQ(in[0].Name, copy[0].Name);
  EXPECT_EQ(Sums({}), "");
}

// A manifest with only the required fields set.
Manifest drafted() {
  Manifest m;
  m.App = "app";
  m.Channel = "stable";
  m.Serial = 3;
  m.Issued = kIssued;
  m.Version = "1.2.3";
  m.SumsSHA256 = std::string(64, 'e');
  return m;
}

// drafted()'s canonical bytes as they were before rollouts, without the
// closing brace.
std::string draftedBytesOpen() {
  // Left open so that tests can append fields after provenance, or close it with "\n}".
  return "{\n"
         "  \"app\": \"app\",\n"
         "  \"channel\": \"stable\",\n"
         "  \"serial\": 3,\n"
         "  \"issued\": \"2026-03-01T12:00:00Z\",\n"
         "  \"version\": \"1.2.3\",\n"
         "  \"sums_sha256\": \"" + std::string(64, 'e') + "\",\n"
         "  \"yanked\": [],\n"
         "  \"provenance\": {}";
}

TEST(Manifest, CanonicalLayout) {
  Manifest full = drafted();
  // 24 hours plus 500 ms is written with ".5" seconds, with trailing zeros of the fraction
  // dropped.
  full.Expires = kIssued + std::chrono::hours(24) + std::chrono::milliseconds(500);
  full.VersionCode = 42;
  full.Yanked = {"1.0.0", "1.1.0"};
  full.Provenance = {"abc123", "77", "v1.2.3&<x>"};
  EXPECT_EQ(full.Canonical(),
            "{\n"
            "  \"app\": \"app\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"serial\": 3,\n"
            "  \"issued\": \"2026-03-01T12:00:00Z\",\n"
            "  \"expires\": \"2026-03-02T12:00:00.5Z\",\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"version_code\": 42,\n"
            "  \"sums_sha256\": \"" + std::string(64, 'e') + "\",\n"
            "  \"yanked\": [\n"
            "    \"1.0.0\",\n"
            "    \"1.1.0\"\n"
            "  ],\n"
            "  \"provenance\": {\n"
            "    \"commit\": \"abc123\",\n"
            "    \"pipeline\": \"77\",\n"
            "    \"tag\": \"v1.2.3\\u0026\\u003cx\\u003e\"\n"
            "  }\n"
            "}");
  // With nothing optional set, yanked is written as [] and provenance as {}, and there is no
  // trailing newline.
  EXPECT_EQ(drafted().Canonical(), draftedBytesOpen() + "\n}");
}

TEST(Manifest, ARolloutIsWrittenAfterProvenanceOnlyWhileInProgress) {
  const std::string today = draftedBytesOpen();
  const std::string from = "  \"rollout_from\": {\n    \"version\": \"1.2.2\",\n";
  const std::string fromSums = "    \"sums_sha256\": \"" + std::string(64, 'd') + "\"\n  }\n}";
  // With rollout 0 nothing of From is written, even with a version code of 41. version_code
  // appears inside rollout_from only when it is nonzero.
  struct Case {
    std::string what;
    int64_t rollout;
    int64_t fromCode;
    std::string want;
  } cases[] = {
      // A from-version left over without a rollout changes no byte.
      {"no rollout", 0, 41, today + "\n}"},
      {"at 10%", 10, 0, today + ",\n  \"rollout\": 10,\n" + from + fromSums},
      {"at 99%, from a version code", 99, 41,
       today + ",\n  \"rollout\": 99,\n" + from + "    \"version_code\": 41,\n" + fromSums},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = drafted();
    m.Rollout = c.rollout;
    m.From = {"1.2.2", c.fromCode, std::string(64, 'd')};
    std::string bytes = m.Canonical();
    EXPECT_EQ(bytes, c.want);
    // Parsing the bytes and writing them again must give them back unchanged.
    auto back = ParseManifest(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Canonical(), bytes);
    EXPECT_EQ(back->Rollout, c.rollout);
    // From is compared only when a rollout was written; with rollout 0 it never reached the bytes.
    if (c.rollout) {
      EXPECT_EQ(back->From, m.From);
    }
  }
}

TEST(Manifest, EscapesInTexts) {
  Manifest m = drafted();
  m.App = std::string("q\"b\\n\n\r\t\b\f\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff" "é");
  std::string c = m.Canonical();
  EXPECT_NE(c.find(R"("app": "q\"b\\n\n\r\t\b\f\u0001\u003c\u003e\u0026\u2028\u2029\ufffdé",)"), std::string::npos) << c;
}

TEST(Manifest, ParseAndWriteAgainIsCanonicalOnlyForCanonicalBytes) {
  Manifest m = drafted();
  m.Expires = kIssued + std::chrono::hours(1);
  m.Yanked = {"0.9.0"};
  m.Provenance.Tag = "v1";
  std::string bytes = m.Canonical();
  auto back = ParseManifest(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Canonical(), bytes);

  std::string offset = bytes;
  // The same instant as kIssued, written with a +02:00 offset.
  offset.replace(offset.find("2026-03-01T12:00:00Z"), 20, "2026-03-01T14:00:00+02:00");
  std::string reordered = bytes;
  reordered.replace(reordered.find("  \"app\": \"app\",\n  \"channel\": \"stable\",\n"), 40,
                    "  \"channel\": \"stable\",\n  \"app\": \"app\",\n");
  // Each variant still parses with the same Issued time, but writing it again gives canonical
  // bytes that differ from the input.
  for (const std::string& other : {offset, bytes + "\n", reordered}) {
    auto p = ParseManifest(other);
    ASSERT_TRUE(p) << other;
    EXPECT_EQ(p->Issued, kIssued);
    EXPECT_NE(p->Canonical(), other);
  }
}

TEST(Manifest, ParseIgnoresUnknownAndRefusesWrongTypes) {
  // "APP" and "Tag" fill App and Tag, so field names match regardless of case. "extra" is ignored
  // and a null yanked is accepted.
  auto m = ParseManifest(R"({"APP": "a", "serial": 7, "extra": [1], "provenance": {"Tag": "t"}, "yanked": null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->App, "a");
  EXPECT_EQ(m->Serial, 7);
  EXPECT_EQ(m->Provenance.Tag, "t");
  EXPECT_FALSE(m->Expires);
  // Refused: input that is no object or is cut off, a serial that is a string, a fraction or 2^63,
  // a yanked item that is not text, an unparseable time, and the two extreme years shown.
  for (const char* bad : {"", "[]", "{", R"({"serial": "7"})", R"({"serial": 1.5})", R"({"yanked": [1]})",
                          R"({"issued": "yesterday"})", R"({"issued": "5026-01-01T00:00:00Z"})", R"({"expires": "0001-01-01T00:00:00Z"})",
                          R"({"provenance": []})", R"({"serial": 9223372036854775808})"})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
}

// Key a is listed by bare Base64 and key b by Text(). b is listed for "app" twice.
struct KeyRing {
  PublicKey a = GenerateSecretKey(KeyAlgorithm::kSLHDSA).Public();
  PublicKey b = GenerateSecretKey(KeyAlgorithm::kEd25519).Public();
  KeyList list() const {
    KeyList l;
    l.Issued = kIssued;
    // 8760 hours is 365 days.
    l.Expires = kIssued + std::chrono::hours(8760);
    l.Keys = {{a.IdText(), "first", a.Base64(), {"app", "other"}}, {b.IdText(), "", b.Text(), {"app", "app"}}};
    return l;
  }
};

TEST(KeyList, WrittenAndReadBack) {
  KeyRing ring;
  std::string json = ring.list().JSON();
  // Unlike the canonical manifest, the JSON ends with a newline.
  EXPECT_TRUE(json.starts_with("{\n  \"issued\": \"2026-03-01T12:00:00Z\",\n  \"expires\": \"2027-03-01T12:00:00Z\",\n  \"keys\": [\n    {\n      \"id\": ")) << json;
  EXPECT_EQ(json.back(), '\n');
  auto back = ParseKeyList(json, kIssued);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Keys.size(), 2u);
  EXPECT_EQ(back->Keys[0].Apps, (std::vector<std::string>{"app", "other"}));
  EXPECT_EQ(back->Expires, kIssued + std::chrono::hours(8760));
  // KeysFor returns one key per listing, so b appears twice. App names match case-sensitively, so
  // "App" finds nothing.
  EXPECT_EQ(KeysFor(*back, "app"), (std::vector<PublicKey>{ring.a, ring.b, ring.b}));
  EXPECT_EQ(KeysFor(*back, "other"), (std::vector<PublicKey>{ring.a}));
  EXPECT_TRUE(KeysFor(*back, "App").empty());
}

TEST(KeyList, Checks) {
  KeyRing ring;
  KeyList lower = ring.list();
  // A lowercased id is still accepted, so ids are compared without regard to case.
  lower.Keys[0].ID = ToLower(lower.Keys[0].ID);
  EXPECT_TRUE(ParseKeyList(lower.JSON(), kIssued));

  KeyList shortKey = ring.list();
  // A key cut to 41 decoded bytes and encoded again.
  shortKey.Keys[1].PublicKey = Base64Encode(Base64Decode(ring.b.Base64())->substr(0, 41));
  KeyList wrongId = ring.list();
  wrongId.Keys[1].ID = "0000000000000001";
  KeyList emptyList = ring.list();
  emptyList.Keys.clear();
  std::string inZone = ring.list().JSON();
  // The expiry is rewritten as kIssued's instant in a +02:00 offset, so with now = kIssued it has
  // already expired, and the message keeps the text as written.
  inZone.replace(inZone.find("\"expires\": \"") + 12, 20, "2026-03-01T14:00:00+02:00");

  struct Case {
    const char* what;
    std::string json;
    Time now;
    std::string msg;  // empty: accepted
  } cases[] = {
      {"fresh", ring.list().JSON(), kIssued, ""},
      {"empty list", emptyList.JSON(), kIssued, ""},
      {"expired at the instant", ring.list().JSON(), kIssued + std::chrono::hours(8760),
       "keys.json expired at 2027-03-01T12:00:00Z"},
      {"expiry in its own zone", inZone, kIssued, "keys.json expired at 2026-03-01T14:00:00+02:00"},
      {"no expiry", R"({"issued": "2026-03-01T12:00:00Z", "keys": []})", kIssued,
       "keys.json expired at 0001-01-01T00:00:00Z"},
      {"41-byte key", shortKey.JSON(), kIssued,
       "keys.json key 1: minisign public key: minisign: invalid public key length 41"},
      {"id mismatch", wrongId.JSON(), kIssued,
       "keys.json key 1: id 0000000000000001 does not match its public key (" + ring.b.IdText() + ")"},
  };
  // Expiry is inclusive: now equal to expires is expired. A missing expiry counts as the zero
  // time. Key indexes in messages start at 0.
  for (auto& c : cases) {
    auto got = ParseKeyList(c.json, c.now);
    if (c.msg.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.msg) << c.what;
    }
  }
  // Structural failures all start "keys.json: ", unlike the "keys.json key N" and "keys.json
  // expired" messages above.
  for (const char* bad : {"", "{", "[]", R"({"keys": {}})", R"({"expires": 5})"}) {
    auto got = ParseKeyList(bad, kIssued);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message().substr(0, 11), "keys.json: ") << bad;
  }
}

}  // namespace
}  // namespace dovrane::signing
