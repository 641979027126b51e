// Public keys, signature files and Verify: files made by Debian's minisign
// and by an independent SLH-DSA implementation (the project's fixtures and,
// when present, the shared ones), the decoder's messages and the trust rules
// of Verify.
#include <nlohmann/json.hpp>

#include "signing/minisign.h"
#include "signing/secret_key.h"
#include "support/testing.h"
#include "util/encoding.h"

#include <sodium.h>

namespace dovrane::signing {
namespace {

using dovrane::testing::DataSet;
using dovrane::testing::ReadFile;

// Reads a fixture by name from the data set's directory.
std::string file(const std::filesystem::path& dir, const char* name) { return ReadFile(dir / name); }

// A fixed signing time, so the trusted comments read timestamp:1765843200 in the assertions.
const Time kNow = FromUnix(1765843200);

// The key id that minisign wrote in a .pub file's comment line.
std::string commentKeyId(const std::string& pub) {
  // Returns the rest of the first line after this prefix. A file without the prefix fails the
  // expectation, but a substring is still returned.
  std::string_view prefix = "untrusted comment: minisign public key ";
  EXPECT_EQ(pub.substr(0, prefix.size()), prefix) << pub;
  return pub.substr(prefix.size(), pub.find('\n') - prefix.size());
}

// Each TEST_P below runs once for each data set given at the instantiation.
class MinisignFiles : public ::testing::TestWithParam<DataSet> {};

TEST_P(MinisignFiles, EdKeysAndSignaturesFromMinisign) {
  DOVRANE_REQUIRE_DATA(dir, GetParam(), "minisign");
  auto plain = ParsePublicKey(file(dir, "ed-nopassword.pub"));
  auto enc = ParsePublicKey(file(dir, "ed-encrypted.pub"));
  ASSERT_TRUE(plain && enc) << (plain ? enc.error().message() : plain.error().message());
  EXPECT_EQ(plain->algorithm, KeyAlgorithm::kEd25519);
  EXPECT_EQ(plain->IdText(), commentKeyId(file(dir, "ed-nopassword.pub")));
  EXPECT_EQ(enc->IdText(), commentKeyId(file(dir, "ed-encrypted.pub")));
  // The two minisign key pairs must have distinct ids, or the skip-by-id check below would prove
  // nothing.
  EXPECT_NE(plain->id, enc->id);
  std::string msg = file(dir, "ed-message.txt");
  // All four signatures cover one message: one prehashed, one legacy, one with CRLF line ends, and
  // one by the encrypted key.
  struct Case {
    const char* sig;
    const PublicKey* by;
  } cases[] = {
      {"ed-message.txt.prehashed.minisig", &*plain},
      {"ed-message.txt.legacy.minisig", &*plain},
      {"ed-message.txt.crlf.minisig", &*plain},
      {"ed-message.txt.by-encrypted.minisig", &*enc},
  };
  for (auto& c : cases) {
    // The other key comes first: it must be skipped by its id.
    const PublicKey& other = c.by == &*plain ? *enc : *plain;
    auto got = Verify({other, *c.by}, msg, file(dir, c.sig));
    ASSERT_TRUE(got) << c.sig << ": " << got.error().message();
    // Verify returns the key that verified, which must be the signer and not the other key.
    EXPECT_EQ(*got, *c.by) << c.sig;
    // One appended byte must make the same signature fail.
    EXPECT_FALSE(Verify({*c.by}, msg + "x", file(dir, c.sig))) << c.sig;
  }
  auto unencrypted = ParseSecretKey(file(dir, "ed-nopassword.key"));
  ASSERT_TRUE(unencrypted) << unencrypted.error().message();
  EXPECT_EQ(unencrypted->Public(), *plain);
  EXPECT_TRUE(IsEncryptedSecretKey(file(dir, "ed-encrypted.key")));
  // The fixture's password is kept beside the files in ed-files.json.
  std::string pw = nlohmann::json::parse(file(dir, "ed-files.json"))["password"];
  auto decrypted = DecryptSecretKey(file(dir, "ed-encrypted.key"), pw);
  ASSERT_TRUE(decrypted) << decrypted.error().message();
  EXPECT_EQ(decrypted->Public(), *enc);
}

TEST_P(MinisignFiles, SlhDsaKeysAndSignatureMadeElsewhere) {
  DOVRANE_REQUIRE_DATA(dir, GetParam(), "minisign");
  // sl-files.json holds the facts to compare against: the key id, the public key as hex, and the
  // password.
  auto facts = nlohmann::json::parse(file(dir, "sl-files.json"));
  auto pk = ParsePublicKey(file(dir, "sl.pub"));
  ASSERT_TRUE(pk) << pk.error().message();
  EXPECT_EQ(pk->algorithm, KeyAlgorithm::kSLHDSA);
  EXPECT_EQ(pk->IdText(), facts["key_id"].get<std::string>());
  // Only the first 32 bytes of the key are compared with the recorded hex.
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(pk->key.data()), 32)),
            facts["public_key_hex"].get<std::string>());
  EXPECT_EQ(pk->id, KeyIdFor(pk->key));
  // Serialising the parsed key again reproduces the .pub file byte for byte.
  EXPECT_EQ(pk->Text(), file(dir, "sl.pub"));

  std::string msg = file(dir, "message.txt"), sig = file(dir, "message.txt.minisig2");
  auto got = Verify({*pk}, msg, sig);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(Verify({*pk}, msg + " ", sig));
  // Verify also takes the message as a stream, which must give the same result as the whole
  // string.
  StringReader stream(msg);
  EXPECT_TRUE(Verify({*pk}, stream, sig));

  auto plain = ParseSecretKey(file(dir, "sl-nopassword.key"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Public(), *pk);
  // The unencrypted secret key also round-trips to identical file text.
  EXPECT_EQ(SecretKeyText(*plain), file(dir, "sl-nopassword.key"));
  EXPECT_FALSE(IsEncryptedSecretKey(file(dir, "sl-nopassword.key")));

  std::string encrypted = file(dir, "sl-encrypted.key");
  auto right = DecryptSecretKey(encrypted, facts["password"].get<std::string>());
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(right->Public(), *pk);
  // A wrong password returns an error whose message is exactly the decryption failure.
  auto wrong = DecryptSecretKey(encrypted, facts["password"].get<std::string>() + "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "minisign: decryption failed");
  // Parsing an encrypted key as a plain one is refused with its own message rather than yielding a
  // wrong key.
  auto asPlain = ParseSecretKey(encrypted);
  ASSERT_FALSE(asPlain);
  EXPECT_EQ(asPlain.error().message(), "minisign: private key is encrypted");
}

// Names each instance after its data set.
INSTANTIATE_TEST_SUITE_P(Sets, MinisignFiles, ::testing::Values(DataSet::kFixtures, DataSet::kShared),
                         [](const auto& info) { return dovrane::testing::DataSetName(info.param); });

TEST(ParsePublicKey, FileLineAndBlankLinesGiveOneKey) {
  SecretKey sk = GenerateSecretKey(KeyAlgorithm::kEd25519);
  PublicKey pk = sk.Public();
  std::string text = pk.Text();
  // The accepted forms are the full .pub text and bare base64, also with blank or whitespace-only
  // lines around, leading spaces with CRLF, or no final newline.
  for (std::string form : {text, pk.Base64(), "\n\n" + text + "\n  \n", "  " + pk.Base64() + "\r\n",
                           text.substr(0, text.size() - 1)}) {
    auto got = ParsePublicKey(form);
    ASSERT_TRUE(got) << form << ": " << got.error().message();
    EXPECT_EQ(*got, pk);
  }
}

TEST(ParsePublicKey, DecoderMessages) {
  std::string good = GenerateSecretKey(KeyAlgorithm::kSLHDSA).Public().Base64();
  // The decoded key is 42 bytes, as the length cases show with 41 for one short and 43 for one
  // extra.
  std::string raw = *Base64Decode(good);
  // "not base64!" fails at byte 3, the space. Keeping 50 of the 56 base64 characters leaves an
  // incomplete group starting at byte 48. Algorithm numbers are the first two bytes read
  // little-endian: "XY" is 0x5958 = 22872 and "ED" is 0x4445 = 17477. So "ED" is not accepted as a
  // public key algorithm.
  struct Case {
    std::string text, msg;
  } cases[] = {
      {"not base64!", "minisign public key: minisign: invalid public key: illegal base64 data at input byte 3"},
      {good.substr(0, 50), "minisign public key: minisign: invalid public key: illegal base64 data at input byte 48"},
      {Base64Encode(raw.substr(0, 41)), "minisign public key: minisign: invalid public key length 41"},
      {Base64Encode(raw + "x"), "minisign public key: minisign: invalid public key length 43"},
      {Base64Encode("XY" + raw.substr(2)), "minisign public key: minisign: invalid public key algorithm 22872"},
      {Base64Encode("ED" + raw.substr(2)), "minisign public key: minisign: invalid public key algorithm 17477"},
      {"", "minisign public key: minisign: invalid public key length 0"},
  };
  for (auto& c : cases) {
    auto got = ParsePublicKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

// A fresh key, plus a signature by it over a fixed message at kNow.
struct Signed {
  SecretKey key;
  std::string msg = "the message\n";
  std::string sig;
};

Signed signedBy(KeyAlgorithm alg) {
  // Only the key is given here: msg keeps its default and sig is filled next.
  Signed s{GenerateSecretKey(alg)};
  s.sig = Sign(s.key, s.msg, kNow);
  return s;
}

// Splits on '\n' and drops any text after the last newline, so a text without a final newline
// loses its last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(text.substr(start, lf - start));
  return out;
}

TEST(Signatures, OwnSignaturesHaveTheFixedComments) {
  SecretKey ed = GenerateSecretKey(KeyAlgorithm::kEd25519);
  ed.id = 0x00000ABCDEF01234;  // high bytes zero: the comment drops them
  // An Ed25519 signature file has four lines: the untrusted comment, the signature, the trusted
  // comment, and the comment signature.
  auto edLines = lines(Sign(ed, "m", kNow));
  ASSERT_EQ(edLines.size(), 4u);
  EXPECT_EQ(edLines[0], "untrusted comment: signature from private key: ABCDEF01234");
  EXPECT_EQ(edLines[2], "trusted comment: timestamp:1765843200");
  EXPECT_EQ(edLines[1].substr(0, 2), "RU");  // "ED"
  // KeyIdText keeps all sixteen hex digits, unlike the signature's comment.
  EXPECT_EQ(KeyIdText(ed.id), "00000ABCDEF01234");

  auto slLines = lines(Sign(GenerateSecretKey(KeyAlgorithm::kSLHDSA), "m", kNow));
  // An SLH-DSA signature file has three lines, with no separate comment signature.
  ASSERT_EQ(slLines.size(), 3u);
  EXPECT_EQ(slLines[0], "untrusted comment: signature from minisign2 secret key");
  EXPECT_EQ(slLines[2], "trusted comment: timestamp:1765843200");
}

TEST(Signatures, SignedDigestMatchesStreamAndWholeMessage) {
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    Signed s = signedBy(alg);
    StringReader r(s.msg);
    // Signing from a reader returns a result that must be checked, unlike signing a string.
    auto streamed = Sign(s.key, r, kNow);
    ASSERT_TRUE(streamed);
    // Each form must verify the other: the streamed signature is checked over the string, and the
    // string signature over a stream.
    auto got = Verify({s.key.Public()}, s.msg, *streamed);
    EXPECT_TRUE(got) << got.error().message();
    StringReader again(s.msg);
    EXPECT_TRUE(Verify({s.key.Public()}, again, s.sig));
  }
}

TEST(Verify, TrustRules) {
  Signed ed = signedBy(KeyAlgorithm::kEd25519), sl = signedBy(KeyAlgorithm::kSLHDSA);
  PublicKey edPk = ed.key.Public(), slPk = sl.key.Public();

  // A key that does not know the signature's id is never tried.
  auto unknown = Verify({slPk}, ed.msg, ed.sig);
  ASSERT_FALSE(unknown);
  // The failure is tagged kSignatureNotAccepted, and its message names the signature's key id.
  EXPECT_TRUE(unknown.error().Is(kSignatureNotAccepted));
  EXPECT_EQ(unknown.error().message(), "signature not accepted: no trusted key " + edPk.IdText() + " verifies it");

  // Two keys with one id: the one that verifies is returned, in list order.
  PublicKey impostor = slPk;
  // impostor is SLH-DSA and twin is another Ed25519 key. Both carry the signer's id but fail, so
  // the third key is the one returned.
  impostor.id = edPk.id;
  PublicKey twin = GenerateSecretKey(KeyAlgorithm::kEd25519).Public();
  twin.id = edPk.id;
  auto found = Verify({impostor, twin, edPk}, ed.msg, ed.sig);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, edPk);

  // An SLH-DSA signature never verifies against an Ed25519 key of its id.
  PublicKey edWithSlId = edPk;
  edWithSlId.id = slPk.id;
  EXPECT_FALSE(Verify({edWithSlId}, sl.msg, sl.sig));
  // Adding the real key after it succeeds, so a key of the wrong algorithm is skipped rather than
  // ending the search.
  EXPECT_TRUE(Verify({edWithSlId, slPk}, sl.msg, sl.sig));
}

