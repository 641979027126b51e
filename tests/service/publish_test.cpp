// Publishing versions: the checks of a publication, what it stores and
// records, signer pins, left-over signature objects, and two writers of
// the same version.

#include "publish_fixture.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using service::PublishInput;
using service::Upload;

// Signers of the test APKs (tests/data/apk/keys): A signs the fixture app's
// APKs, B the other app's; C is the key A rotates to, here only a pin.
constexpr const char* kSignerA = "0ea72167cc5c4d31267e8b181cf2d3a800382804921fae0bcf2ccc34ed01557d";
// Expected in the case below where a second APK of another signer meets the pin taken from the
// first APK of the same publication.
constexpr const char* kSignerB = "8a5b88adcf0d1ce0b0c1d9c83661b96c15c66749ccbdbcd5457d73e8a26b91a5";
// Used both as a preset pin that app_2.apk does not match and as the pin expected after publishing
// rotated.apk, whose newest signer it is.
constexpr const char* kSignerC = "6a6afd61bb47b0ab9c5e2c5fcb55740f93e06acf13d12ff8403f6aa76b1fea39";

// Adds two helpers to the fixture; every test below starts from the fixture's service, store,
// clock now_ and signing key appKey_.
class PublishTest : public PublishFixture {
 protected:
  // Builds n uploads that differ in name, platform and content, so none trips the duplicate name
  // or platform-and-format check. For example, Many(2) gives f0.bin on os0-amd64 and f1.bin on
  // os1-amd64, both of format bin.
  std::vector<Upload> Many(int n) {
    std::vector<Upload> out;
    for (int i = 0; i < n; ++i)
      out.push_back(File(fmt::format("f{}.bin", i), fmt::format("os{}-amd64", i), "bin",
                         fmt::format("content {}", i)));
    return out;
  }
  // Counts the app's versions through List. If the listing fails, it records a non-fatal failure
  // and returns -1, so a count comparison fails instead of aborting the test.
  int64_t VersionsOf(const std::string& slug) {
    auto v = svc_->Versions().List(slug, true);
    EXPECT_TRUE(v) << v.error().message();
    return v ? static_cast<int64_t>(v->size()) : -1;
  }
};

