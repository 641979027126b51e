// Secret key files: unencrypted and encrypted forms, their messages, and the
// scrypt bounds.
#include "signing/secret_key.h"
#include "support/testing.h"
#include "util/encoding.h"

namespace dovrane::signing {
namespace {

// Light scrypt limits keep the round trips fast; the real limits are covered
// by the shared key files.
constexpr uint64_t kFastOps = 524288, kFastMem = 16777216;

// Takes the text after the first newline and base64-decodes it, dereferencing the result, so it
// assumes the input decodes; a trailing newline is handed to Base64Decode along with the payload.
std::string rawOf(const std::string& text) { return *Base64Decode(text.substr(text.find('\n') + 1)); }
// Wraps raw bytes in a two-line key file whose comment word defaults to "minisign2"; the tests
// pass "minisign" for Ed25519 keys, matching the header SecretKeyText writes for them.
std::string keyFile(const std::string& raw, const char* comment = "minisign2") {
  return std::string("untrusted comment: ") + comment + " encrypted secret key\n" + Base64Encode(raw) + "\n";
}

TEST(SecretKey, UnencryptedRoundTripAndLastLineAlone) {
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    SecretKey key = GenerateSecretKey(alg);
    EXPECT_EQ(key.id, KeyIdFor(key.Public().key));
    std::string text = SecretKeyText(key);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              alg == KeyAlgorithm::kEd25519 ? "untrusted comment: minisign encrypted secret key"
                                            : "untrusted comment: minisign2 encrypted secret key");
    // Keeps only the base64 line, and pop_back drops its trailing newline, so the second parse
    // below sees the payload with no header at all.
    std::string line = text.substr(text.find('\n') + 1);
    line.pop_back();
    // The raw record is 158 bytes: 126 plus the 32-byte tail checked below. Base64 turns that into
    // 53 four-character groups, 212 characters, with the last group padded.
    EXPECT_EQ(line.size(), 212u);
    // Both the full file and the bare base64 line must parse to the same key.
    for (const std::string& form : {text, line}) {
      auto back = ParseSecretKey(form);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->bytes, key.bytes);
      EXPECT_EQ(back->id, key.id);
      EXPECT_EQ(back->algorithm, alg);
      EXPECT_FALSE(IsEncryptedSecretKey(form));
    }
    // Only SLH-DSA keys carry a checksum when unencrypted.
    std::string raw = rawOf(text);
    // For Ed25519 the 32 bytes from offset 126 to the end are all zero. For SLH-DSA they are not,
    // which also shows the raw record ends exactly there.
    EXPECT_EQ(raw.substr(126) == std::string(32, '\0'), alg == KeyAlgorithm::kEd25519);
  }
}

TEST(SecretKey, EncryptedRoundTrip) {
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    SecretKey key = GenerateSecretKey(alg);
    std::string text = EncryptedSecretKeyText(key, "pässword", kFastOps, kFastMem);
    EXPECT_TRUE(IsEncryptedSecretKey(text));
    // The body must be the canonical base64 of its own decoded bytes, followed by exactly one
    // newline.
    EXPECT_EQ(text, text.substr(0, text.find('\n') + 1) + Base64Encode(rawOf(text)) + "\n");
    auto back = DecryptSecretKey(text, "pässword");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->bytes, key.bytes);
    EXPECT_EQ(back->id, key.id);
    // The empty password, one without the umlaut and one with an extra character all fail with the
    // same generic message.
    for (std::string_view wrong : {"", "password", "pässwordx"}) {
      auto got = DecryptSecretKey(text, wrong);
      ASSERT_FALSE(got) << wrong;
      EXPECT_EQ(got.error().message(), "minisign: decryption failed");
    }
    // The key id is masked too.
    std::string raw = rawOf(text);
    // Eight bytes from offset 54 differ between the encrypted and the unencrypted record of the
    // same key.
    EXPECT_NE(raw.substr(54, 8), rawOf(SecretKeyText(key)).substr(54, 8));
  }
}

