// Inspecting an APK on disk reads it through the file's positional reads;
// the result must be the one the same bytes give in memory.
#include "apk/apk_builder.h"
#include "support/testing.h"

namespace dovrane::apk::testing {
namespace {

using dovrane::testing::TempDir;
using dovrane::testing::WriteFile;

TEST(OpenFile, InspectsFromDiskAsFromMemory) {
  TempDir dir;
  std::string apk = SignApk(ApkZip(BuildBinaryXml(BasicManifest("com.example.disk", 42))), 3);
  WriteFile(dir.path() / "app.apk", apk);
  auto f = OpenFile(dir / "app.apk");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->size, static_cast<int64_t>(apk.size()));
  auto fromDisk = Inspect(*f->reader, f->size);
  auto fromMemory = InspectBytes(apk);
  ASSERT_TRUE(fromDisk) << fromDisk.error().message();
  ASSERT_TRUE(fromMemory) << fromMemory.error().message();
  EXPECT_EQ(fromDisk->Package, "com.example.disk");
  EXPECT_EQ(fromDisk->VersionCode, 42);
  EXPECT_EQ(fromDisk->SigningCertSHA256, fromMemory->SigningCertSHA256);
  EXPECT_EQ(fromDisk->Scheme, fromMemory->Scheme);

  // A file cut short reads as a refusal, never as bytes from elsewhere.
  WriteFile(dir.path() / "cut.apk", apk.substr(0, apk.size() - 100));
  auto cut = OpenFile(dir / "cut.apk");
  ASSERT_TRUE(cut);
  auto refused = Inspect(*cut->reader, static_cast<int64_t>(apk.size()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidAPK)) << refused.error().message();
}

TEST(OpenFile, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing.apk", "open " + dir / "missing.apk" + ": No such file or directory"},
      {dir.path().string(), "open " + dir.path().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto f = OpenFile(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.message);
  }
}

}  // namespace
}  // namespace dovrane::apk::testing