// Each case publishes to an app of its own, after the versions in `before`.
TEST_F(PublishTest, PublicationCases) {
  // A version published by Admin before the case runs. Yanking it afterwards shows that yanked
  // versions still count for version order and versionCode.
  struct Before {
    std::string version;
    std::string apk;  // a test APK, else a small binary file
    bool yank = false;
  };
  // One publication attempt. signer and package are preset on the app by MakeApp. wantPin is the
  // app's APKSigner expected afterwards, whether the attempt succeeds or fails.
  struct Case {
    std::string what;
    std::string kind = "binary";
    std::vector<Before> before;
    std::function<PublishInput(const std::string& app)> input;
    std::string want;  // "" for success
    std::string signer = "", package = "";
    service::Actor actor = Publisher("");  // covers the case's app when empty
    std::string wantPin = "";
  };
  // Defers Signed until the loop calls the generator, so the signing happens against the fixture
  // state at that moment. It captures version and files by value because the returned generator
  // outlives this call.
  auto signedFiles = [this](std::string version, std::vector<Upload> files) {
    return [this, version, files](const std::string&) { return Signed(version, files); };
  };
  // Exactly kMaxFile bytes must pass, and tooBig, one byte more, must fail with its size in the
  // message.
  std::string big(kMaxFile, 'x');
  std::string tooBig(kMaxFile + 1, 'x');
  // The stranger's key id must appear in the rejection text, which shows the check names the key
  // it could not find among the trusted ones.
  std::string strangerID = strangerKey_.Public().IdText();

  // Case i publishes to its own app "c{i}". Each failure is compared as the full error text, and
  // each case also checks the pin.
  std::vector<Case> cases = {
      {.what = "32 files", .input = signedFiles("1.0.0", Many(32))},
      {.what = "33 files", .input = signedFiles("1.0.0", Many(33)),
       .want = "invalid: a version has 1 to 32 files"},
      {.what = "no files", .input = signedFiles("1.0.0", {}),
       .want = "invalid: a version has 1 to 32 files"},
      {.what = "version text", .input = signedFiles("1.2", Many(1)),
       .want = R"(invalid: version "1.2" is not X.Y.Z)"},
      {.what = "version with leading zero", .input = signedFiles("1.02.0", Many(1)),
       .want = R"(invalid: version "1.02.0" is not X.Y.Z)"},
      {.what = "size exactly the limit",
       .input = signedFiles("1.0.0", {File("big.bin", "linux-amd64", "bin", big)})},
      {.what = "one byte over the limit",
       .input = signedFiles("1.0.0", {File("big.bin", "linux-amd64", "bin", tooBig)}),
       .want = fmt::format("invalid: file big.bin: size {}", kMaxFile + 1)},
      {.what = "empty file", .input = signedFiles("1.0.0", {File("e.bin", "any", "bin", "")}),
       .want = "invalid: file e.bin: size 0"},
      {.what = "name with a slash",
       .input = signedFiles("1.0.0", {File("a/b.bin", "any", "bin", "x")}),
       .want = R"(invalid: file name "a/b.bin")"},
      {.what = "name with a blank",
       .input = signedFiles("1.0.0", {File("a b.bin", "any", "bin", "x")}),
       .want = R"(invalid: file name "a b.bin")"},
      {.what = "name of the checksum list",
       .input = signedFiles("1.0.0", {File("SHA256SUMS.txt", "any", "bin", "x")}),
       .want = R"(invalid: file name "SHA256SUMS.txt" is the version's checksum list)"},
      {.what = "platform in capitals",
       .input = signedFiles("1.0.0", {File("x.bin", "Linux-amd64", "bin", "x")}),
       .want = R"(invalid: file x.bin: platform "Linux-amd64")"},
      {.what = "platform without architecture",
       .input = signedFiles("1.0.0", {File("x.bin", "linux", "bin", "x")}),
       .want = R"(invalid: file x.bin: platform "linux")"},
      {.what = "platform of three parts",
       .input = signedFiles("1.0.0", {File("x.bin", "linux-arm-v7", "bin", "x")}),
       .want = R"(invalid: file x.bin: platform "linux-arm-v7")"},
      {.what = "unknown format", .input = signedFiles("1.0.0", {File("x.exe", "any", "exe", "x")}),
       .want = R"(invalid: file x.exe: format "exe")"},
      {.what = "every format in a binary app",
       .input = signedFiles("1.0.0", {File("a.deb", "linux-amd64", "deb", "1"),
                                      File("a.rpm", "linux-amd64", "rpm", "2"),
                                      File("a.AppImage", "linux-amd64", "appimage", "3"),
                                      File("a.zip", "any", "zip", "4"),
                                      File("a.tgz", "linux-arm64", "tgz", "5"),
                                      File("a", "darwin-arm64", "bin", "6")})},
      {.what = "apk app takes only android/apk", .kind = "apk",
       .input = signedFiles("1.0.0", {File("x.bin", "linux-amd64", "bin", "x")}),
       .want = "invalid: file x.bin: an apk app takes android/apk files"},
      {.what = "wp-plugin app takes only any/zip", .kind = "wp-plugin",
       .input = signedFiles("1.0.0", {File("p.zip", "linux-amd64", "zip", "x")}),
       .want = "invalid: file p.zip: a wp-plugin app takes any/zip files"},
      {.what = "wp-plugin zip", .kind = "wp-plugin",
       .input = signedFiles("1.0.0", {File("p.zip", "any", "zip", "x")})},
      {.what = "same name on two platforms",
       .input = signedFiles("1.0.0", {File("app.zip", "any", "zip", "1"),
                                      File("app.zip", "linux-amd64", "zip", "2")}),
       .want = "invalid: file app.zip: two files share a name, or a platform and format"},
      {.what = "same platform and format",
       .input = signedFiles("1.0.0", {File("a.deb", "linux-amd64", "deb", "1"),
                                      File("b.deb", "linux-amd64", "deb", "2")}),
       .want = "invalid: file b.deb: two files share a name, or a platform and format"},
      {.what = "lower version after a higher one", .before = {{"1.10.0"}},
       .input = signedFiles("1.2.3", Many(1)),
       .want = "conflict: 1.2.3 is not higher than 1.10.0"},
      {.what = "higher by number, not by text", .before = {{"1.9.9"}},
       .input = signedFiles("1.10.0", Many(1))},
      {.what = "version of a yanked one", .before = {{"1.10.0", "", true}},
       .input = signedFiles("1.10.0", Many(1)),
       .want = "conflict: {app} 1.10.0 is already published"},
      {.what = "sums in another order",
       .input =
           [this](const std::string&) {
             // Signs a correct SHA256SUMS first, then swaps its two lines and signs again. The
             // signature stays valid, so only the line order, a.bin after b.bin instead of before,
             // causes the rejection.
             auto in = Signed("1.0.0", {File("a.bin", "os1-amd64", "bin", "1"),
                                        File("b.bin", "os2-amd64", "bin", "2")});
             // With the trailing newline, lines[0] and lines[1] are the two entries; the rebuilt
             // text keeps a final newline.
             auto lines = Split(in.Sums, "\n");
             in.Sums = lines[1] + "\n" + lines[0] + "\n";
             // Re-signing ensures the signature check passes and the listing check is what fails.
             in.SumsSignature = signing::Sign(appKey_, in.Sums, now_);
             return in;
           },
       .want = "invalid: the signed SHA256SUMS does not list exactly the uploaded files"},
      {.what = "sums with upper-case digests",
       .input =
           [this](const std::string&) {
             auto in = Signed("1.0.0", {File("a.bin", "any", "bin", "1")});
             // A SHA-256 hex digest is 64 characters, so this upper-cases only the first entry's
             // digest. The listing is compared case-sensitively even though uploaded digests are
             // taken in upper case (see the next test).
             in.Sums = ToUpper(in.Sums.substr(0, 64)) + in.Sums.substr(64);
             in.SumsSignature = signing::Sign(appKey_, in.Sums, now_);
             return in;
           },
       .want = "invalid: the signed SHA256SUMS does not list exactly the uploaded files"},
      {.what = "signed by a key keys.json does not give the app",
       .input =
           [this](const std::string&) {
             // The third argument signs with the stranger key, which is valid but not among the
             // keys trusted for this app.
             return Signed("1.0.0", {File("a.bin", "any", "bin", "1")}, &strangerKey_);
           },
       .want = fmt::format(
           "forbidden: SHA256SUMS: signature not accepted: no trusted key {} verifies it",
           strangerID)},
      {.what = "unsigned from a publish token",
       .input =
           [this](const std::string&) {
             // Neither Sums nor SumsSignature is set. A publish token must send both.
             return PublishInput{.Version = "1.0.0", .Files = {File("a.bin", "any", "bin", "1")}};
           },
       .want = "invalid: a version must be signed: send SHA256SUMS and its signature"},
      {.what = "unsigned from the command line", .input = [this](const std::string&) {
         // Sums without a signature does not stop the Admin actor. The command-line test below
         // shows that unsigned Admin publications get a checksum list built from the files.
         return PublishInput{.Version = "1.0.0", .Files = {File("a.bin", "any", "bin", "1")},
                             .Sums = "ignored"};
       },
       .actor = Admin()},
      {.what = "read token may not publish", .input = signedFiles("1.0.0", Many(1)),
       .want = "forbidden", .actor = TokenActor("read", "")},
      {.what = "publish token of another app", .input = signedFiles("1.0.0", Many(1)),
       .want = "forbidden", .actor = TokenActor("publish", "other")},
      {.what = "first APK pins its signer", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "app.apk")}), .wantPin = kSignerA},
      {.what = "APK signed v1 only", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("v1-only.apk", "u.apk")}),
       .want = "invalid: file u.apk: invalid apk: not signed with APK Signature Scheme v2 or v3 "
               "(a v1-only signature is not enough)"},
      {.what = "APK of another package", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "app.apk")}),
       .want = "invalid: file app.apk: package org.dovrane.fixture, the app is org.example",
       .package = "org.example"},
      {.what = "APK of the app's package", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "app.apk")}),
       .package = "org.dovrane.fixture", .wantPin = kSignerA},
      {.what = "pin compared without case", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "app.apk")}),
       .signer = ToUpper(kSignerA), .wantPin = ToUpper(kSignerA)},
      {.what = "APK signed by another certificate than the pin", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "app.apk")}),
       .want = fmt::format("forbidden: file app.apk is signed by {}, the app pins {}", kSignerA,
                           kSignerC),
       .signer = kSignerC, .wantPin = kSignerC},
      {.what = "versionCode below an earlier one", .kind = "apk",
       .before = {{"1.0.0", "app_1020.apk"}},
       .input = signedFiles("1.1.0", {APK("app_987.apk", "app.apk")}),
       .want = "conflict: versionCode 987 is not higher than 1020", .wantPin = kSignerA},
      {.what = "versionCode of a yanked version", .kind = "apk",
       .before = {{"1.0.0", "app_2.apk", true}},
       .input = signedFiles("1.1.0", {APK("app_2.apk", "app.apk")}),
       .want = "conflict: versionCode 2 is not higher than 2", .wantPin = kSignerA},
      {.what = "versionCode above the earlier ones", .kind = "apk",
       .before = {{"1.0.0", "app_2.apk"}},
       .input = signedFiles("1.1.0", {APK("app_987.apk", "app.apk")}),
       .wantPin = kSignerA},
      {.what = "versionCode past 32 bits (versionCodeMajor) above the next one", .kind = "apk",
       .before = {{"1.0.0", "major.apk"}},
       .input = signedFiles("1.1.0", {APK("app_1020.apk", "app.apk")}),
       .want = "conflict: versionCode 1020 is not higher than 4294967301", .wantPin = kSignerA},
      {.what = "rotated key: the newest signer is pinned", .kind = "apk",
       .input = signedFiles("1.0.0", {APK("rotated.apk", "app.apk")}), .wantPin = kSignerC},
      {.what = "APKs of one version with different versionCodes",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "a.apk"),
                                      APK("app_987.apk", "b.apk", "android-arm64")}),
       .want = "invalid: the APKs of one version carry different versionCodes"},
      {.what = "first publication's APKs signed by different certificates",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "a.apk"),
                                      APK("other_3.apk", "b.apk", "android-arm64")}),
       .want = fmt::format("forbidden: file b.apk is signed by {}, the app pins {}",
                           kSignerB, kSignerA)},
      {.what = "first publication's APKs signed alike, in a binary app",
       .input = signedFiles("1.0.0", {APK("app_2.apk", "a.apk"),
                                      APK("app_2.apk", "b.apk", "android-arm64"),
                                      File("a.deb", "linux-amd64", "deb", "d")}),
       .wantPin = kSignerA},
  };

  // Each iteration sets up a fresh app, publishes the Before versions, then compares the attempt
  // against counts taken just before it.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string app = fmt::format("c{}", i);
    // kind selects the allowed platforms and formats, signer presets the pin, and package presets
    // the expected APK package.
    MakeApp(app, c.kind, c.signer, c.package);
    for (const auto& b : c.before) {
      // When apk is empty, the file content is the version text, so each earlier version gets its
      // own digest.
      std::vector<Upload> files = {b.apk.empty() ? File("old.bin", "linux-amd64", "bin", b.version)
                                                 : APK(b.apk, "old.apk")};
      // Published by Admin without Sums or signature; the command-line case shows that is
      // accepted.
      auto v = svc_->Versions().Publish(Admin(), app, {.Version = b.version, .Files = files});
      ASSERT_TRUE(v) << v.error().message();
      // Yanked only after publishing, so the version and its versionCode stay recorded for the
      // later checks.
      if (b.yank) ASSERT_TRUE(svc_->Versions().Yank(Admin(), app, b.version, "bad"));
    }
    // Both counts are taken after the setup, so a failed attempt must leave exactly these numbers.
    // Events are read with a cap of 1000.
    int64_t versionsBefore = VersionsOf(app);
    size_t eventsBefore = svc_->Apps().Events(Admin(), app, 1000)->size();
    service::Actor actor = c.actor;
    // A token actor with no app gets this case's app. The copy keeps the cases table unchanged
    // across iterations.
    if (actor.Token && actor.Token->Apps.empty()) actor.Token->Apps = app;
    // The input is built only now, after the app and its earlier versions exist.
    PublishInput in = c.input(app);

    auto v = svc_->Versions().Publish(actor, app, in);
    if (c.want.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      // A success adds exactly one version, holding every uploaded file.
      EXPECT_EQ(VersionsOf(app), versionsBefore + 1);
      EXPECT_EQ(v->Files.size(), in.Files.size());
    } else {
      ASSERT_FALSE(v);
      std::string want = c.want;
      // Fills the "{app}" placeholder once; 5 is its length. For example, in app c23 it gives
      // "conflict: c23 1.10.0 is already published".
      if (auto at = want.find("{app}"); at != std::string::npos) want.replace(at, 5, app);
      EXPECT_EQ(v.error().message(), want);
      // A rejected publication stores no version and records no event.
      EXPECT_EQ(VersionsOf(app), versionsBefore);
      EXPECT_EQ(svc_->Apps().Events(Admin(), app, 1000)->size(), eventsBefore);
    }
    // Checked exactly, as text. A preset pin is never rewritten, so ToUpper(kSignerA) stays upper
    // case. A pin set by a Before publication, such as kSignerA, survives a later conflict, and
    // non-APK cases keep an empty pin.
    EXPECT_EQ(svc_->Apps().Get(Admin(), app)->APKSigner, c.wantPin);
  }
}