TEST(SecretKey, LimitsAboveTheBoundsAreRefusedWithTheRightPassword) {
  SecretKey key = GenerateSecretKey(KeyAlgorithm::kEd25519);
  std::string raw = rawOf(EncryptedSecretKeyText(key, "pw", kFastOps, kFastMem));
  // Rewrites the two scrypt limits in place as little-endian 64-bit values, ops at bytes 38 to 45
  // and memory at bytes 46 to 53, keeping every other byte of the encrypted record.
  auto withLimits = [&](uint64_t ops, uint64_t mem) {
    std::string r = raw;
    for (int i = 0; i < 8; ++i) {
      r[38 + i] = static_cast<char>(ops >> (8 * i));
      r[46 + i] = static_cast<char>(mem >> (8 * i));
    }
    return keyFile(r, "minisign");
  };
  for (auto [ops, mem] : {std::pair<uint64_t, uint64_t>{kScryptOpsLimit + 1, kFastMem},
                          {kFastOps, kScryptMemLimit + 1}, {UINT64_MAX, UINT64_MAX}}) {
    auto got = DecryptSecretKey(withLimits(ops, mem), "pw");
    ASSERT_FALSE(got) << ops << " " << mem;
    EXPECT_EQ(got.error().message(), "minisign: decryption failed");
  }
  // Changed limits within the bounds derive another mask: only a checksum
  // mismatch shows it.
  auto other = DecryptSecretKey(withLimits(kFastOps * 2, kFastMem), "pw");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "minisign: decryption failed");
  // Writing the original limits back gives a file that decrypts, so the patching itself leaves
  // nothing else changed.
  EXPECT_TRUE(DecryptSecretKey(withLimits(kFastOps, kFastMem), "pw"));
}

TEST(SecretKey, MalformedUnencryptedKeys) {
  std::string sl = rawOf(SecretKeyText(GenerateSecretKey(KeyAlgorithm::kSLHDSA)));
  std::string ed = rawOf(SecretKeyText(GenerateSecretKey(KeyAlgorithm::kEd25519)));
  // Overwrites bytes starting at the given offset while keeping the length.
  auto patched = [](std::string raw, size_t at, std::string_view with) { return raw.replace(at, with.size(), with); };
  // A random byte may already be any given value: flip one of its bits.
  auto flipped = [](std::string raw, size_t at) {
    raw[at] = static_cast<char>(raw[at] ^ 0x01);
    return raw;
  };
  // The fields at offsets 0, 2 and 4 are read as little-endian 16-bit numbers. For example "ED" is
  // 0x45 + 0x44·256 = 17477, "Xy" is 31064 and "B3" is 13122. Writing "Sc" at offset 2 marks the
  // key encrypted, and the base64 error names byte 3, the '*'.
  struct Case {
    const char* what;
    std::string text, msg;
  } cases[] = {
      {"not base64", "untrusted comment: x\nU0w*", "minisign: invalid private key: illegal base64 data at input byte 3"},
      {"short", keyFile(sl.substr(0, 157)), "minisign: invalid private key"},
      {"long", keyFile(sl + "x"), "minisign: invalid private key"},
      {"key type", keyFile(patched(sl, 0, "ED")), "minisign: invalid private key: invalid key type '17477'"},
      {"kdf", keyFile(patched(sl, 2, "Xy")), "minisign: invalid private key: invalid KDF '31064'"},
      {"encrypted", keyFile(patched(sl, 2, "Sc")), "minisign: private key is encrypted"},
      {"hash type", keyFile(patched(sl, 4, "B3")), "minisign: invalid private key: invalid hash type '13122'"},
      {"SL checksum", keyFile(flipped(sl, 150)), "minisign: invalid private key: invalid checksum"},
      {"SL secret changed", keyFile(flipped(sl, 70)), "minisign: invalid private key: invalid checksum"},
  };
  for (auto& c : cases) {
    auto got = ParseSecretKey(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.msg) << c.what;
    // DecryptSecretKey refuses every malformed file too, not only ParseSecretKey.
    EXPECT_FALSE(DecryptSecretKey(c.text, "pw")) << c.what;
  }
  // An Ed25519 key's checksum field is neither written nor read.
  EXPECT_TRUE(ParseSecretKey(keyFile(patched(ed, 126, "not a checksum"), "minisign")));
}

}  // namespace
}  // namespace dovrane::signing
