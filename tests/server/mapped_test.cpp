// Mapped hosts in their three modes, through the real server and service:
// which mapping takes a request (hosts with ports, capitals, trailing dots,
// IPv6 literals, none at all), and what each mode answers; the update flow
// of an old Android app over real APKs; the refusal of prefixes whose
// redirect would leave the host.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "server/mapped.h"
#include "serving_fixture.h"
#include "signing/minisign.h"

namespace dovrane::testing {
namespace {

// Beside the serving catalogue: droid, a public apk app with 1.0.0
// (versionCode 2), 1.1.0 (987, stable) and 1.2.0 (1020), each one app.apk
// from the project's test APKs, all signed by one key.
class MappedHosts : public ServingFixture {
 protected:
  // Runs the base fixture's setup first, then adds droid's three versions and the host mappings;
  // every test below relies on all of them being in place.
  void SetUp() override {
    ServingFixture::SetUp();
    // An assertion inside the base SetUp only leaves that function, so this check stops the
    // fixture from being built on a catalogue that is only half made.
    if (HasFatalFailure()) return;
    // Each pair gives a version and its test APK; the file is stored as app.apk in every version,
    // so the apk-legacy mappings below name one file across all three.
    for (auto [version, file] : {std::pair{"1.0.0", "app_2.apk"},
                                 {"1.1.0", "app_987.apk"},
                                 {"1.2.0", "app_1020.apk"}}) {
      // The bytes are kept so that tests can compare what is served against the exact APK that was
      // published.
      apks_[version] = ReadFile(Fixture(std::string("apk/") + file));
      // An empty read means the fixture could not be found; stopping here keeps an empty file from
      // being published as an APK.
      ASSERT_FALSE(apks_[version].empty()) << "fixture missing: apk/" << file;
      Publish("droid", version, {APK(file, "app.apk")});
    }
    // Stable becomes 1.1.0 (versionCode 987), which leaves 1.2.0 (1020) published but newer than
    // stable; the "ahead of stable" and "by code, newer than stable" cases depend on that gap.
    Move("droid", "1.1.0");
    using In = service::DomainInput;
    // Each entry is host, prefix, app, mode and, for apk-legacy, the file to serve.
    // mirror.example.org maps one app under "/bin/" (standard) and "/b/" (autoindex), with "/"
    // left to c1 for every other path. The IPv6 host is stored without brackets, and the requests
    // below add them.
    for (const In& d : {
             In{"mirror.example.org", "/", "c1", "standard", ""},
             In{"mirror.example.org", "/bin/", "bin", "standard", ""},
             In{"mirror.example.org", "/b/", "bin", "autoindex", ""},
             In{"2001:db8::7", "/", "c1", "standard", ""},
             In{"2001:db8::7", "/apk/", "droid", "apk-legacy", "app.apk"},
             In{"old.example.net", "/legacy/", "droid", "apk-legacy", "app.apk"},
             In{"old.example.net", "/secret/", "c2", "apk-legacy", "s.apk"},
             In{"files.example", "/f/", "c2", "autoindex", ""},
             In{"files.example", "/s/", "c2", "standard", ""},
             In{"dl.example.com", "/legacy/", "droid", "apk-legacy", "app.apk"},
         }) {
      // Each mapping is saved as the admin, one at a time, in the order listed.
      auto st = svc_->Domains().Save(Admin(), d);
      // Host and prefix go into the failure message so that a refused entry can be found in the
      // table.
      ASSERT_TRUE(st) << d.Host << d.Prefix << ": " << st.error().message();
    }
  }

  // Looks up the stored SHA-256 hex of one file in one version. It returns "" after a failed
  // expectation, so a lookup that goes wrong fails this test as well as the one that compares
  // against the result.
  std::string Sha256Of(const std::string& app, const std::string& version,
                       const std::string& name) {
    auto vf = svc_->Versions().File(app, version, name);
    EXPECT_TRUE(vf) << vf.error().message();
    return vf ? vf->file.SHA256 : "";
  }

