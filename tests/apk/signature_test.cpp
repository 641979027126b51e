// APK Signature Scheme v2/v3 verification on APKs built and signed here,
// one fault at a time.
#include <functional>

#include "apk/apk_builder.h"
#include "apk/signature.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "util/quote.h"

namespace dovrane::apk::testing {
namespace {

const char* kV1Only = "invalid apk: not signed with APK Signature Scheme v2 or v3 (a v1-only signature is not enough)";
const char* kMalformed = "invalid apk: the APK signature is malformed";
const char* kBlockMalformed = "invalid apk: the APK signing block is malformed";
const char* kChanged = "invalid apk: the APK's content does not match its signature (changed after signing)";
const char* kNotVerified = "invalid apk: the APK signature does not verify";
const char* kTwice = "invalid apk: the APK signing block holds a signature scheme twice";

std::string baseZip() { return ApkZip(BuildBinaryXml(BasicManifest())); }

std::string schemeBlock(const SignerInput& s, int scheme) { return EncodeScheme({EncodeSigner(s, scheme)}); }

TEST(Signature, SchemesAlgorithmsAndKeys) {
  struct Case {
    int scheme;
    std::vector<uint32_t> algs;
    KeyType key;
  } cases[] = {
      {3, {0x0103}, KeyType::kRSA}, {2, {0x0103}, KeyType::kRSA}, {3, {0x0101}, KeyType::kRSA},
      {3, {0x0104}, KeyType::kRSA}, {2, {0x0102}, KeyType::kRSA}, {3, {0x0201}, KeyType::kEC},
      {2, {0x0202}, KeyType::kEC},  {3, {0x0103, 0x0104, 0x0101, 0x0102}, KeyType::kRSA},
  };
  std::string zip = baseZip();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scheme " << c.scheme << " alg " << c.algs.back());
    const TestKey& key = Key(c.key);
    auto info = InspectBytes(SignApk(zip, c.scheme, c.algs, &key));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Scheme, c.scheme);
    EXPECT_EQ(info->SigningCertSHA256, HexEncode(digestBytes(DigestAlg::kSHA256, key.cert)));
    EXPECT_EQ(info->SigningCertSubject, "O=Example,CN=Test Signer");
    EXPECT_EQ(info->Package, "com.example.app");
  }
}

TEST(Signature, V3IsPreferredAndV2BesideItIsNotExamined) {
  std::string zip = baseZip();
  const TestKey& key = Key(KeyType::kRSA);
  std::string v3 = schemeBlock(MakeSigner(zip, key, 3, {0x0103}), 3);
  std::string v2 = schemeBlock(MakeSigner(zip, key, 2, {0x0103}), 2);
  auto both = InspectBytes(WithSigningBlock(zip, {{kV2, v2}, {kV3, v3}}));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->Scheme, 3);
  EXPECT_EQ(Refusal(WithSigningBlock(zip, {{kV2, "garbage"}, {kV3, v3}})), "accepted");
  EXPECT_EQ(Refusal(WithSigningBlock(zip, {{kV2, v2}, {kV3, "garbage"}})), kMalformed);
  auto v2only = InspectBytes(WithSigningBlock(zip, {{0x42726577, std::string(100, '\0')}, {kV2, v2}}));
  ASSERT_TRUE(v2only) << v2only.error().message();
  EXPECT_EQ(v2only->Scheme, 2);
}

