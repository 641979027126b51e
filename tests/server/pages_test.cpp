// The HTML pages: the index, listings (signed and unsigned versions, a
// stable tag, a token app, an app without versions), the latest page, the
// folder index of autoindex mode, the escaping writer, the bound on builds
// at once, and the size texts.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <future>
#include <optional>
#include <thread>

#include "protocol/http_error.h"
#include "server/metrics.h"
#include "server/metrics_instruments.h"
#include "server/pages.h"
#include "server/pages_html.h"
#include "signing/documents.h"
#include "serving_fixture.h"

namespace dovrane::testing {
namespace {

// True when text occurs anywhere in page; the tests below check fragments, not whole pages.
bool has(const std::string& page, std::string_view text) {
  return page.find(text) != std::string::npos;
}

// Nothing runs and nothing is fetched from elsewhere: no script, no event
// handler, and every link or resource is relative, on the public base, or
// a data: URL.
void selfContained(const std::string& page) {
  // On-event attributes are matched in any case; every href, src or action must start with the
  // public base, be a data: URL, or hold neither "//" nor ":" so it stays relative to the page.
  // @import and url( are barred so styles fetch nothing either.
  EXPECT_FALSE(has(page, "<script")) << page;
  EXPECT_FALSE(RE2::PartialMatch(page, R"((?i)<[^>]*\son[a-z]+\s*=)"));
  re2::StringPiece in(page);
  std::string url;
  // FindAndConsume moves in past each match, so the loop checks every link attribute once, in
  // order.
  while (RE2::FindAndConsume(&in, R"re((?:href|src|action)="([^"]*)")re", &url)) {
    bool ok = url.rfind("https://dl.example.com/", 0) == 0 || url.rfind("data:", 0) == 0 ||
              (url.find("//") == std::string::npos && url.find(':') == std::string::npos);
    EXPECT_TRUE(ok) << url;
  }
  EXPECT_FALSE(has(page, "@import"));
  EXPECT_FALSE(has(page, "url("));
}

// Below 1024 plain bytes; kB as whole numbers, rounded half to even; MB and GB with one decimal.
// Units change at 1024, 1024^2 and 1024^3, so 1048575 is still "1024 kB", and GB is the largest,
// so 5 TiB reads 5120.0 GB. 1101004 / 1048576 is just under 1.05 and reads 1.0.
TEST(HumanSize, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1536, "2 kB"},      // 1.5: ties go to the even neighbour
      {2560, "2 kB"},      // 2.5
      {3584, "4 kB"},      // 3.5
      {1048575, "1024 kB"},
      {1048576, "1.0 MB"},
      {1101004, "1.0 MB"},  // just under 1.05
      {1101005, "1.1 MB"},
      {1310720, "1.2 MB"},  // 1.25 exactly
      {1572864, "1.5 MB"},
      {1074790400, "1.0 GB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(server::humanSize(n), want) << n;
}

// pad fills to 50 with spaces, counting bytes: three bytes leave 47, the two-byte é leaves 48, and
// 50 or more bytes get nothing.
TEST(Pad, FillsToFiftyBytes) {
  EXPECT_EQ(server::pad(""), std::string(50, ' '));
  EXPECT_EQ(server::pad("abc"), std::string(47, ' '));
  EXPECT_EQ(server::pad(std::string(49, 'x')), " ");
  EXPECT_EQ(server::pad(std::string(50, 'x')), "");
  EXPECT_EQ(server::pad(std::string(80, 'x')), "");
  EXPECT_EQ(server::pad("\xc3\xa9"), std::string(48, ' '));  // bytes, not characters
}

// Every text goes into the page escaped for its place, once.
TEST(HtmlWriter, EscapesForThePlace) {
  using W = server::HtmlWriter;
  // text is expected from both Text and Attr, segment from Segment, encoded from Encoded.
  struct Case {
    const char* name;
    std::string in;
    std::string text, segment, encoded;  // Text (and Attr), Segment, Encoded
  };
  // Text and Attr escape the five markup characters, the apostrophe as &apos;, keep tab, newline
  // and CR, and turn other control bytes, NUL included, into U+FFFD. Segment keeps unreserved
  // characters, sub-delims, ':' and '@', percent-encodes the rest, then HTML-escapes what is left,
  // so & becomes &amp;. Encoded keeps only unreserved characters. An existing entity is escaped
  // again, never read.
  const std::vector<Case> cases = {
      {"plain", "tool_1.2.3-x~y.bin", "tool_1.2.3-x~y.bin", "tool_1.2.3-x~y.bin", "tool_1.2.3-x~y.bin"},
      {"markup", "<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;", "%3Cb%3E&amp;%3C%2Fb%3E", "%3Cb%3E%26%3C%2Fb%3E"},
      {"quotes", "\"it's\"", "&quot;it&apos;s&quot;", "%22it&apos;s%22", "%22it%27s%22"},
      {"an escape is not read", "&amp; &#60;", "&amp;amp; &amp;#60;", "&amp;amp;%20&amp;%2360;",
       "%26amp%3B%20%26%2360%3B"},
      {"sub-delims a path keeps", "a+b=c;d,e:f@g!$()*", "a+b=c;d,e:f@g!$()*", "a+b=c;d,e:f@g!$()*",
       "a%2Bb%3Dc%3Bd%2Ce%3Af%40g%21%24%28%29%2A"},
      {"slash, space, query", "a/b c?d#e%", "a/b c?d#e%", "a%2Fb%20c%3Fd%23e%25", "a%2Fb%20c%3Fd%23e%25"},
      {"non-ASCII", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", "caf%C3%A9%20%E2%9C%93",
       "caf%C3%A9%20%E2%9C%93"},
      {"whitespace kept", "a\tb\nc\r", "a\tb\nc\r", "a%09b%0Ac%0D", "a%09b%0Ac%0D"},
      {"control bytes", std::string("a\x01" "b\x1b" "c\x7f" "d\0e", 9),
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD" "e", "a%01b%1Bc%7Fd%00e",
       "a%01b%1Bc%7Fd%00e"},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W(0).Text(c.in).Take(), c.text);
    EXPECT_EQ(W(0).Attr(c.in).Take(), c.text);
    EXPECT_EQ(W(0).Segment(c.in).Take(), c.segment);
    EXPECT_EQ(W(0).Encoded(c.in).Take(), c.encoded);
    // Raw markup is written as it is, around escaped text.
    EXPECT_EQ(W(0).Raw("<p title=\"").Attr(c.in).Raw("\">").Text(c.in).Raw("</p>").Take(),
              "<p title=\"" + c.text + "\">" + c.text + "</p>");
  }
}

// The bound on builds at once: a build past it waits for a turn and takes
// the one given back; with none given back in time it is refused 503. Both
// are counted.
TEST(RenderGate, WaitsForATurnThenRefuses) {
  // A registry of its own, so the counters start at zero and counted can check exact values.
  server::metrics::Registry registry;
  server::Instruments metrics(registry);
  // Checks the exposed text shows the counter at exactly 1.
  auto counted = [&](std::string_view name) {
    return has(registry.Expose(), std::string(name) + " 1\n");
  };

  // Two turns and a 20 ms wait: the third Enter waits its 20 ms, then fails with 503 and a message
  // starting "busy: ". Running stays 2 because the refused call holds no turn, and that one call
  // counts once as a wait and once as a refusal.
  server::RenderGate quick(2, std::chrono::milliseconds(20), &metrics);
  {
    auto first = quick.Enter();
    auto second = quick.Enter();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(quick.Running(), 2);
    auto refused = quick.Enter();
    ASSERT_FALSE(refused);
    EXPECT_EQ(server::HTTPCode(refused.error()), 503);
    EXPECT_EQ(refused.error().message().rfind("busy: ", 0), 0u) << refused.error().message();
    EXPECT_EQ(quick.Running(), 2);
    EXPECT_TRUE(counted("dovrane_render_waits_total"));
    EXPECT_TRUE(counted("dovrane_render_refusals_total"));
  }
  // first and second give their turns back when they leave scope at the end of the block above.
  EXPECT_EQ(quick.Running(), 0) << "turns are given back when they go";

  // A waiter takes the turn that a finished build gives back.
  server::RenderGate slow(1, std::chrono::hours(1), nullptr);
  // Keeping the turn in an optional lets reset give it back at a chosen moment, while the waiter
  // is blocked.
  auto held = std::make_optional(slow.Enter());
  ASSERT_TRUE(*held);
  std::promise<bool> entered;
  std::thread waiter([&] {
    auto turn = slow.Enter();
    entered.set_value(static_cast<bool>(turn));
  });
  while (slow.Waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(slow.Running(), 1);
  held.reset();
  // get blocks until the waiter's Enter returns; true means it was granted the turn, not refused.
  EXPECT_TRUE(entered.get_future().get());
  waiter.join();
  // The waiter's turn went when its lambda ended, so nothing is running.
  EXPECT_EQ(slow.Running(), 0);
}

TEST(Autoindex, FolderIndexLayout) {
  // nginx's bytes: CR LF line ends; a name past 50 bytes cut to 47 and
  // "..>"; links escaped but for the unreserved characters.
  auto page = server::autoindexPage(
      "/tools/", {{"tool_1.2.3_linux_amd64", "01-Jan-2026 00:00", "1000"},
                  {"tool_1.2.3_linux_amd64.sha256", "01-Jan-2026 00:00", "90"},
                  {"a<b>&" + std::string(60, 'x'), "02-Feb-2026 13:05", "7"},
                  {"c++" + std::string(47, 'y'), "02-Feb-2026 13:05", "8"}});
  // Padding counts raw bytes of the name: 22 bytes get 28 spaces, 29 get 21. Sizes are
  // right-aligned in 19 columns: 15 spaces before "1000", 17 before "90". The 65-byte name is cut
  // to 47 raw bytes plus "..>", and escaping happens after the cut.
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(has(*page, "<html>\r\n<head><title>Index of /tools/</title></head>\r\n<body>\r\n"));
  EXPECT_TRUE(has(*page, "<h1>Index of /tools/</h1><hr><pre><a href=\"../\">../</a>\r\n"));
  EXPECT_TRUE(has(*page, "<a href=\"tool_1.2.3_linux_amd64\">tool_1.2.3_linux_amd64</a>" +
                             std::string(28, ' ') + " 01-Jan-2026 00:00 " + std::string(15, ' ') +
                             "1000\r\n"));
  EXPECT_TRUE(has(*page, "<a href=\"tool_1.2.3_linux_amd64.sha256\">tool_1.2.3_linux_amd64.sha256</a>" +
                             std::string(21, ' ') + " 01-Jan-2026 00:00 " + std::string(17, ' ') +
                             "90\r\n"));
  // A long name gets no padding; its text and link are escaped.
  EXPECT_TRUE(has(*page, "<a href=\"a%3Cb%3E%26" + std::string(60, 'x') + "\">a&lt;b&gt;&amp;" +
                             std::string(42, 'x') + "..&gt;</a> 02-Feb-2026 13:05 "));
  // Exactly 50 bytes: whole, no padding.
  EXPECT_TRUE(has(*page, "<a href=\"c%2B%2B" + std::string(47, 'y') + "\">c++" +
                             std::string(47, 'y') + "</a> 02-Feb-2026 13:05 "));
  EXPECT_TRUE(has(*page, "</pre><hr></body>\r\n</html>\r\n"));
  EXPECT_FALSE(has(*page, "a<b>"));
}

// The fixture's catalogue is used as is: bin with three versions, c1, the token app c2, and c3
// with none.
class Pages : public ServingFixture {};

// Anonymous visitors see public apps only: c2 and its token tag stay hidden, names are escaped,
// bin comes before c1, and the index sends no CORS header. The reader token brings c2 in with its
// tag.
TEST_F(Pages, Index) {
  Answer anon = Do("GET", "/");
  ASSERT_EQ(anon.status, 200);
  EXPECT_EQ(anon.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(anon.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(anon.headers.Has("Access-Control-Allow-Origin"));
  const std::string& p = anon.body;
  EXPECT_TRUE(has(p, "<title>Dovrane</title>"));
  EXPECT_TRUE(has(p, "<h1>Dovrane</h1>"));
  EXPECT_TRUE(has(p, "href=\"/api/v1/apps\""));
  EXPECT_TRUE(has(p, "href=\"/keys.json\""));
  EXPECT_TRUE(has(p, "<a href=\"/bin/\">Tool &lt;Suite&gt; &amp; Co</a>"));
  EXPECT_TRUE(has(p, "bin &middot; binary"));
  EXPECT_FALSE(has(p, "Tool <Suite>"));
  EXPECT_FALSE(has(p, "/c2/"));
  EXPECT_FALSE(has(p, "class=\"tag\">token"));
  EXPECT_LT(p.find("/bin/"), p.find("/c1/"));
  selfContained(p);

  Answer reader = Do("GET", "/", {{"Authorization", Reader()}});
  EXPECT_TRUE(has(reader.body, "<a href=\"/c2/\">Secret</a>"));
  EXPECT_TRUE(has(reader.body, "<span class=\"tag\">token</span>"));

  // A catalogue without apps.
  Start();
  // This server is built from Deps and driven through Handle directly rather than through Do; the
  // body is read before Finish is called.
  auto empty = server::New(server::Deps{cfg_, DiscardLogger(), svc_, nullptr}).value();
  server::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/";
  req.host = "dl.example.com";
  server::Response res;
  empty->Handle(req, res);
  EXPECT_TRUE(has(res.TextBody(), "<li class=\"meta\">No apps.</li>"));
  res.Finish(req, 0);
}

// Links inside the app's folder, index.json and channels/, stay relative; links that leave it go
// through the public base. The listing, unlike the index, carries the CORS header.
TEST_F(Pages, Listing) {
  Answer a = Do("GET", "/bin/");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  const std::string& p = a.body;
  const std::string base = "https://dl.example.com";
  EXPECT_TRUE(has(p, "<title>Tool &lt;Suite&gt; &amp; Co</title>"));
  EXPECT_TRUE(has(p, "<h1>Tool &lt;Suite&gt; &amp; Co</h1>"));
  // Every link that leaves the app's folder goes through the public base,
  // so the page works on a mapped host too.
  EXPECT_TRUE(has(p, "<a href=\"" + base + "/\">Dovrane</a>"));
  EXPECT_TRUE(has(p, "<a href=\"" + base + "/keys.json\">keys.json</a>"));
  EXPECT_TRUE(has(p, "Stable: 1.1.0 &middot; <a href=\"index.json\">index.json</a>"));
  EXPECT_TRUE(has(p, "<a href=\"channels/stable.json\">stable.json</a>"));
  EXPECT_TRUE(has(p, "<a href=\"channels/stable.json.minisig2\">its signature</a>"));
  EXPECT_TRUE(has(p, "minisign -V"));
  EXPECT_TRUE(has(p, "sha256sum --check --ignore-missing SHA256SUMS"));

  // The latest-download buttons come before every version section.
  size_t latest = p.find("Download the latest");
  ASSERT_NE(latest, std::string::npos);
  EXPECT_TRUE(has(p, "<a class=\"button\" href=\"" + base +
                         "/bin/latest/linux-amd64.tgz\">linux-amd64 &middot; tgz</a>"));
  EXPECT_TRUE(has(p, "<a class=\"button\" href=\"" + base +
                         "/bin/latest/windows-amd64.zip\">windows-amd64 &middot; zip</a>"));
  EXPECT_TRUE(has(p, "These links always serve the current stable version."));

  // Versions newest first: 1.1.0 stable and signed, 1.0.0 signed, 0.9.0
  // unsigned.
  size_t v110 = p.find("<h2>1.1.0"), v100 = p.find("<h2>1.0.0"), v090 = p.find("<h2>0.9.0");
  ASSERT_NE(v110, std::string::npos);
  EXPECT_LT(latest, v110);
  EXPECT_LT(v110, v100);
  EXPECT_LT(v100, v090);
  // Slicing between headings keeps each version's checks inside its own section, so a tag found in
  // 1.1.0 cannot pass a check meant for 1.0.0.
  std::string s110 = p.substr(v110, v100 - v110), s100 = p.substr(v100, v090 - v100),
              s090 = p.substr(v090);
  EXPECT_TRUE(has(s110, "<span class=\"tag\">stable</span>"));
  EXPECT_TRUE(has(s110, "<span class=\"tag ok\">signed</span>"));
  EXPECT_TRUE(has(s110, "2026-01-01"));
  // versionCode is shown for APK versions, as the last test checks.
  EXPECT_FALSE(has(s110, "versionCode"));
  const std::string id = appKey_.Public().IdText();
  EXPECT_TRUE(has(s110, "Signed by release <code>" + id + "</code>"));
  EXPECT_TRUE(has(s110, "<a href=\"" + base + "/bin/1.1.0/SHA256SUMS\">SHA256SUMS</a>"));
  EXPECT_TRUE(has(s110, "<a href=\"" + base + "/bin/1.1.0/SHA256SUMS.minisig2\">signature</a>"));
  EXPECT_TRUE(has(s110, "<a href=\"" + base + "/bin/1.1.0/tool_linux.tgz\">tool_linux.tgz</a>"));
  EXPECT_TRUE(has(s110, "<td>linux-amd64 &middot; tgz</td><td class=\"size\">1000 B</td>"));
  EXPECT_TRUE(has(s110, "<code>" + signing::SHA256Hex(tgz_) + "</code>"));
  EXPECT_TRUE(has(s110, "<pre class=\"notes\">Fixes &lt;b&gt;bold&lt;/b&gt; &amp; more</pre>"));
  EXPECT_FALSE(has(s100, "tag\">stable"));
  EXPECT_TRUE(has(s100, "tag ok\">signed"));
  EXPECT_FALSE(has(s100, "class=\"notes\""));
  EXPECT_TRUE(has(s090, "<span class=\"tag bad\" title=\"No signature: check this version's "
                        "files by other means\">unsigned</span>"));
  EXPECT_TRUE(has(s090, "No signature &middot; <a href=\"" + base +
                            "/bin/0.9.0/SHA256SUMS\">SHA256SUMS</a> (unsigned)"));
  EXPECT_FALSE(has(s090, "signature</a>"));
  selfContained(p);

  // A signer the keys document no longer names shows its id alone.
  Answer c1 = Do("GET", "/c1/");
  EXPECT_TRUE(has(c1.body, "Signed by release <code>"));
}

// The verify box names the tool that reads the app's key: Debian's minisign
// reads Ed25519 keys only, dovrane's own verifier SLH-DSA ones as well.
TEST_F(Pages, TheVerifyBoxNamesAToolThatReadsTheAppsKey) {
  // A root-signed keys document names the Ed25519 app key for bin and c1 and an SLH-DSA key for c1
  // and c3. The table shows the rule: any SLH-DSA key for the app picks the dovrane command,
  // otherwise minisign, including c2, which has no key listed.
  signing::SecretKey slh = signing::GenerateSecretKey(signing::KeyAlgorithm::kSLHDSA);
  signing::KeyList list{.Issued = now_,
                        .Expires = now_ + std::chrono::hours(24),
                        .Keys = {{appKey_.Public().IdText(), "release", appKey_.Public().Base64(), {"bin", "c1"}},
                                 {slh.Public().IdText(), "pq", slh.Public().Base64(), {"c1", "c3"}}}};
  // The same string is signed and sent, so the signature covers exactly the stored bytes.
  std::string doc = list.JSON();
  auto put = svc_->Keys().Put(Admin(), doc, signing::Sign(root_, doc, now_));
  ASSERT_TRUE(put) << put.error().message();
  const std::string minisign = "minisign -V -P &lt;app public key&gt; -m SHA256SUMS -x SHA256SUMS.minisig2";
  const std::string dovrane = "dovrane key verify &lt;app public key file&gt; SHA256SUMS -x SHA256SUMS.minisig2";
  struct Case {
    std::string path;
    bool slhdsa;
  } cases[] = {
      {"/bin/", false},  // Ed25519 only
      {"/c1/", true},    // both: dovrane reads both
      {"/c3/", true},    // SLH-DSA only
      {"/c2/", false},   // no key listed for it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Do("GET", c.path, {{"Authorization", Reader()}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(has(a.body, dovrane), c.slhdsa);
    EXPECT_EQ(has(a.body, minisign), !c.slhdsa);
    EXPECT_EQ(has(a.body, "This app's key is SLH-DSA"), c.slhdsa);
    EXPECT_TRUE(has(a.body, "sha256sum --check --ignore-missing SHA256SUMS"));
  }
}

TEST_F(Pages, ListingWithoutStableOrVersions) {
  Answer a = Do("GET", "/c3/");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "<section class=\"meta\">No versions yet.</section>"));
  EXPECT_FALSE(has(a.body, "Stable:"));
  EXPECT_FALSE(has(a.body, "stable.json"));
  EXPECT_FALSE(has(a.body, "Download the latest"));
  EXPECT_TRUE(has(a.body, "<a href=\"index.json\">index.json</a> &middot; <a href=\""));
  selfContained(a.body);

  PublishPlain("c3", "1.0.0");
  Answer unsignedOnly = Do("GET", "/c3/");
  EXPECT_TRUE(has(unsignedOnly.body, "<h2>1.0.0"));
  EXPECT_FALSE(has(unsignedOnly.body, "Download the latest"));
  EXPECT_FALSE(has(unsignedOnly.body, "No versions yet."));
}

// The token app's listing is reachable with reader credentials and links its files through the
// public base.
TEST_F(Pages, TokenAppListing) {
  Answer a = Do("GET", "/c2/", {{"Authorization", Reader()}});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "<h1>Secret</h1>"));
  EXPECT_TRUE(has(a.body, "Stable: 1.0.0"));
  EXPECT_TRUE(has(a.body, "https://dl.example.com/c2/1.0.0/secret.bin"));
}

// The breadcrumb leads through the public base back to the index and the app; the heading names
// the stable version, 1.1.0.
TEST_F(Pages, LatestPage) {
  Answer a = Do("GET", "/bin/latest");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  const std::string& p = a.body;
  EXPECT_TRUE(has(p, "<title>Tool &lt;Suite&gt; &amp; Co</title>"));
  EXPECT_TRUE(has(p, "<a href=\"https://dl.example.com/\">Dovrane</a> / "
                     "<a href=\"https://dl.example.com/bin/\">Tool &lt;Suite&gt; &amp; Co</a>"));
  EXPECT_TRUE(has(p, "<h1>Tool &lt;Suite&gt; &amp; Co 1.1.0</h1>"));
  EXPECT_TRUE(has(p, "The current stable version. Each link always serves the latest one."));
  EXPECT_TRUE(has(p, "href=\"https://dl.example.com/bin/latest/linux-amd64.tgz\">linux-amd64 &middot; tgz</a>"));
  EXPECT_TRUE(has(p, "href=\"https://dl.example.com/bin/latest/windows-amd64.zip\">windows-amd64 &middot; zip</a>"));
  selfContained(p);
}

// The app name and release notes try to break out of text, attributes and the notes block; on both
// the index and the listing everything stays escaped and self-contained, and the notes' braces
// appear as written.
TEST_F(Pages, HostileNamesAndNotesAreEscaped) {
  auto st = svc_->Apps().Save(Admin(), "c4", {.Name = "<script>alert('x')</script>\" onmouseover=\"x",
                                          .Kind = "binary", .Access = "public"});
  ASSERT_TRUE(st);
  Publish("c4", "1.0.0", {File("x.bin", "any", "bin", "x")},
          "</pre><script>alert(1)</script><a href=\"https://evil.example/\">x</a>{{Base}}");
  Move("c4", "1.0.0");
  for (std::string path : {"/", "/c4/"}) {
    SCOPED_TRACE(path);
    Answer a = Do("GET", path);
    ASSERT_EQ(a.status, 200);
    selfContained(a.body);
    EXPECT_TRUE(has(a.body, "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&quot; onmouseover=&quot;x"));
  }
  Answer listing = Do("GET", "/c4/");
  EXPECT_TRUE(has(listing.body, "&lt;/pre&gt;&lt;script&gt;alert(1)"));
  // User text is never read as a template.
  EXPECT_TRUE(has(listing.body, "{{Base}}</pre>"));
}

// HEAD returns the page's status and content type with an empty body.
TEST_F(Pages, HeadOfAPageHasNoBody) {
  Answer a = Do("HEAD", "/bin/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=UTF-8");
}

// The regex only requires a positive number with no leading zero after the date, not one exact
// value.
TEST_F(Pages, VersionCodeOfAnAPKVersion) {
  Publish("droid", "1.0.0", {APK("app_2.apk", "app.apk")});
  Answer a = Do("GET", "/droid/");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(RE2::PartialMatch(a.body, R"(2026-01-01 &middot; versionCode [1-9][0-9]*</span>)"))
      << a.body;
}

}  // namespace
}  // namespace dovrane::testing