  // Filled in SetUp before any test body runs; the test cases read it under the keys "1.0.0",
  // "1.1.0" and "1.2.0".
  std::map<std::string, std::string> apks_;  // version -> the APK's bytes
};

// The exact JSON body, with its trailing newline, that every 404 case below expects.
constexpr const char* kNotFound = "{\"error\":\"not found\"}\n";
// The Cache-Control value expected for paths that name a fixed version or versionCode; "latest"
// and autoindex paths expect "no-cache" instead.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// One request, given by method, Host value and path, together with the answer it must get.
struct Case {
  std::string name, method, host, path;
  bool reader = false;  // sends the reader token, which covers c2
  // Left at 200 unless a case says otherwise.
  int status = 200;
  std::optional<std::string> body;  // exact body when set
  // Only the header names listed here are checked; any other header of the answer is ignored.
  std::map<std::string, std::string> headers = {};  // exact header values ("" = absent)
};

// Compares the status always, the body only when the case sets one, and each listed header by
// exact value.
void check(const Answer& a, const Case& c) {
  EXPECT_EQ(a.status, c.status);
  if (c.body) EXPECT_EQ(a.body, *c.body);
  for (const auto& [k, v] : c.headers) EXPECT_EQ(a.Header(k), v) << k;
}

// One table of requests covers which mapping a Host and path select and what each of the three
// modes answers.
TEST_F(MappedHosts, AnswersByHostPathAndMethod) {
  // versionCode 987 belongs to the stable 1.1.0, 2 to 1.0.0 and 1020 to 1.2.0, matching the APK
  // file names read in SetUp.
  const std::string apk987 = apks_["1.1.0"], apk2 = apks_["1.0.0"], apk1020 = apks_["1.2.0"];
  // A checksum file's body is the hex digest, two spaces, the file's name and a newline, in the
  // layout that sha256sum writes and checks.
  const std::string appBinSum = Sha256Of("bin", "1.0.0", "app.bin") + "  app.bin\n";
  const std::string text = "text/plain; charset=UTF-8";
  // The codes past 64 bits (a run of twenty-three 9s) are read as INT64_MAX. On the update path
  // that makes the device at least as new as stable, so the body is empty; as an .apk name no
  // version has that code, so the answer is 404.
  const std::vector<Case> cases = {
      // Which mapping, by host.
      {"standard: file", "GET", "mirror.example.org", "/2.0.0/one.bin", false, 200, "the one file",
       {{"Content-Disposition", "attachment; filename=\"one.bin\""}, {"Cache-Control", kImmutable}}},
      {"capitals and a port", "GET", "MIRROR.Example.ORG:8080", "/2.0.0/one.bin", false, 200,
       "the one file"},
      {"trailing dot is another name", "GET", "mirror.example.org.", "/2.0.0/one.bin", false, 404,
       kNotFound},
      {"IPv6 literal with a port", "GET", "[2001:DB8::7]:8443", "/2.0.0/one.bin", false, 200,
       "the one file"},
      {"IPv6 literal without a port", "GET", "[2001:db8::7]", "/2.0.0/one.bin", false, 200,
       "the one file"},
      {"no Host", "GET", "", "/2.0.0/one.bin", false, 404, kNotFound},
      {"longest prefix", "GET", "mirror.example.org", "/bin/1.1.0/tool_windows.zip", false, 200,
       "zip bytes"},
      {"near miss of a prefix falls to /", "GET", "mirror.example.org", "/binx", false, 404,
       kNotFound},
      {"prefix without its slash", "GET", "mirror.example.org", "/bin", false, 301, "",
       {{"Location", "/bin/"}}},
      {"write", "POST", "mirror.example.org", "/bin/x", true, 405,
       "{\"error\":\"method not allowed\"}\n"},
      // standard: the app's own grammar below the prefix.
      {"standard: listing", "GET", "mirror.example.org", "/bin/", false, 200, std::nullopt,
       {{"Content-Type", "text/html; charset=UTF-8"}}},
      {"standard: index.json", "GET", "mirror.example.org", "/bin/index.json", false, 200,
       std::nullopt, {{"Content-Type", "application/json"}}},
      {"standard: latest", "GET", "mirror.example.org", "/bin/latest/windows-amd64.zip", false, 200,
       "zip bytes", {{"Cache-Control", "no-cache"}}},
      {"standard: an encoded name", "GET", "mirror.example.org", "/2.0.0/one%2Ebin", false, 200,
       "the one file"},
      {"standard: an encoded slash separates nothing", "GET", "mirror.example.org",
       "/bin/1.1.0%2Ftool_windows.zip", false, 404, kNotFound},
      {"standard: token app without a token", "GET", "files.example", "/s/", false, 404, kNotFound},
      {"standard: token app with one", "GET", "files.example", "/s/1.0.0/secret.bin", true, 200,
       "secret bytes", {{"Cache-Control", "private, no-cache"}}},
      // apk-legacy: stable versionCode 987, a newer 1020 not stable.
      {"update available", "GET", "old.example.net", "/legacy/update/986", false, 200,
       "https://old.example.net/legacy/app.apk",
       {{"Content-Type", text}, {"Cache-Control", "no-cache"}}},
      {"update host lower-cased, port dropped", "GET", "OLD.Example.NET:8080", "/legacy/update/2",
       false, 200, "https://old.example.net/legacy/app.apk"},
      {"update below a folder", "GET", "old.example.net", "/legacy/x/update/986", false, 200,
       "https://old.example.net/legacy/app.apk"},
      {"up to date", "GET", "old.example.net", "/legacy/update/987", false, 200, "",
       {{"Content-Type", text}}},
      {"ahead of stable", "GET", "old.example.net", "/legacy/update/1020", false, 200, ""},
      {"code beyond 64 bits", "GET", "old.example.net", "/legacy/update/99999999999999999999999",
       false, 200, ""},
      {"update without digits", "GET", "old.example.net", "/legacy/update/", false, 404, kNotFound},
      {"negative code", "GET", "old.example.net", "/legacy/update/-1", false, 404, kNotFound},
      {"IPv6 host in the URL", "GET", "[2001:db8::7]:8443", "/apk/update/1", false, 200,
       "https://[2001:db8::7]/apk/app.apk"},
      {"on the public host", "GET", "dl.example.com", "/legacy/update/986", false, 200,
       "https://dl.example.com/legacy/app.apk"},
      {"latest path", "GET", "old.example.net", "/legacy/app.apk", false, 200, apk987,
       {{"Content-Disposition", "attachment; filename=\"987.apk\""},
        {"Cache-Control", "no-cache"},
        {"Content-Type", "application/vnd.android.package-archive"}}},
      {"latest path, HEAD", "HEAD", "old.example.net", "/legacy/app.apk", false, 200, "",
       {{"Content-Length", std::to_string(apk987.size())}}},
      {"by code as written", "GET", "old.example.net", "/legacy/0002.apk", false, 200, apk2,
       {{"Content-Disposition", "attachment; filename=\"0002.apk\""}, {"Cache-Control", kImmutable}}},
      {"by code, newer than stable", "GET", "old.example.net", "/legacy/1020.apk", false, 200,
       apk1020},
      {"by code below a folder", "GET", "old.example.net", "/legacy/dl/987.apk", false, 200, apk987},
      {"unknown code", "GET", "old.example.net", "/legacy/5.apk", false, 404, kNotFound},
      {"code beyond 64 bits", "GET", "old.example.net", "/legacy/99999999999999999999999.apk", false,
       404, kNotFound},
      {"largest 64-bit code", "GET", "old.example.net", "/legacy/9223372036854775807.apk", false, 404,
       kNotFound},
      {"folder", "GET", "old.example.net", "/legacy/", false, 404, kNotFound},
      {"token app without a token", "GET", "old.example.net", "/secret/update/0", false, 404,
       kNotFound},
      {"token app with one", "GET", "old.example.net", "/secret/update/0", true, 200, ""},
      // autoindex over bin: 0.9.0 plain.bin, 1.0.0 app.bin, 1.1.0 tool_linux.tgz and
      // tool_windows.zip.
      {"autoindex: folder", "GET", "mirror.example.org", "/b/", false, 200, std::nullopt,
       {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}},
      {"autoindex: file", "GET", "mirror.example.org", "/b/app.bin", false, 200, "one zero zero",
       {{"Cache-Control", "no-cache"}, {"Content-Disposition", "attachment; filename=\"app.bin\""}}},
      {"autoindex: checksum", "GET", "mirror.example.org", "/b/app.bin.sha256", false, 200,
       appBinSum, {{"Content-Type", text}, {"Cache-Control", "no-cache"}}},
      {"autoindex: an older version's file", "GET", "mirror.example.org", "/b/plain.bin", false, 200,
       "v0.9.0"},
      {"autoindex: below a folder", "GET", "mirror.example.org", "/b/a/b", false, 404, kNotFound},
      {"autoindex: encoded slash", "GET", "mirror.example.org", "/b/1.1.0%2Ftool_windows.zip", false,
       404, kNotFound},
      {"autoindex: parent", "GET", "mirror.example.org", "/b/..", false, 404, kNotFound},
      {"autoindex: encoded parent", "GET", "mirror.example.org", "/b/%2E%2E", false, 404,
       kNotFound},
      {"autoindex: no such file's checksum", "GET", "mirror.example.org", "/b/nothing.sha256", false,
       404, kNotFound},
      {"autoindex: SHA256SUMS is no file", "GET", "mirror.example.org", "/b/SHA256SUMS", false, 404,
       kNotFound},
      {"autoindex: token app, folder", "GET", "files.example", "/f/", false, 404, kNotFound},
      {"autoindex: token app, file", "GET", "files.example", "/f/secret.bin", false, 404, kNotFound},
      {"autoindex: token app, checksum", "GET", "files.example", "/f/secret.bin.sha256", false, 404,
       kNotFound},
      {"autoindex: token app with a token", "GET", "files.example", "/f/secret.bin.sha256", true,
       200, Sha256Of("c2", "1.0.0", "secret.bin") + "  secret.bin\n",
       {{"Cache-Control", "private, no-cache"}}},
  };
  // All cases share one test, so the trace labels every failure with the case name, the method,
  // the Host and the path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.host + c.path);
    std::vector<std::pair<std::string, std::string>> headers;
    // Only cases marked reader send the token; without it, the c2 cases under /s/, /f/ and
    // /secret/ expect 404.
    if (c.reader) headers.emplace_back("Authorization", Reader());
    // The case's host string is passed as the Host value unchanged, capitals, port and brackets
    // included.
    check(Do(c.method, c.path, headers, c.host), c);
  }
}

// The listing must show one row per file name, built from the newest version holding that name,
// and the row's size must match what its link serves.
TEST_F(MappedHosts, AutoindexListsEachNameOnceWithTheBytesItsLinkServes) {
  // app.bin again in a newer version, with other bytes: the older row must
  // not stay beside it.
  now_ += std::chrono::hours(50);
  // Publishing 50 hours later gives app.bin a new time and a new size, so that any row left over
  // from 1.0.0 would show up.
  Publish("bin", "1.2.0", {File("app.bin", "linux-amd64", "bin", "newer app bytes")});
  // The listing is fetched without a token, since bin is served on the public mirror mapping.
  Answer page = Do("GET", "/b/", {}, "mirror.example.org");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> names;
  // Pulls out every href value; 9 is the length of the text `<a href="` that is skipped to reach
  // the value.
  for (size_t at = 0; (at = page.body.find("<a href=\"", at)) != std::string::npos;) {
    at += 9;
    names.push_back(page.body.substr(at, page.body.find('"', at) - at));
  }
  // The names come sorted, each followed by its own .sha256 entry, with "../" first; app.bin
  // appears only once even though two versions hold it.
  EXPECT_EQ(names, (std::vector<std::string>{"../", "app.bin", "app.bin.sha256", "plain.bin",
                                             "plain.bin.sha256", "tool_linux.tgz",
                                             "tool_linux.tgz.sha256", "tool_windows.zip",
                                             "tool_windows.zip.sha256"}));
  // A row is the link, then spaces padding the 7-character name to 50 columns (43 spaces), a
  // space, the time, a space, then the size right-aligned in 19 columns. "15" has 2 digits, so 17
  // spaces come before it, and 15 is the length of "newer app bytes". The time is 01-Jan-2026
  // 00:00 plus the 50 hours added above.
  const std::string row = "<a href=\"app.bin\">app.bin</a>" + std::string(50 - 7, ' ') +
                          " 03-Jan-2026 02:00 " + std::string(19 - 2, ' ') + "15\r\n";
  // The row may sit anywhere in the page; on a miss the whole page is printed.
  EXPECT_NE(page.body.find(row), std::string::npos) << page.body;
  // The link has to serve the newer bytes, the same 15 whose size the row shows.
  Answer file = Do("GET", "/b/app.bin", {}, "mirror.example.org");
  EXPECT_EQ(file.body, "newer app bytes");
}

// A published file may itself be named like a checksum file; where that name matches another
// file's checksum name, the checksum entry takes the link and the row.
TEST_F(MappedHosts, AutoindexFilesNamedLikeChecksumFiles) {
  // solo.sha256 is a file of its own; app.bin.sha256 also names app.bin's
  // checksum file, which is what its link answers and its row shows.
  now_ += std::chrono::hours(1);
  // Both files go into a 1.2.0 published one hour after the catalogue's 1.0.0.
  Publish("bin", "1.2.0",
          {File("solo.sha256", "any", "bin", "solo bytes"),
           File("app.bin.sha256", "linux-amd64", "bin", "a file, not a checksum")});
  Answer page = Do("GET", "/b/", {}, "mirror.example.org");
  ASSERT_EQ(page.status, 200);
  // Counts every occurrence of s in the page, stepping one byte past each hit so that overlapping
  // matches are counted too.
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = 0; (at = page.body.find(s, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // There is exactly one link for app.bin.sha256; the published file does not get a second row
  // beside the checksum.
  EXPECT_EQ(count("<a href=\"app.bin.sha256\">"), 1u);
  // The row describes app.bin's checksum and not the published file. It carries app.bin's time
  // from 1.0.0, and its size of 74 is 64 hex digits, 2 spaces, the 7 bytes of "app.bin" and a
  // newline.
  EXPECT_EQ(count(">app.bin.sha256</a>" + std::string(50 - 14, ' ') + " 01-Jan-2026 00:00 " +
                  std::string(19 - 2, ' ') + "74\r\n"),
            1u)
      << page.body;
  // solo.sha256 names no other file's checksum, so it is listed as a file of its own: 10 bytes of
  // "solo bytes", with the time of the publish one hour later.
  EXPECT_EQ(count(">solo.sha256</a>" + std::string(50 - 11, ' ') + " 01-Jan-2026 01:00 " +
                  std::string(19 - 2, ' ') + "10\r\n"),
            1u)
      << page.body;
  // The link of a file that only looks like a checksum name serves that file's own bytes.
  EXPECT_EQ(Do("GET", "/b/solo.sha256", {}, "mirror.example.org").body, "solo bytes");
  // Where the names clash, the link serves the generated checksum of app.bin, not the published "a
  // file, not a checksum".
  EXPECT_EQ(Do("GET", "/b/app.bin.sha256", {}, "mirror.example.org").body,
            Sha256Of("bin", "1.0.0", "app.bin") + "  app.bin\n");
}

// The test follows the steps an old device takes: check for an update, download the URL it is
// given, and check again after installing.
TEST_F(MappedHosts, LegacyAndroidUpdateFlow) {
  // A device on versionCode 2 asks, follows the URL it is given, and gets
  // the stable APK under its versionCode's name.
  Answer check = Do("GET", "/legacy/update/2", {}, "old.example.net");
  // versionCode 2 is behind stable 987, so the answer's body is a URL rather than empty.
  ASSERT_EQ(check.status, 200);
  const std::string prefix = "https://old.example.net";
  // rfind with a start position of 0 only matches at the beginning, so this checks that the body
  // starts with the scheme and host.
  ASSERT_EQ(check.body.rfind(prefix, 0), 0u) << check.body;
  // The scheme and host are stripped, and the remaining path is requested again on the same mapped
  // host.
  Answer apk = Do("GET", check.body.substr(prefix.size()), {}, "old.example.net");
  ASSERT_EQ(apk.status, 200);
  EXPECT_EQ(apk.body, apks_["1.1.0"]);
  // The download is named after the stable versionCode, not after the latest path it was fetched
  // from.
  EXPECT_EQ(apk.Header("Content-Disposition"), "attachment; filename=\"987.apk\"");
  // Once installed it is up to date ...
  EXPECT_EQ(Do("GET", "/legacy/update/987", {}, "old.example.net").body, "");
  // ... until stable moves on; the same latest path then serves the new APK.
  Move("droid", "1.2.0");
  // After stable moves to 1.2.0 (versionCode 1020), the device on 987 is behind again and gets the
  // same URL as before.
  EXPECT_EQ(Do("GET", "/legacy/update/987", {}, "old.example.net").body,
            "https://old.example.net/legacy/app.apk");
  // The same latest path now serves the 1.2.0 APK, under 1020's name.
  Answer next = Do("GET", "/legacy/app.apk", {}, "old.example.net");
  EXPECT_EQ(next.body, apks_["1.2.0"]);
  EXPECT_EQ(next.Header("Content-Disposition"), "attachment; filename=\"1020.apk\"");
  // A conditional GET with the old download's tag is not answered 304.
  Answer again = Do("GET", "/legacy/app.apk", {{"If-None-Match", apk.Header("ETag")}},
                    "old.example.net");
  // The ETag was taken from the 1.1.0 download; the latest path now serves other bytes, so a 304
  // here would leave the device with the old APK.
  EXPECT_EQ(again.status, 200);
}

// Maps c3 at "/" in apk-legacy mode and checks what it answers as an app without a stable version.
TEST_F(MappedHosts, AppWithoutStableVersion) {
  // The mapping is added inside this test, so other tests never see new.example.
  ASSERT_TRUE(svc_->Domains().Save(Admin(), {"new.example", "/", "c3", "apk-legacy", "app.apk"}));
  // The update check answers with an empty body, the answer a device that is up to date receives.
  EXPECT_EQ(Do("GET", "/update/1", {}, "new.example").body, "");
  EXPECT_EQ(Do("GET", "/update/1", {}, "new.example").status, 200);
  // The latest path has no APK to serve, so it answers 404.
  EXPECT_EQ(Do("GET", "/app.apk", {}, "new.example").status, 404);
}

// saturatedCode reads a string of decimal digits as an int64, ignoring leading zeros; any value
// above INT64_MAX, however many digits it has, comes back as INT64_MAX.
TEST(SaturatedCode, Table) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"0041", 41},
      {"9223372036854775806", 9223372036854775806},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551616", INT64_MAX},
      {std::string(400, '9'), INT64_MAX},
  };
  // The digits go into the failure message, because the 400-digit case would otherwise be hard to
  // tell apart.
  for (const auto& [digits, want] : cases) EXPECT_EQ(server::saturatedCode(digits), want) << digits;
}

// Each prefix, once its trailing slash is dropped, would become a Location that URL parsers read
// as pointing off the host. They take "//" as a network path, treat a backslash like a slash, and
// strip tabs.
TEST_F(MappedHosts, PrefixesThatRedirectAwayAreRefused) {
  for (const char* prefix : {"//evil.example/", "/\\evil.example/", "/\t/evil.example/"}) {
    SCOPED_TRACE(prefix);
    // Saving each prefix must fail with kInvalid.
    auto st = svc_->Domains().Save(Admin(), {"mirror.example.org", prefix, "c1", "standard", ""});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(service::kInvalid)) << st.error().message();
    // Nothing stored: the redirect that would have pointed there is not made.
    std::string path(prefix);
    // Dropping the trailing slash gives the path that, if the prefix had been stored, would get a
    // 301 to the prefix (as the "prefix without its slash" case shows).
    path.pop_back();
    Answer a = Do("GET", path, {}, "mirror.example.org");
    // No Location header comes back, so no redirect to the other host is made.
    EXPECT_EQ(a.Header("Location"), "");
  }
}

}  // namespace
}  // namespace dovrane::testing