// The signature with the highest rank is the one verified, and its digest
// algorithm is the one the content digest uses.
TEST(Signature, StrongestSignatureDecides) {
  std::string zip = baseZip();
  const TestKey& key = Key(KeyType::kRSA);
  auto mutate = [&](std::vector<uint32_t> algs, const std::function<void(SignerInput&)>& fn, bool resign) {
    SignerInput s = MakeSigner(zip, key, 3, algs);
    if (resign) {
      fn(s);
      Resign(s, key, 3);
    } else {
      Resign(s, key, 3);
      fn(s);
    }
    return Refusal(WithSigningBlock(zip, {{kV3, schemeBlock(s, 3)}}));
  };
  // 0x0103 and 0x0102: only the PSS/SHA-512 signature and digest count.
  EXPECT_EQ(mutate({0x0103, 0x0102}, [](SignerInput& s) { s.signatures[0].second = "bad"; }, false), "accepted");
  EXPECT_EQ(mutate({0x0103, 0x0102}, [](SignerInput& s) { s.digests[0].second = "bad"; }, true), "accepted");
  EXPECT_EQ(mutate({0x0103, 0x0102}, [](SignerInput& s) { s.signatures[1].second[5] ^= 1; }, false), kNotVerified);
  EXPECT_EQ(mutate({0x0103, 0x0102}, [&](SignerInput& s) { s.digests[1].second = ContentDigest(zip, false) + ContentDigest(zip, false); }, true),
            kChanged);
  // Equal rank: the earlier signature stays; for digests the last record wins.
  EXPECT_EQ(mutate({0x0103, 0x0103}, [](SignerInput& s) { s.signatures[1].second = "bad"; }, false), "accepted");
  EXPECT_EQ(mutate({0x0103, 0x0103}, [](SignerInput& s) { s.signatures[0].second = "bad"; }, false), kNotVerified);
  EXPECT_EQ(mutate({0x0103, 0x0103}, [](SignerInput& s) { s.digests[0].second = "bad"; }, true), "accepted");
  EXPECT_EQ(mutate({0x0103, 0x0103}, [](SignerInput& s) { s.digests[1].second = "bad"; }, true), kChanged);
  // Unknown and DSA algorithms are never verified.
  EXPECT_EQ(mutate({0x0103, 0x0301}, [](SignerInput& s) { s.signatures[1].second = "dsa"; }, false), "accepted");
}

