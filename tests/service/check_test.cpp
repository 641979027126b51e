// The update check and the channel state it reads:
//   c0: 1.0.0 {app.bin}, 1.2.0 {app.apk android/apk versionCode 2, app.deb linux-amd64/deb},
//       stable on 1.2.0;
//   c1: 1.0.0 {app.bin} without versionCode, stable on 1.0.0.
// The public URL is configured with trailing slashes.
#include "channel_fixture.h"

namespace dovrane::testing {
namespace {

// Expected URLs use this base with no trailing slash, although SetUp configures it with "//".
constexpr const char* kBase = "https://dl.example.org";

class CheckTest : public ChannelFixture {
 protected:
  void SetUp() override {
    // Set before the fixture's SetUp, so the service is built with this URL.
    cfg_.server.public_url = std::string(kBase) + "//";
    ChannelFixture::SetUp();
    MakeApp("c0", "binary");
    PublishOne("c0", "1.0.0");
    // 1.2.0 takes version code 2 from its APK; the deb file of the same version shares that code
    // in the expected answers.
    auto v = svc_->Versions().Publish(Publisher("c0"), "c0",
                           Signed("1.2.0", {APK("app_2.apk", "app.apk"),
                                            File("app.deb", "linux-amd64", "deb", "deb bytes")}));
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->VersionCode, 2);
    // Two moves leave stable on 1.2.0 at serial 2.
    Move("c0", "1.0.0");
    Move("c0", "1.2.0");
    MakeApp("c1", "binary");
    PublishOne("c1", "1.0.0");
    Move("c1", "1.0.0");
  }
  // On failure the test is marked failed and a default App is returned, so the calling test can
  // still go on.
  models::App AppOf(const std::string& slug) {
    auto app = svc_->Apps().Get(Admin(), slug);
    EXPECT_TRUE(app) << app.error().message();
    return app ? *app : models::App{};
  }
};

TEST_F(CheckTest, Cases) {
  struct Case {
    std::string name;
    std::string app, channel, current;
    int64_t code;
    std::string platform, format;
    std::string want;  // "<version> <code> <url>", "none", or the error
  };
  // The two possible offers of 1.2.0; which file is offered depends on platform and format.
  const std::string apk = fmt::format("1.2.0 2 {}/c0/1.2.0/app.apk", kBase);
  const std::string deb = fmt::format("1.2.0 2 {}/c0/1.2.0/app.deb", kBase);
  // When a code is given, it is compared with the version's code and the current text is ignored
  // ("9.9.9" still gets an offer). Otherwise versions are compared as numbers, so 1.10.0 counts as
  // newer than 1.2.0. With neither, the channel's version is offered.
  const Case cases[] = {
      {"older code", "c0", "stable", "", 1, "android", "", apk},
      {"same code", "c0", "stable", "", 2, "android", "", "none"},
      {"newer code", "c0", "stable", "", 3, "android", "", "none"},
      {"code decides over version text", "c0", "stable", "9.9.9", 1, "", "apk", apk},
      {"no versionCode is never offered by code", "c1", "stable", "", 5, "", "", "none"},
      {"older version", "c0", "stable", "1.1.9", 0, "linux-amd64", "", deb},
      {"older by number, not text", "c0", "stable", "1.10.0", 0, "", "deb", "none"},
      {"same version", "c0", "stable", "1.2.0", 0, "", "deb", "none"},
      {"current not X.Y.Z", "c0", "stable", "1.2", 0, "", "deb",
       R"(invalid: current: version "1.2" is not X.Y.Z)"},
      {"neither code nor version", "c0", "stable", "", 0, "", "deb", deb},
      {"neither, on a one-file version", "c1", "stable", "", 0, "", "",
       fmt::format("1.0.0 0 {}/c1/1.0.0/app.bin", kBase)},
      {"several files match", "c0", "stable", "", 0, "", "",
       "invalid: several files match; name platform and format"},
      {"no file matches", "c0", "stable", "", 0, "android", "deb", "not found"},
      {"never-moved channel", "c0", "beta", "", 0, "", "", "none"},
      {"bad channel name", "c0", "Beta", "", 0, "", "", R"(invalid: channel "Beta")"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Channels().Check(AppOf(c.app), c.channel, c.current, c.code, c.platform, c.format);
    // An error gives its message, an empty answer gives "none", and an offer gives "version code
    // URL".
    std::string got = !r ? r.error().message()
                      : !*r ? "none"
                            : fmt::format("{} {} {}", (*r)->Version, (*r)->VersionCode, (*r)->URL);
    EXPECT_EQ(got, c.want) << c.name;
    if (!r || !*r) continue;
    const service::CheckResult& res = **r;
    // The file name is the last URL segment; looking it up checks that hash and size come from the
    // stored file.
    std::string name = res.URL.substr(res.URL.rfind('/') + 1);
    auto f = svc_->Versions().File(c.app, res.Version, name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(res.SHA256, f->file.SHA256) << c.name;
    EXPECT_EQ(res.Size, f->file.Size) << c.name;
    // Check answers with the public URL of the channel's manifest, not the object key of its
    // serial.
    EXPECT_EQ(res.Manifest, fmt::format("{}/{}/channels/stable.json", kBase, c.app)) << c.name;
  }
}

TEST_F(CheckTest, Current) {
  auto cur = svc_->Channels().Current(AppOf("c0"), "stable");
  ASSERT_TRUE(cur) << cur.error().message();
  EXPECT_EQ(cur->App.Slug, "c0");
  // Two promotions in SetUp give serial 2, and Manifest is that serial's object key, unlike the
  // URL that Check returns.
  EXPECT_EQ(cur->Channel.Serial, 2);
  EXPECT_EQ(cur->Version.Version, "1.2.0");
  ASSERT_EQ(cur->Version.Files.size(), 2u);
  EXPECT_EQ(cur->Version.Files[0].Name, "app.apk");
  EXPECT_EQ(cur->Manifest, "c0/channels/stable/2.json");
  EXPECT_EQ(cur->Channel.ManifestKey, cur->Manifest);

  // A channel that never moved is "not found" here, while Check answers "none" for it.
  auto never = svc_->Channels().Current(AppOf("c0"), "beta");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "not found");
  auto bad = svc_->Channels().Current(AppOf("c0"), "-x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(invalid: channel "-x")");
}

TEST_F(CheckTest, URLs) {
  // The configured "//" does not double the slash in built URLs.
  EXPECT_EQ(svc_->Channels().FileURL("c0", "1.2.0", "SHA256SUMS"),
            fmt::format("{}/c0/1.2.0/SHA256SUMS", kBase));
  EXPECT_EQ(svc_->Channels().ManifestURL("c0", "beta"), fmt::format("{}/c0/channels/beta.json", kBase));
}

}  // namespace
}  // namespace dovrane::testing