TEST(Verify, TrustedCommentIsCovered) {
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    Signed s = signedBy(alg);
    std::string changed = s.sig;
    // find lands on the 't' of "timestamp:1", and ten characters on is the first digit. So
    // timestamp:1765843200 becomes timestamp:2765843200, which the signature does not cover.
    changed.replace(changed.find("timestamp:1") + 10, 1, "2");
    auto got = Verify({s.key.Public()}, s.msg, changed);
    ASSERT_FALSE(got);
    // A changed trusted comment gives the same not-accepted message as a wrong key.
    EXPECT_EQ(got.error().message(),
              "signature not accepted: no trusted key " + s.key.Public().IdText() + " verifies it");
  }
}

TEST(Verify, CarriageReturnLineEnds) {
  for (KeyAlgorithm alg : {KeyAlgorithm::kEd25519, KeyAlgorithm::kSLHDSA}) {
    Signed s = signedBy(alg);
    std::string crlf;
    // Every line of the signature, the last one included, is re-ended with CRLF.
    for (const std::string& l : lines(s.sig)) crlf += l + "\r\n";
    auto got = Verify({s.key.Public()}, s.msg, crlf);
    EXPECT_TRUE(got) << got.error().message();
  }
}

TEST(Verify, LegacySignatureOverTheMessage) {
  SecretKey key = GenerateSecretKey(KeyAlgorithm::kEd25519);
  // A real signature is decoded so that its key id and trusted comment stay while its algorithm
  // and signature bytes are replaced.
  Signature sig = *DecodeSignature(Sign(key, "abc", kNow));
  sig.algorithm = SignatureAlgorithm::kLegacy;
  unsigned char raw[64];
  // The legacy signature is Ed25519 over the raw message bytes, made with libsodium from the key's
  // 64-byte secret.
  crypto_sign_detached(raw, nullptr, reinterpret_cast<const unsigned char*>("abc"), 3, key.bytes.data());
  sig.signature.assign(reinterpret_cast<char*>(raw), 64);
  // The comment signature covers the 64 signature bytes followed by the trusted comment.
  crypto_sign_detached(raw, nullptr, reinterpret_cast<const unsigned char*>((sig.signature + sig.trustedComment).data()),
                       64 + sig.trustedComment.size(), key.bytes.data());
  sig.commentSignature.assign(reinterpret_cast<char*>(raw), 64);
  // Text() encodes the altered signature again. It must verify from a string and from a stream,
  // and fail for "abd".
  EXPECT_TRUE(Verify({key.Public()}, "abc", sig.Text()));
  StringReader r("abc");
  EXPECT_TRUE(Verify({key.Public()}, r, sig.Text()));
  EXPECT_FALSE(Verify({key.Public()}, "abd", sig.Text()));
}

