// The JSON API's answer shapes: key order, the members left out when empty,
// escaping, and the final newline of an encoded body.
#include <gtest/gtest.h>

#include "server/api.h"
#include "server/api_shapes.h"

namespace dovrane::server::api {
namespace {

// Fills every field so that no member is left out of the encoded version.
models::Version fullVersion() {
  models::Version v;
  v.App = "demo";
  v.Version = "1.2.3";
  v.VersionCode = 42;
  v.Notes = "fixes <b> & more";
  v.CommitSHA = "abc";
  v.Tag = "v1.2.3";
  // Half a second of nanoseconds is written as the fraction ".5" in the timestamp, with no
  // trailing zeros.
  v.PublishedAt = FromUnix(1714558830, 500000000);
  v.YankedAt = FromUnix(1714558900);
  v.YankReason = "broken";
  v.SumsSHA256 = "ff";
  v.SignedBy = "0123456789ABCDEF";
  v.Files.push_back({.Name = "a.apk", .Platform = "android", .Format = "apk", .Size = 7, .SHA256 = "aa"});
  return v;
}

TEST(APIShapes, VersionKeysInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(EncodeBody(ToVersion(fullVersion(), "https://dl.example.com/")),
            R"({"commit":"abc","files":[{"format":"apk","name":"a.apk","platform":"android","sha256":"aa",)"
            R"("size":7,"url":"https://dl.example.com/demo/1.2.3/a.apk"}],)"
            R"("notes":"fixes \u003cb\u003e \u0026 more","published_at":"2024-05-01T10:20:30.5Z",)"
            R"("signed_by":"0123456789ABCDEF","sums_sha256":"ff",)"
            R"("sums_url":"https://dl.example.com/demo/1.2.3/SHA256SUMS","tag":"v1.2.3","version":"1.2.3",)"
            R"("version_code":42,"yank_reason":"broken","yanked":true})"
            "\n");

  // Leaving commit, tag, notes, signer, version code and yank unset drops their members, while
  // files still appear as [] and yanked as false.
  models::Version bare;
  bare.App = "demo";
  bare.Version = "0.1.0";
  bare.PublishedAt = FromUnix(1714558830);
  bare.SumsSHA256 = "ee";
  // A base without a trailing slash still yields exactly one slash before the app.
  EXPECT_EQ(EncodeBody(ToVersion(bare, "https://dl.example.com")),
            R"({"files":[],"published_at":"2024-05-01T10:20:30Z","sums_sha256":"ee",)"
            R"("sums_url":"https://dl.example.com/demo/0.1.0/SHA256SUMS","version":"0.1.0","yanked":false})"
            "\n");
}

TEST(APIShapes, AppsAndDetail) {
  models::App app{.Slug = "demo", .Name = "Demo & co", .Kind = models::AppKind::kWPPlugin,
                  .Access = models::AppAccess::kToken};
  // An empty list encodes as [] rather than being left out.
  EXPECT_EQ(EncodeBody(std::vector<App>{}), "[]\n");
  EXPECT_EQ(EncodeBody(std::vector<App>{ToApp(app, "http://h:8080//")}),
            R"([{"access":"token","kind":"wp-plugin","name":"Demo \u0026 co","slug":"demo",)"
            R"("url":"http://h:8080/demo/"}])"
            "\n");

  App a = ToApp(app, "http://h");
  // Built positionally in the same alphabetical order as its keys; an empty map and an empty list
  // are still written as {} and [].
  AppDetail empty{a.access, {}, a.kind, a.name, a.slug, a.url, {}};
  EXPECT_EQ(EncodeBody(empty),
            R"({"access":"token","channels":{},"kind":"wp-plugin","name":"Demo \u0026 co","slug":"demo",)"
            R"("url":"http://h/demo/","versions":[]})"
            "\n");
  AppDetail withStable = empty;
  withStable.channels["stable"] = "1.0.0";
  // Only the channels member and its neighbour are checked, which is enough to show a filled map
  // in place.
  EXPECT_NE(EncodeBody(withStable).find(R"("channels":{"stable":"1.0.0"},"kind")"), std::string::npos);
}

TEST(APIShapes, ChannelAnswers) {
  struct Case {
    std::string name, got, want;
  };
  // A version_code or expires_at of zero or nullopt is left out, while a size of 0 is kept.
  const Case cases[] = {
      {"check with a versionCode",
       EncodeBody(CheckResult{"https://h/demo/channels/stable.json", "aa", 7, "https://h/demo/1.0.0/a.apk",
                              "1.0.0", 42}),
       R"({"manifest":"https://h/demo/channels/stable.json","sha256":"aa","size":7,)"
       R"("url":"https://h/demo/1.0.0/a.apk","version":"1.0.0","version_code":42})"
       "\n"},
      {"check without one", EncodeBody(CheckResult{"m", "bb", 0, "u", "2.0.0", 0}),
       R"({"manifest":"m","sha256":"bb","size":0,"url":"u","version":"2.0.0"})"
       "\n"},
      {"channel with an expiry", EncodeBody(Channel{"demo", FromUnix(1714558830, 500000000), "stable", 3, "1.0.0"}),
       R"({"app":"demo","expires_at":"2024-05-01T10:20:30.5Z","name":"stable","serial":3,"version":"1.0.0"})"
       "\n"},
      {"channel that does not expire", EncodeBody(Channel{"demo", std::nullopt, "beta", 1, "1.0.0"}),
       R"({"app":"demo","name":"beta","serial":1,"version":"1.0.0"})"
       "\n"},
      {"draft", EncodeBody(ManifestDraft{"eyJhIjoxfQ=="}), R"({"manifest":"eyJhIjoxfQ=="})"
                                                            "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace dovrane::server::api
