// Real APKs against what the Android SDK's own tools (apksigner verify, aapt
// dump badging) read from them: through the library and through the binary.
#include <nlohmann/json.hpp>

#include "apk/apk.h"
#include "support/testing.h"

namespace dovrane::apk {
namespace {

using dovrane::testing::ReadFile;
using dovrane::testing::RunDovrane;

// Two of the proof-of-concept APKs carry a second v2 and a second v3 block
// with another signer after the first ones. Android verifies the first block
// it finds; a reader that takes the last one reports a different signer. The
// service refuses the ambiguity instead of picking one, so for these two the
// SDK tools' reading is not what inspection yields.
const std::map<std::string, std::string> kRefusedHere = {
    {"issue-1128-poc2.apk", "invalid apk: the APK signing block holds a signature scheme twice"},
    {"issue-1128-min-sdk-30-poc.apk", "invalid apk: the APK signing block holds a signature scheme twice"},
};

nlohmann::json expected(const std::filesystem::path& dir) {
  return nlohmann::json::parse(ReadFile(dir / "expected.json"))["apks"];
}

void checkInfo(const nlohmann::json& want, const Info& got) {
  EXPECT_EQ(got.Package, want["package"].get<std::string>());
  EXPECT_EQ(got.VersionCode, want["version_code"].get<int64_t>());
  EXPECT_EQ(got.VersionName, want["version_name"].get<std::string>());
  EXPECT_EQ(got.Label, want["label"].get<std::string>());
  EXPECT_EQ(got.MinSDK, want["min_sdk"].get<int>());
  EXPECT_EQ(got.TargetSDK, want["target_sdk"].get<int>());
  EXPECT_EQ(got.SigningCertSHA256, want["signer_sha256"].get<std::string>());
  EXPECT_EQ(got.Scheme, want["scheme"].get<int>());
  EXPECT_FALSE(got.SigningCertSubject.empty());
}

TEST(RealAPKs, LibraryMatchesSdkTools) {
  DOVRANE_REQUIRE_TESTDATA(dir, "apk");
  int checked = 0;
  for (const auto& want : expected(dir)) {
    std::string file = want["file"];
    SCOPED_TRACE(file);
    auto f = OpenFile((dir / file).string());
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->size, want["size"].get<int64_t>());
    auto got = Inspect(*f->reader, f->size);
    if (kRefusedHere.count(file)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kRefusedHere.at(file));
      EXPECT_TRUE(got.error().Is(ErrInvalidAPK));
    } else if (want.contains("refused")) {
      ASSERT_FALSE(got) << "accepted " << got->Package;
      EXPECT_EQ(got.error().message(), want["refused"].get<std::string>());
      EXPECT_TRUE(got.error().Is(ErrInvalidAPK));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      checkInfo(want, *got);
    }
    checked++;
  }
  EXPECT_GE(checked, 19);
}

TEST(RealAPKs, BinaryMatchesSdkTools) {
  DOVRANE_REQUIRE_TESTDATA(dir, "apk");
  for (const auto& want : expected(dir)) {
    std::string file = want["file"];
    SCOPED_TRACE(file);
    auto r = RunDovrane({"inspect", "--json", (dir / file).string()});
    if (kRefusedHere.count(file) || want.contains("refused")) {
      std::string msg = kRefusedHere.count(file) ? kRefusedHere.at(file) : want["refused"].get<std::string>();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "error: " + msg + "\n");
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    // The key order on the wire is checked in TextAndJsonOutput.
    EXPECT_EQ(j.size(), 9u);
    for (const char* k : {"package", "version_code", "version_name", "label", "min_sdk", "target_sdk",
                          "signer_sha256", "scheme"})
      EXPECT_EQ(j[k], want[k]) << k;
    EXPECT_TRUE(j["signer_subject"].is_string());
  }
}

TEST(RealAPKs, TextAndJsonOutput) {
  DOVRANE_REQUIRE_TESTDATA(apk, "apk/v2.only.sig_2.apk");
  auto text = RunDovrane({"inspect", apk.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "package: v2.only.sig\n"
            "version code: 2\n"
            "version name: v2-only\n"
            "label: v2 only Signature\n"
            "min sdk: 27\n"
            "target sdk: 0\n"
            "signer sha256: 32a23624c201b949f085996ba5ed53d40f703aca4989476949cae891022e0ed6\n"
            "signer subject: CN=Hans-Christoph Steiner,OU=Unknown,O=Guardian Project,L=Brooklyn,ST=NY,C=US\n"
            "scheme: 2\n");
  auto json = RunDovrane({"inspect", "--json", apk.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"package\":\"v2.only.sig\",\"version_code\":2,\"version_name\":\"v2-only\","
            "\"label\":\"v2 only Signature\",\"min_sdk\":27,\"target_sdk\":0,"
            "\"signer_sha256\":\"32a23624c201b949f085996ba5ed53d40f703aca4989476949cae891022e0ed6\","
            "\"signer_subject\":\"CN=Hans-Christoph Steiner,OU=Unknown,O=Guardian Project,L=Brooklyn,ST=NY,C=US\","
            "\"scheme\":2}\n");
}

TEST(InspectCommand, ArgumentsAndMissingFile) {
  auto none = RunDovrane({"inspect"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error: "), std::string::npos);
  auto missing = RunDovrane({"inspect", "/nonexistent/x.apk"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: open /nonexistent/x.apk: ", 0), 0u) << missing.err;
  auto help = RunDovrane({"--help"});
  EXPECT_NE(help.out.find("Show what the service reads from an APK: package, versionCode, signer"), std::string::npos);
}

}  // namespace
}  // namespace dovrane::apk