TEST(Signature, SignerRecordFaults) {
  std::string zip = baseZip();
  const TestKey& rsa = Key(KeyType::kRSA);
  const TestKey& other = Key(KeyType::kRSA, "CN=Someone Else");
  const TestKey& ec = Key(KeyType::kEC);
  struct Case {
    const char* name;
    std::function<void(SignerInput&)> edit;  // applied before re-signing
    std::function<void(SignerInput&)> after; // applied after
    std::string want;
  } cases[] = {
      {"digest order differs", [](SignerInput& s) { std::swap(s.digests[0], s.digests[1]); }, nullptr, kMalformed},
      {"digest missing", [](SignerInput& s) { s.digests.pop_back(); }, nullptr, kMalformed},
      {"extra digest", [](SignerInput& s) { s.digests.emplace_back(0x0201, "x"); }, nullptr, kMalformed},
      {"only unknown algorithms",
       [](SignerInput& s) {
         s.digests = {{0x0301, "d"}, {0x0421, "v"}};
         s.signatures = {{0x0301, "s"}, {0x0421, "s"}};
       },
       nullptr, "invalid apk: the APK is signed with an algorithm the service does not check (DSA or unknown)"},
      {"no signatures", [](SignerInput& s) { s.digests.clear(); }, [](SignerInput& s) { s.signatures.clear(); },
       "invalid apk: the APK is signed with an algorithm the service does not check (DSA or unknown)"},
      {"signature of other data", nullptr, [](SignerInput& s) { s.minSdk = 1; }, kNotVerified},
      {"EC signature labelled RSA", nullptr,
       [&](SignerInput& s) {
         s.publicKey = ec.spki;
         s.certs = {ec.cert};
         for (auto& [alg, sig] : s.signatures) sig = Sign(ec, 0x0201, EncodeSignedData(s, 3));
       },
       kNotVerified},
      {"public key unreadable", nullptr, [](SignerInput& s) { s.publicKey = "not a key"; },
       "invalid apk: the APK signer's public key cannot be read"},
      {"certificate of another key", [&](SignerInput& s) { s.certs = {other.cert}; }, nullptr,
       "invalid apk: the APK signer's certificate does not match its key"},
      {"no certificate", [](SignerInput& s) { s.certs.clear(); }, nullptr, "invalid apk: the APK signature has no certificate"},
      {"certificate unreadable", [](SignerInput& s) { s.certs = {"\x30\x03\x02\x01"}; }, nullptr,
       "invalid apk: the APK signer's certificate cannot be read ("},
      {"second certificate ignored", [&](SignerInput& s) { s.certs.push_back("junk"); }, nullptr, "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignerInput s = MakeSigner(zip, rsa, 3, {0x0103, 0x0104});
    if (c.edit) c.edit(s);
    Resign(s, rsa, 3);
    if (c.after) c.after(s);
    std::string got = Refusal(WithSigningBlock(zip, {{kV3, schemeBlock(s, 3)}}));
    if (c.want.back() == '(')
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(Signature, SignerSequenceFaults) {
  std::string zip = baseZip();
  const TestKey& key = Key(KeyType::kRSA);
  std::string signer = EncodeSigner(MakeSigner(zip, key, 3, {0x0103}), 3);
  std::string seq = LengthPrefixed(signer);
  struct Case {
    const char* name;
    std::string block;
    std::string want;
  } cases[] = {
      {"two signers", EncodeScheme({signer, signer}), "invalid apk: the APK has more than one signer"},
      {"no signer", EncodeScheme({}), "invalid apk: the APK signature has no signer"},
      {"signer longer than its sequence", LengthPrefixed(seq.substr(0, seq.size() - 1)),
       "invalid apk: the APK signature has no signer"},
      {"short block", "\x01\x00", kMalformed},
      {"sequence longer than the block", U32(static_cast<uint32_t>(seq.size() + 1)) + seq, kMalformed},
      {"trailing bytes after the sequence", LengthPrefixed(seq) + "tail", "accepted"},
      {"truncated signer", LengthPrefixed(LengthPrefixed(signer.substr(0, 40))), kMalformed},
      {"bytes after the public key", LengthPrefixed(LengthPrefixed(signer + "more")), "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(WithSigningBlock(zip, {{kV3, c.block}})), c.want);
  }
  // A v2 signer has no SDK fields: a v3 signer in a v2 block does not parse.
  EXPECT_EQ(Refusal(WithSigningBlock(zip, {{kV2, EncodeScheme({signer})}})), kMalformed);
}

TEST(SigningBlock, PairsAndSchemes) {
  std::string zip = baseZip();
  const TestKey& key = Key(KeyType::kRSA);
  std::string v3 = schemeBlock(MakeSigner(zip, key, 3, {0x0103}), 3);
  std::string v2 = schemeBlock(MakeSigner(zip, key, 2, {0x0103}), 2);
  const std::string rotation =
      "invalid apk: the APK rotates its signing key for Android 13+ (signature scheme v3.1); an app pins one "
      "certificate \u2014 publish a build signed without key rotation";
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> pairs;
    std::string want;
  } cases[] = {
      {"v3.1 beside v3", {{kV3, v3}, {kV31, v3}}, rotation},
      {"v3 twice", {{kV3, v3}, {kV3, v3}}, kTwice},
      {"v2 twice", {{kV2, v2}, {kV3, v3}, {kV2, v2}}, kTwice},
      {"v3.1 twice", {{kV31, v3}, {kV31, v3}}, kTwice},
      {"other ID twice, later wins", {{0x42726577, "x"}, {kV3, v3}, {0x42726577, "y"}}, "accepted"},
      {"no scheme block", {{0x42726577, std::string(64, '\0')}}, kV1Only},
      {"empty block", {}, kV1Only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(WithSigningBlock(zip, c.pairs)), c.want);
  }
}

TEST(SigningBlock, FramingFaults) {
  std::string zip = baseZip();
  std::string good = SigningBlockBytes({{0x42726577, "abcd"}});  // size 8+4+4+24 = 40
  auto sizeAt = [](std::string b, size_t at, uint64_t v) { return b.replace(at, 8, U64(v)); };
  struct Case {
    const char* name;
    std::string block;
    std::string want;
  } cases[] = {
      {"sizes differ", sizeAt(good, 0, 41), kBlockMalformed},
      {"size below 24", sizeAt(sizeAt(good, 0, 23), good.size() - 24, 23), kBlockMalformed},
      {"size over 16 MiB", sizeAt(good, good.size() - 24, (16 << 20) + 1), kBlockMalformed},
      {"size past the start of the file", sizeAt(good, good.size() - 24, 1 << 20), kBlockMalformed},
      {"pair length under 4", good.substr(0, 8) + U64(3) + "abcd" + "\0\0\0\0" + good.substr(24), kBlockMalformed},
      {"pair longer than the block", good.substr(0, 8) + U64(9) + good.substr(16), kBlockMalformed},
      {"leftover bytes", U64(45) + U64(8) + U32(0x42726577) + "abcd" + "xxxxx" + U64(45) + "APK Sig Block 42",
       kBlockMalformed},
      {"no magic", good.substr(0, good.size() - 1) + "3", kV1Only},
      {"plain framing", good, kV1Only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(InsertBeforeDirectory(zip, c.block)), c.want);
  }
}

TEST(SigningBlock, EndRecordAndDirectoryPlacement) {
  auto manifest = BuildBinaryXml(BasicManifest());
  std::vector<ZipFile> files = {{"AndroidManifest.xml", manifest}, {"classes.dex", "dex", false}};
  struct Case {
    const char* name;
    ZipOptions opt;
    std::string want;
  } cases[] = {
      {"comment of its declared length", {"a comment", std::nullopt, ""}, "accepted"},
      {"comment longer than declared", {"a comment", 5, ""}, "invalid apk: not an APK (no end of central directory)"},
      {"bytes between directory and end", {"", std::nullopt, "junk"},
       "invalid apk: the zip's central directory is not where its end says (zip64 or extra data)"},
      {"zip64 locator before the end",
       {"", std::nullopt, U32(0x07064b50) + U32(0) + U64(0) + U32(1)},
       "invalid apk: the zip's central directory is not where its end says (zip64 or extra data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = BuildZip(files, c.opt);
    EXPECT_EQ(Refusal(SignApk(zip)), c.want);
  }
}

TEST(SigningBlock, ShortFilesAndLowDirectories) {
  auto refusal = [](const std::string& bytes, int64_t size) {
    MemoryRandomAccess r(bytes);
    auto sb = signingBlock(r, size);
    return sb ? std::string("found") : sb.error().message();
  };
  std::string empty = U32(0x06054b50) + std::string(18, '\0');  // a zip with nothing in it
  EXPECT_EQ(refusal(empty.substr(0, 21), 21), "invalid apk: not an APK (too short)");
  EXPECT_EQ(refusal(empty, 22), kV1Only);
  EXPECT_EQ(refusal(empty, 40), "invalid apk: the file cannot be read");
  EXPECT_EQ(refusal(std::string(22, 'x'), 22), "invalid apk: not an APK (no end of central directory)");
  // A directory at 31 has no room for a block's footer; at 32 it has.
  std::string magic = U64(24) + "APK Sig Block 42";
  std::string at31 = std::string(7, 'p') + magic + U32(0x06054b50) + std::string(8, '\0') + U32(0) + U32(31) + std::string(2, '\0');
  EXPECT_EQ(refusal(at31, static_cast<int64_t>(at31.size())), kV1Only);
  std::string at32 = U64(24) + magic + U32(0x06054b50) + std::string(8, '\0') + U32(0) + U32(32) + std::string(2, '\0');
  EXPECT_EQ(refusal(at32, static_cast<int64_t>(at32.size())), "found");
  EXPECT_EQ(Refusal(empty.substr(0, 21)), "invalid apk: not an APK (not a zip archive)");
}

TEST(Signature, ChangedAfterSigning) {
  std::string zip = ApkZip(BuildBinaryXml(BasicManifest()), std::nullopt,
                           {ZipFile{"assets/data.bin", std::string(5000, 'a'), false}});
  std::string apk = SignApk(zip, 3, {0x0103});
  ASSERT_EQ(Refusal(apk), "accepted");
  size_t eocd = apk.rfind(std::string("PK\x05\x06", 4));
  size_t cd = apk.find(std::string("PK\x01\x02", 4));
  size_t asset = apk.find(std::string(5000, 'a'));
  size_t block = apk.find("APK Sig Block 42");
  struct Case {
    const char* name;
    size_t at;
    std::string want;
  } cases[] = {
      {"stored entry byte", asset + 100, kChanged},
      {"central directory time field", cd + 12, kChanged},
      {"end record disk number", eocd + 4, kChanged},
      {"signing block magic", block + 3, kV1Only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = apk;
    bad[c.at] ^= 0x01;
    EXPECT_EQ(Refusal(bad), c.want);
  }
  // Bytes of the signing block outside the scheme blocks are not signed.
  std::string padded = WithSigningBlock(zip, {{kV3, schemeBlock(MakeSigner(zip, Key(KeyType::kRSA), 3, {0x0103}), 3)},
                                              {0x42726577, std::string(32, '\0')}});
  padded[padded.find("APK Sig Block 42") - 20] = 'x';
  EXPECT_EQ(Refusal(padded), "accepted");
}

TEST(Signature, CertificateFields) {
  std::string longSubject = "CN=" + std::string(64, 'c') + ",O=" + std::string(64, 'o') + ",OU=" +
                            std::string(64, 'u') + ",L=" + std::string(64, 'l') + ",ST=" + std::string(64, 's');
  const TestKey& key = Key(KeyType::kEC, longSubject);
  auto info = InspectBytes(SignApk(baseZip(), 3, {0x0201}, &key));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(RuneCount(info->SigningCertSubject), 255u);
  EXPECT_EQ(info->SigningCertSubject.substr(0, 6), "ST=sss");
  EXPECT_EQ(info->SigningCertSHA256, certDigest(key.cert));
  EXPECT_EQ(info->SigningCertSHA256.size(), 64u);
  EXPECT_EQ(info->SigningCertSHA256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The parallel content digest against an independent sequential one, with
// sections on and around chunk boundaries.
TEST(ContentDigest, MatchesSequentialDigest) {
  std::string manifest = BuildBinaryXml(BasicManifest());
  for (size_t assetSize : {size_t{0}, (size_t{1} << 20) - 400, (size_t{1} << 20) + 1, size_t{5} << 20}) {
    SCOPED_TRACE(assetSize);
    std::string asset(assetSize, '\0');
    for (size_t i = 0; i < asset.size(); i++) asset[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string zip = ApkZip(manifest, std::nullopt, {ZipFile{"assets/big", asset, false}});
    for (bool sha512 : {false, true}) {
      std::string apk = SignApk(zip, 2, {sha512 ? 0x0104u : 0x0103u});
      MemoryRandomAccess r(apk);
      auto sb = signingBlock(r, static_cast<int64_t>(apk.size()));
      ASSERT_TRUE(sb) << sb.error().message();
      auto d = contentDigest(r, sb->layout, sha512 ? DigestAlg::kSHA512 : DigestAlg::kSHA256);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(HexEncode(*d), HexEncode(ContentDigest(zip, sha512)));
      EXPECT_EQ(Refusal(apk), "accepted");
    }
  }
}

// Counts reads and returns nothing: the chunk limit must be checked before
// any byte is hashed.
class EmptyReader : public RandomAccess {
 public:
  Result<size_t> ReadAt(int64_t, char*, size_t) const override {
    reads++;
    return size_t{0};
  }
  mutable std::atomic<int> reads{0};
};

TEST(ContentDigest, ChunkLimit) {
  ZipLayout z;
  z.eocd = U32(0x06054b50) + std::string(18, '\0');
  z.cdSize = 1;
  struct Case {
    int64_t chunksBeforeBlock;
    std::string want;
    bool read;
  } cases[] = {
      {2097152 - 2, "invalid apk: the file cannot be read", true},  // 2097152 chunks in all
      {2097152 - 1, "invalid apk: the APK is too large", false},
  };
  for (const Case& c : cases) {
    EmptyReader r;
    z.blockStart = c.chunksBeforeBlock * kChunkSize;
    z.cdOffset = z.blockStart + 100;
    z.eocdOffset = z.cdOffset + 1;
    auto d = contentDigest(r, z, DigestAlg::kSHA256);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_EQ(r.reads > 0, c.read);
  }
}

}  // namespace
}  // namespace dovrane::apk::testing