// Checks everything one signed publication with a deb and an APK records: version row, files,
// blobs, signature object, events and log.
TEST_F(PublishTest, RecordsTheVersionItsFilesAndObjects) {
  // A fixed clock lets PublishedAt and CreatedAt be compared exactly.
  now_ = FromUnix(1767225600);
  Upload deb = File("demo.deb", "linux-amd64", "deb", "deb bytes");
  Upload apk = APK("app_2.apk", "demo.apk");
  deb.SHA256 = ToUpper(Digest(deb));  // as computed while spooling: trusted, stored lower case
  // Signed lists both files in SHA256SUMS and signs it with appKey_.
  PublishInput in = Signed("1.2.3", {deb, apk});
  in.Notes = "first";
  in.Commit = "abc";
  auto v = svc_->Versions().Publish(Publisher("bin"), "bin", in);
  ASSERT_TRUE(v) << v.error().message();

  auto stored = svc_->Versions().Get("bin", "1.2.3");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, v->ID);
  EXPECT_EQ(stored->VersionCode, 2);
  EXPECT_EQ(stored->Notes, "first");
  EXPECT_EQ(stored->CommitSHA, "abc");
  // The identity of the Publisher("bin") actor, as recorded on the version.
  EXPECT_EQ(stored->PublishedBy, "token:t");
  EXPECT_EQ(stored->PublishedAt, now_);
  EXPECT_EQ(stored->SignedBy, appKey_.Public().IdText());
  // The stored digest is taken over the exact SHA256SUMS text that was signed.
  EXPECT_EQ(stored->SumsSHA256, signing::SHA256Hex(in.Sums));
  ASSERT_EQ(stored->Files.size(), 2u);
  EXPECT_EQ(stored->Files[0].Name, "demo.apk");  // by name
  // Stored in lower case although the upload carried it in upper case.
  EXPECT_EQ(stored->Files[1].SHA256, Digest(deb));
  // Blobs are keyed by the app and the content digest, not by the file name.
  EXPECT_EQ(stored->Files[1].ObjectKey, "bin/blobs/" + Digest(deb));
  EXPECT_EQ(stored->Files[1].CreatedAt, now_);
  // 9 is the length of "deb bytes".
  EXPECT_EQ(stored->Files[1].Size, 9);
  EXPECT_EQ(Object("bin/blobs/" + Digest(deb)), "deb bytes");
  EXPECT_EQ(Object("bin/blobs/" + Digest(apk)), ReadFile(apk.Path));
  // The signature is kept as an object under the version's path.
  EXPECT_EQ(Object("bin/versions/1.2.3/SHA256SUMS.minisig"), in.SumsSignature);

  auto sums = svc_->Versions().Sums(*stored);
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->text, in.Sums);
  EXPECT_EQ(sums->signature, in.SumsSignature);

  // Events come newest first, so the publish event is at index 0.
  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].Action, "publish");
  // The detail counts both files, including the APK.
  EXPECT_EQ(ev[0].Detail, "2 files");
  EXPECT_EQ(ev[0].Version, "1.2.3");
  EXPECT_EQ(ev[1].Action, "signer-pin");  // recorded before the publish event
  EXPECT_EQ(ev[1].Detail, kSignerA);
  EXPECT_EQ(svc_->Apps().Get(Admin(), "bin")->APKSigner, kSignerA);

  auto logs = LogLines();
  ASSERT_FALSE(logs.empty());
  // The publication's log line is the last one written.
  EXPECT_NE(logs.back().find("msg=published app=bin version=1.2.3 by=token:t"), std::string::npos)
      << logs.back();
}

