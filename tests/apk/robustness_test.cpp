// Hostile bytes: every truncation and many corruptions of real and built
// APKs end as an ErrInvalidAPK refusal (or a clean acceptance), never as a
// crash; the sanitizers of the test build watch the decoders while they run.
#include <random>

#include "apk/apk_builder.h"
#include "apk/arsc.h"
#include "apk/binxml.h"
#include "apk/manifest.h"
#include "support/testing.h"

namespace dovrane::apk::testing {
namespace {

void expectRefusedOrAccepted(const std::string& bytes) {
  auto r = InspectBytes(bytes);
  if (!r) {
    EXPECT_TRUE(r.error().Is(ErrInvalidAPK)) << r.error().message();
  }
}

std::string builtApk() {
  XElem m = BasicManifest();
  ChildOf(m, "application").attrs = {ARef("label", kIdLabel, 0x7f010000)};
  std::string arsc = BuildArsc({{1, "string", {{"fr", {StrValue("Bonjour")}}, {"", {StrValue("Hello")}}}}});
  return SignApk(ApkZip(BuildBinaryXml(m), arsc), 3, {0x0103, 0x0104});
}

TEST(Robustness, Truncations) {
  std::string apk = builtApk();
  ASSERT_EQ(Refusal(apk), "accepted");
  for (size_t n = 0; n < apk.size(); n += 7) {
    auto r = InspectBytes(apk.substr(0, n));
    ASSERT_FALSE(r) << "accepted a truncation to " << n;
    EXPECT_TRUE(r.error().Is(ErrInvalidAPK));
  }
}

TEST(Robustness, ByteFlipsInBuiltApk) {
  std::string apk = builtApk();
  std::mt19937 rng(1234);
  for (int i = 0; i < 400; i++) {
    std::string bad = apk;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; k++) bad[rng() % bad.size()] = static_cast<char>(rng());
    expectRefusedOrAccepted(bad);
  }
}

// The decoders straight on corrupted manifests and tables (no signature in
// the way), the way the fuzz targets drive them.
TEST(Robustness, DecodersOnCorruptedInput) {
  XElem m = BasicManifest();
  ChildOf(m, "application").attrs = {ARef("label", kIdLabel, 0x7f010000), ABool("testOnly", kIdTestOnly, false)};
  std::string xml = BuildBinaryXml(m);
  std::string arsc = BuildArsc({{1, "string", {{"", {StrValue("Hello"), StrValue("World")}}}}});
  std::mt19937 rng(99);
  int decoded = 0;
  for (int i = 0; i < 3000; i++) {
    std::string x = xml, t = arsc;
    std::string& target = (i % 2) ? x : t;
    for (int k = 0; k < 3; k++) target[rng() % target.size()] = static_cast<char>(rng());
    auto table = ResourceTable::Parse(t);
    auto doc = ParseBinaryXml(x);
    if (!doc) continue;
    try {
      auto man = decodeManifest(*doc, table ? &*table : nullptr);
      if (!man) continue;
      (void)text(man->Label, 128);
      (void)man->VersionCode.Int32();
      (void)man->TestOnly.Bool();
      decoded++;
    } catch (const DecodeFault&) {
    }
  }
  EXPECT_GT(decoded, 0);
}

// A byte changed anywhere in an APK made by outside tools (Debian's
// apksigner for the fixture, v3 only; the Android SDK for the shared one).
class CorruptedRealApk : public ::testing::TestWithParam<dovrane::testing::DataSet> {};

TEST_P(CorruptedRealApk, EveryChangeOutsideTheSigningBlockIsRefused) {
  bool fixture = GetParam() == dovrane::testing::DataSet::kFixtures;
  DOVRANE_REQUIRE_DATA(apk, GetParam(), fixture ? "apk/other_3.apk" : "apk/org.sajeg.fallingblocks_3.apk");
  std::string bytes = dovrane::testing::ReadFile(apk);
  ASSERT_EQ(Refusal(bytes), "accepted");
  // The signing block: its size (not counting the first 8 bytes) sits 24
  // bytes before the central directory.
  size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  uint32_t cdOffset;
  std::memcpy(&cdOffset, bytes.data() + eocd + 16, 4);
  uint64_t blockSize;
  std::memcpy(&blockSize, bytes.data() + cdOffset - 24, 8);
  size_t blockStart = cdOffset - blockSize - 8;
  std::mt19937 rng(7);
  int outside = 0;
  for (int i = 0; i < 150; i++) {
    std::string bad = bytes;
    size_t at = rng() % bad.size();
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    auto r = InspectBytes(bad);
    // Every byte outside the signing block is signed: a change is refused.
    if (at < blockStart || at >= cdOffset) {
      EXPECT_FALSE(r) << "byte " << at << " changed and still accepted";
      outside++;
    }
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrInvalidAPK)) << r.error().message();
    }
  }
  EXPECT_GT(outside, 10);  // the draw did reach the signed bytes
}

INSTANTIATE_TEST_SUITE_P(Sets, CorruptedRealApk,
                         ::testing::Values(dovrane::testing::DataSet::kFixtures, dovrane::testing::DataSet::kShared),
                         [](const auto& info) { return dovrane::testing::DataSetName(info.param); });

// Names and values that point at one huge string, many times over: each
// comparison and each text form must not cost the string's length, or a
// 4 MiB manifest takes hours.
TEST(Robustness, HugeStringReferencedManyTimes) {
  std::string big(500000, 'x');
  std::vector<std::string> strings = {"versionCode", "minSdkVersion", "manifest", "package", "a.b", big, "uses-sdk", "other"};
  auto attr = [](uint32_t ns, uint32_t name, uint8_t type, uint32_t data) {
    return U32(ns) + U32(name) + U32(type == 0x03 ? data : 0xFFFFFFFF) + std::string("\x08\x00\x00", 3) +
           static_cast<char>(type) + U32(data);
  };
  auto element = [&](uint32_t name, const std::string& attrs, size_t count) {
    std::string ext = U32(0xFFFFFFFF) + U32(name) + std::string("\x14\x00\x14\x00", 4) +
                      std::string(1, static_cast<char>(count & 0xFF)) + std::string(1, static_cast<char>(count >> 8)) +
                      std::string(6, '\0');
    return ResChunk(0x0102, U32(1) + U32(0xFFFFFFFF), ext + attrs);
  };
  auto end = [](uint32_t name) { return ResChunk(0x0103, U32(1) + U32(0xFFFFFFFF), U32(0xFFFFFFFF) + U32(name)); };
  std::string rootAttrs = attr(0xFFFFFFFF, 0, 0x10, 3) + attr(0xFFFFFFFF, 3, 0x03, 4);
  for (int i = 0; i < 40000; i++) rootAttrs += attr(5, 7, 0x10, 1);
  std::string body = StringPoolChunk(strings, true) + ResChunk(0x0180, "", U32(0x0101021b) + U32(0x0101020c)) +
                     element(2, rootAttrs, 40002);
  for (int i = 0; i < 25000; i++) body += element(6, attr(0xFFFFFFFF, 1, 0x03, 5), 1) + end(6);
  body += end(2);
  std::string xml = ResChunk(0x0003, "", body);
  ASSERT_LE(xml.size(), kManifestLimit);
  auto info = InspectBytes(SignApk(ApkZip(xml)));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Package, "a.b");
  EXPECT_EQ(info->VersionCode, 3);
  EXPECT_EQ(info->MinSDK, 1);
}

}  // namespace
}  // namespace dovrane::apk::testing
