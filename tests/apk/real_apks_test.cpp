// APKs made by outside tools against what apksigner verify and aapt dump
// badging read from them, through the library and through the binary: the
// project's own fixtures (built by Debian's aapt, signed by its apksigner)
// and, when present, the shared real APKs read by the Android SDK's tools.
#include <nlohmann/json.hpp>

#include "apk/apk.h"
#include "support/testing.h"

namespace dovrane::apk {
namespace {

using dovrane::testing::DataSet;
using dovrane::testing::ReadFile;
using dovrane::testing::RunDovrane;

// Two of the shared proof-of-concept APKs carry a second v2 and a second v3 block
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

class RealAPKs : public ::testing::TestWithParam<DataSet> {};

TEST_P(RealAPKs, LibraryMatchesSdkTools) {
  DOVRANE_REQUIRE_DATA(dir, GetParam(), "apk");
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
  // Every APK of the set was read (a shortened expected.json would pass).
  EXPECT_GE(checked, GetParam() == DataSet::kShared ? 19 : 13);
}

TEST_P(RealAPKs, BinaryMatchesSdkTools) {
  DOVRANE_REQUIRE_DATA(dir, GetParam(), "apk");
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
    // The key order on the wire is checked in InspectOutput.TextAndJson.
    EXPECT_EQ(j.size(), 9u);
    for (const char* k : {"package", "version_code", "version_name", "label", "min_sdk", "target_sdk",
                          "signer_sha256", "scheme"})
      EXPECT_EQ(j[k], want[k]) << k;
    EXPECT_TRUE(j["signer_subject"].is_string());
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, RealAPKs, ::testing::Values(DataSet::kFixtures, DataSet::kShared),
                         [](const auto& info) { return dovrane::testing::DataSetName(info.param); });

// The exact text and JSON forms of `inspect`, on a fixture and on a shared
// APK whose certificate subject has many parts.
TEST(InspectOutput, TextAndJson) {
  struct Case {
    DataSet set;
    std::string file, package, code, name, label, minSdk, targetSdk, sha256, subject, scheme;
  } cases[] = {
      {DataSet::kFixtures, "apk/app_2.apk", "org.dovrane.fixture", "2", "1.0.0", "Fixture App", "27", "0",
       "0ea72167cc5c4d31267e8b181cf2d3a800382804921fae0bcf2ccc34ed01557d",
       "O=Throw-away test key,CN=Dovrane Fixture Signer A", "2"},
      {DataSet::kShared, "apk/v2.only.sig_2.apk", "v2.only.sig", "2", "v2-only", "v2 only Signature", "27", "0",
       "32a23624c201b949f085996ba5ed53d40f703aca4989476949cae891022e0ed6",
       "CN=Hans-Christoph Steiner,OU=Unknown,O=Guardian Project,L=Brooklyn,ST=NY,C=US", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto apk = dovrane::testing::DataFile(c.set, c.file);
    if (!apk) {
      ASSERT_EQ(c.set, DataSet::kShared) << "fixture missing";
      continue;  // the shared test data is not present
    }
    auto text = RunDovrane({"inspect", apk->string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "package: " + c.package + "\nversion code: " + c.code + "\nversion name: " + c.name +
                            "\nlabel: " + c.label + "\nmin sdk: " + c.minSdk + "\ntarget sdk: " + c.targetSdk +
                            "\nsigner sha256: " + c.sha256 + "\nsigner subject: " + c.subject +
                            "\nscheme: " + c.scheme + "\n");
    auto json = RunDovrane({"inspect", "--json", apk->string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"package\":\"" + c.package + "\",\"version_code\":" + c.code +
                            ",\"version_name\":\"" + c.name + "\",\"label\":\"" + c.label +
                            "\",\"min_sdk\":" + c.minSdk + ",\"target_sdk\":" + c.targetSdk +
                            ",\"signer_sha256\":\"" + c.sha256 + "\",\"signer_subject\":\"" + c.subject +
                            "\",\"scheme\":" + c.scheme + "}\n");
  }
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