// Identical bytes under a different name and version resolve to the same content-addressed blob
// key.
TEST_F(PublishTest, TwoVersionsShareABlob) {
  Upload a = File("tool", "linux-amd64", "bin", "same bytes");
  ASSERT_TRUE(svc_->Versions().Publish(Publisher("bin"), "bin", Signed("1.0.0", {a})));
  Upload b = File("tool-renamed", "linux-amd64", "bin", "same bytes");
  auto v = svc_->Versions().Publish(Publisher("bin"), "bin", Signed("1.0.1", {b}));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Files[0].ObjectKey, svc_->Versions().Get("bin", "1.0.0")->Files[0].ObjectKey);
}

// Admin may set PublishedAt and publish without a signature.
TEST_F(PublishTest, CommandLineMayPublishUnsignedAtAGivenTime) {
  Time when = FromUnix(1700000000);
  auto v = svc_->Versions().Publish(Admin(), "bin",
                         {.Version = "0.1.0", .Files = {File("a", "any", "bin", "1")},
                          .Commit = "c1", .PublishedAt = when});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->PublishedAt, when);
  EXPECT_EQ(v->Files[0].CreatedAt, when);
  // Unsigned, so SignedBy is empty and no signature object exists under the version's key.
  EXPECT_EQ(v->SignedBy, "");
  EXPECT_EQ(v->CommitSHA, "c1");
  auto exists = svc_->Store().Exists("bin/versions/0.1.0/SHA256SUMS.minisig");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto sums = svc_->Versions().Sums(*v);
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->signature, std::nullopt);
  // The generated checksum list has one line per file: the hex digest, two spaces, the name, and a
  // newline.
  EXPECT_EQ(sums->text, signing::SHA256Hex("1") + "  a\n");

  // A publication time is a command-line privilege.
  auto t = svc_->Versions().Publish(Publisher("bin"), "bin",
                         [&] {
                           // A publish token sends PublishedAt, but it is ignored and the clock's
                           // now_ is used instead.
                           auto in = Signed("0.2.0", {File("a", "any", "bin", "2")});
                           in.PublishedAt = when;
                           return in;
                         }());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->PublishedAt, now_);
}