TEST(DecodeSignature, DecoderMessages) {
  Signed ed = signedBy(KeyAlgorithm::kEd25519), sl = signedBy(KeyAlgorithm::kSLHDSA);
  auto el = lines(ed.sig), sll = lines(sl.sig);
  std::string edRaw = *Base64Decode(el[1]), slRaw = *Base64Decode(sll[1]);
  // Builds a four-line signature from the given lines, each ended with '\n'.
  auto edWith = [&](std::string l0, std::string l1, std::string l2, std::string l3) {
    return l0 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n";
  };
  std::string base = "signature not accepted: minisign: ";
  // Both public keys are trusted, so each failure comes from decoding, never from a missing key.
  // 41 base64 characters leave an incomplete group at byte 40. "Xx" is 0x7858 = 30808 read
  // little-endian. An extra byte on the ED body is reported as length 65, and the ED-sized body
  // under "SL" as 64. A 63-byte comment signature is one short of 64.
  struct Case {
    const char* what;
    std::string text, msg;
  } cases[] = {
      {"two lines", el[0] + "\n" + el[1], base + "invalid signature"},
      {"empty third line", el[0] + "\n" + el[1] + "\n", base + "invalid signature: invalid trusted comment"},
      {"empty", "", base + "invalid signature"},
      {"untrusted prefix", edWith("comment: x", el[1], el[2], el[3]), base + "invalid signature: invalid untrusted comment"},
      {"trusted prefix", edWith(el[0], el[1], "trusted: x", el[3]), base + "invalid signature: invalid trusted comment"},
      {"not base64", edWith(el[0], "RUR*", el[2], el[3]), base + "invalid signature: illegal base64 data at input byte 3"},
      {"truncated base64", edWith(el[0], el[1].substr(0, 41), el[2], el[3]),
       base + "invalid signature: illegal base64 data at input byte 40"},
      {"short", edWith(el[0], Base64Encode(edRaw.substr(0, 9)), el[2], el[3]), base + "invalid signature length 9"},
      {"unknown algorithm", edWith(el[0], Base64Encode("Xx" + edRaw.substr(2)), el[2], el[3]),
       base + "invalid signature: invalid algorithm 30808"},
      {"ED too long", edWith(el[0], Base64Encode(edRaw + "z"), el[2], el[3]), base + "invalid signature length 65"},
      {"SL length of ED", sll[0] + "\n" + Base64Encode("SL" + edRaw.substr(2)) + "\n" + sll[2] + "\n",
       base + "invalid signature length 64"},
      {"ED without global", el[0] + "\n" + el[1] + "\n" + el[2], base + "invalid signature"},
      {"global not base64", edWith(el[0], el[1], el[2], "%%"), base + "invalid signature: illegal base64 data at input byte 0"},
      {"global short", edWith(el[0], el[1], el[2], Base64Encode(std::string(63, 'g'))),
       base + "invalid comment signature length 63"},
      {"SL fourth line", sl.sig + el[3] + "\n", base + "invalid signature: unexpected line after the trusted comment"},
  };
  for (auto& c : cases) {
    auto got = Verify({ed.key.Public(), sl.key.Public()}, ed.msg, c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.msg) << c.what;
    // Every decoder failure carries the same tag as a failed trust check.
    EXPECT_TRUE(got.error().Is(kSignatureNotAccepted)) << c.what;
  }
  // Only line breaks after an SLH-DSA signature are no fourth line.
  EXPECT_TRUE(Verify({sl.key.Public()}, sl.msg, sl.sig + "\r\n\n"));
  // A signature text missing its final newline is also accepted.
  EXPECT_TRUE(Verify({sl.key.Public()}, sl.msg, sl.sig.substr(0, sl.sig.size() - 1)));
}

TEST(SHA256Hex, KnownDigest) {
  // The digests of "abc" and of the empty input are fixed values, and the empty case checks that
  // zero bytes are handled.
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace dovrane::signing