// A CI job's identity comes from its token claims, which override the commit, pipeline and tag the
// job sends.
TEST_F(PublishTest, CIJobsClaimsReplaceWhatTheySend) {
  // Trusts this project for app bin; the issuer, project path and project ID are matched against
  // the job's claims.
  ASSERT_TRUE(svc_->Publishers().Add(Admin(), service::PublisherInput{.App = "bin", .Provider = "gitlab",
                                                             .Issuer = "https://gitlab.com",
                                                             .GitLabProject = "group/project",
                                                             .GitLabProjectID = "42"}));
  ciauth::Claims c;
  c.Issuer = "https://gitlab.com";
  c.ProjectPath = "group/project";
  c.ProjectID = "42";
  c.Ref = "v1.2.3";
  c.RefType = "tag";
  c.RefProtected = "true";
  c.JobID = "7";
  c.SHA = "claimed-sha";
  c.PipelineID = "99";
  // An actor carrying only CI claims, with no publish token.
  service::Actor job{.CI = c};

  // Authorized before the upload is read; the grant is not asked again.
  auto grant = svc_->Versions().AuthorizePublish(job, "bin");
  // The grant carries the app it was issued for.
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->App().Slug, "bin");
  PublishInput in = Signed("1.2.3", {File("a", "any", "bin", "1")});
  in.Commit = "sent-sha";
  in.Pipeline = "1";
  in.Tag = "v9.9.9";
  // This overload takes the grant and does not authorize again.
  auto v = svc_->Versions().Publish(*grant, in);
  ASSERT_TRUE(v) << v.error().message();
  // Each sent value, sent-sha, 1 and v9.9.9, is replaced by its claimed counterpart.
  EXPECT_EQ(v->CommitSHA, "claimed-sha");
  EXPECT_EQ(v->PipelineID, "99");
  EXPECT_EQ(v->Tag, "v1.2.3");
  // Built as "ci:" + project path + "@" + ref + "#" + job ID.
  EXPECT_EQ(v->PublishedBy, "ci:group/project@v1.2.3#7");

  // The tag must name exactly the version published, with a grant or
  // without.
  for (bool granted : {true, false}) {
    // The claimed tag v1.2.3 does not name 1.2.4, so both the grant path and the direct path must
    // refuse it.
    PublishInput next = Signed("1.2.4", {File("a", "any", "bin", "2")});
    auto other = granted ? svc_->Versions().Publish(*grant, next) : svc_->Versions().Publish(job, "bin", next);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "forbidden: ci token not allowed: tag v1.2.3 does not name version 1.2.4");
  }
  // A CI job never publishes unsigned, and needs the app to trust it.
  c.ProjectPath = "elsewhere/project";
  // A project path that no trusted publisher of bin matches is refused when authorizing.
  auto stranger = svc_->Versions().AuthorizePublish(service::Actor{.CI = c}, "bin");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(service::kForbidden));
}

// Expects "not found" where an actor may not see the app, and "forbidden" where it sees the app
// but may not publish.
TEST_F(PublishTest, AuthorizationOfUnknownAndHiddenApps) {
  MakeApp("c0", "binary");
  // c1 is saved with Access "token".
  ASSERT_TRUE(svc_->Apps().Save(Admin(), "c1", service::AppChanges{.Kind = "binary", .Access = "token"}));
  struct Case {
    service::Actor actor;
    std::string app, want;
  } cases[] = {
      {Publisher("c0"), "nope", "not found"},
      {TokenActor("read", "c1"), "c1", "forbidden"},
      {TokenActor("read", ""), "c1", "not found"},
      {TokenActor("publish", "c0"), "c1", "not found"},
      {service::Actor{}, "c0", "forbidden"},
  };
  for (const auto& c : cases) {
    // Labels each case by actor and app.
    SCOPED_TRACE(c.actor.Name() + " " + c.app);
    // A correctly signed input, so only authorization can fail.
    auto got = svc_->Versions().Publish(c.actor, c.app, Signed("1.0.0", {File("a", "any", "bin", "1")}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A signature object left by a publication that failed after storing it
// no longer blocks the version: with no such version recorded, it is
// replaced and named in a warning.
TEST_F(PublishTest, LeftOverSignatureObjectIsReplaced) {
  // The key layout matches SignatureKey("bin", "1.0.0", "SHA256SUMS").
  std::string key = "bin/versions/1.0.0/SHA256SUMS.minisig";
  StringReader stale("stale signature");
  // 15 is the length of "stale signature".
  ASSERT_TRUE(svc_->Store().Put(key, "text/plain", 15, stale));

  PublishInput in = Signed("1.0.0", {File("a", "any", "bin", "1")});
  auto v = svc_->Versions().Publish(Publisher("bin"), "bin", in);
  ASSERT_TRUE(v) << v.error().message();
  // The stale object has been overwritten by this publication's signature.
  EXPECT_EQ(Object(key), in.SumsSignature);
  bool warned = false;
  // A WARN line must name the replaced key.
  for (const auto& line : LogLines())
    if (line.find("level=WARN") != std::string::npos && line.find(key) != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);

  // Once the version exists, publishing it again is the conflict and the
  // object stays the version's own.
  auto again = svc_->Versions().Publish(Publisher("bin"), "bin", Signed("1.0.0", {File("b", "any", "bin", "2")}));
  // The recorded version is detected first, so a second publication is a conflict.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "conflict: bin 1.0.0 is already published");
  // The earlier version's signature is not overwritten by the rejected attempt.
  EXPECT_EQ(Object(key), in.SumsSignature);
}

// A pin set by someone else after the checks (here: while the files are
// being stored) is neither overwritten nor ignored.
TEST_F(PublishTest, PinIsWrittenOnlyWhereNoneIsSet) {
  // pinMeanwhile is the pin another writer saves while the files are being stored.
  struct Case {
    std::string pinMeanwhile;
    std::string want;  // "" for success
  } cases[] = {
      {ToUpper(kSignerA), ""},
      {kSignerC,
       fmt::format("forbidden: file app.apk is signed by {}, the app pins {}", kSignerA, kSignerC)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinMeanwhile);
    std::string app = fmt::format("c{}", n++);
    MakeApp(app, "apk");
    // Runs on the store's first Put and clears itself first, so the Admin Save inside it and any
    // later Puts do not trigger it again.
    stores_[0]->beforePut = [&](const std::string&) {
      stores_[0]->beforePut = nullptr;
      ASSERT_TRUE(svc_->Apps().Save(Admin(), app, service::AppChanges{.APKSigner = c.pinMeanwhile}));
    };
    auto v = svc_->Versions().Publish(Publisher(app), app, Signed("1.0.0", {APK("app_2.apk", "app.apk")}));
    // Cleared again in case the publication never reached a Put.
    stores_[0]->beforePut = nullptr;
    // In both cases the pin written meanwhile stays as it is. The upper-case form matches kSignerA
    // without regard to case, and kSignerC makes the publication fail.
    EXPECT_EQ(svc_->Apps().Get(Admin(), app)->APKSigner, c.pinMeanwhile);
    auto events = svc_->Apps().Events(Admin(), app, 100);
    ASSERT_TRUE(events);
    // Neither case records a signer-pin event, because a pin already existed when the pin would
    // have been written.
    for (const auto& e : *events) EXPECT_NE(e.Action, "signer-pin");
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.want);
      // The mismatch stops the publication, so no version is recorded.
      EXPECT_EQ(VersionsOf(app), 0);
    }
  }
}

// Another process publishes the same version between this one's checks and
// its signature object: this one must get the conflict, not a storage error,
// and the stored signature must stay the winner's.
TEST_F(PublishTest, SameVersionFromAnotherProcessAtTheSignatureStep) {
  // A second catalogue connection and service on the same database play the other process; both
  // share the fixture's store.
  auto otherDB = OpenCatalogue(DBPath());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  auto other = OpenService(*otherDB);
  PublishInput mine = Signed("2.0.0", {File("mine", "any", "bin", "mine")});
  PublishInput theirs = Signed("2.0.0", {File("theirs", "any", "bin", "theirs")});
  std::string key = "bin/versions/2.0.0/SHA256SUMS.minisig";
  Result<models::Version> theirResult = Fail(Error("not run"));
  // Fires only on this version's signature key, then runs the other service's whole publication
  // inside this one's.
  stores_[0]->beforePut = [&](const std::string& k) {
    if (k != key) return;
    stores_[0]->beforePut = nullptr;
    theirResult = other->Versions().Publish(Publisher("bin"), "bin", theirs);
  };
  // The hook is triggered from within this call.
  auto got = svc_->Versions().Publish(Publisher("bin"), "bin", mine);
  // The other publication, started later, completed first.
  ASSERT_TRUE(theirResult) << theirResult.error().message();
  ASSERT_FALSE(got);
  // The existing version is reported as a conflict, not as a failure to write the signature.
  EXPECT_EQ(got.error().message(), "conflict: bin 2.0.0 is already published");
  // The signature object is still the winner's, not overwritten by the losing attempt.
  EXPECT_EQ(Object(key), theirs.SumsSignature);
}

// Two processes, or two requests of one process, publish the same version
// at once: exactly one wins, the other gets the conflict, and the stored
// signature verifies the winner's SHA256SUMS.
TEST_F(PublishTest, SameVersionFromTwoProcessesAtOnce) {
  auto otherDB = OpenCatalogue(DBPath());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  std::shared_ptr<service::Service> other = OpenService(*otherDB);
  // Even rounds use two services, odd rounds use svc_ twice for two requests of one process.
  for (int round = 0; round < 16; ++round) {
    bool oneProcess = round % 2 == 1;
    std::shared_ptr<service::Service> svcs[2] = {svc_, oneProcess ? svc_ : other};
    // The versions 3.0.0 to 3.0.15 rise numerically, so each round's version is higher than the
    // last.
    std::string version = fmt::format("3.0.{}", round);
    SCOPED_TRACE(oneProcess ? "one process" : "two processes");
    PublishInput in[2] = {
        Signed(version, {File("a", "any", "bin", fmt::format("a{}", round))}),
        Signed(version, {File("b", "any", "bin", fmt::format("b{}", round))}),
    };
    // Both results start as failures, so a thread that never ran cannot look like a winner.
    Result<models::Version> got[2] = {Fail(Error("not run")), Fail(Error("not run"))};
    // Runs both publications concurrently.
    RunTogether(2, [&](int i) { got[i] = svcs[i]->Versions().Publish(Publisher("bin"), "bin", in[i]); });

    SCOPED_TRACE(version);
    // Exactly one succeeds; both error messages are shown if not.
    ASSERT_NE(bool(got[0]), bool(got[1]))
        << (got[0] ? "" : got[0].error().message()) << " / "
        << (got[1] ? "" : got[1].error().message());
    int winner = got[0] ? 0 : 1;
    EXPECT_EQ(got[1 - winner].error().message(),
              fmt::format("conflict: bin {} is already published", version));
    auto v = svc_->Versions().Get("bin", version);
    ASSERT_TRUE(v);
    // The recorded version holds the winner's file.
    EXPECT_EQ(v->Files[0].Name, in[winner].Files[0].Name);
    auto sums = svc_->Versions().Sums(*v);
    ASSERT_TRUE(sums);
    ASSERT_TRUE(sums->signature);
    // The stored signature must verify the stored SHA256SUMS, which shows that signature and
    // listing come from the same publication.
    EXPECT_TRUE(signing::Verify({appKey_.Public()}, sums->text, *sums->signature));
  }
}

// ReadObject returns at most kMaxDocumentBytes. The sizes cover empty, small, exactly the limit,
// and 4096 bytes over it, which must come back cut to the limit.
TEST_F(PublishTest, ReadObjectStopsAtOneMebibyte) {
  struct Case {
    size_t size;
  } cases[] = {{0}, {100}, {service::kMaxDocumentBytes}, {service::kMaxDocumentBytes + 4096}};
  int n = 0;
  for (const auto& c : cases) {
    // Each size gets its own key; bin/doc1 holds 100 bytes and is reused below.
    std::string key = fmt::format("bin/doc{}", n++);
    std::string body(c.size, 'd');
    StringReader r(body);
    ASSERT_TRUE(svc_->Store().Put(key, "text/plain", int64_t(c.size), r));
    auto got = svc_->Versions().ReadObject(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), std::min(c.size, service::kMaxDocumentBytes));
  }
  auto missing = svc_->Versions().ReadObject("bin/none");
  ASSERT_FALSE(missing);
  // A missing object fails with the storage layer's not-found error.
  EXPECT_TRUE(missing.error().Is(storage::kNotFound));

  // Reads from offset 10 with length 5, so 5 of doc1's 100 'd' bytes come back.
  auto range = svc_->Versions().Open("bin/doc1", 10, 5);
  ASSERT_TRUE(range);
  auto text = ReadAll(**range, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ddddd");
}

// Object keys are built under the app slug: blobs by digest, signatures under the version,
// manifests under the channel and number.
TEST(ObjectKeys, Layout) {
  EXPECT_EQ(service::BlobKey("demo", "ab12"), "demo/blobs/ab12");
  EXPECT_EQ(service::SignatureKey("demo", "1.2.3", "SHA256SUMS"),
            "demo/versions/1.2.3/SHA256SUMS.minisig");
  EXPECT_EQ(service::ManifestKey("demo", "stable", 7), "demo/channels/stable/7.json");
  // Content types are looked up by format. An unknown format gives no type rather than a default.
  EXPECT_EQ(service::FormatContentType("apk"), "application/vnd.android.package-archive");
  EXPECT_EQ(service::FormatContentType("tgz"), "application/gzip");
  EXPECT_EQ(service::FormatContentType("exe"), std::nullopt);
}

}  // namespace
}  // namespace dovrane::testing
