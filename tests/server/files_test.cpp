// Downloads: the path grammar for a public and a token app, byte ranges,
// conditional requests, the headers of file answers and of their errors,
// HEAD, the last-seen record of token holders, and the loopback names of a
// public URL on this machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/conditional.h"
#include "server/files.h"
#include "protocol/range.h"
#include "serving_fixture.h"
#include "service/objects.h"
#include "signing/documents.h"

namespace dovrane::testing {
namespace {

using server::byteRange;
using server::ByteRange;
using server::notModified;
using server::Request;

Request withHeaders(std::string method, std::vector<std::pair<std::string, std::string>> h) {
  Request r;
  r.method = std::move(method);
  for (auto& [k, v] : h) r.headers.Add(k, v);
  return r;
}

// Each case gives a method, headers and a file size, and expects either the range byteRange picks
// or a bad range. For example, "bytes=-100" on 1000 bytes is the last 100, so first 900 and length
// 100. "bytes=900-5000" has its end clamped to byte 999, which also gives length 100.
TEST(ByteRange, Table) {
  const std::string etag = "\"abc\"";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t size;
    // A nullopt case must fail with kBadRange. Through the routes that failure becomes a 416, as
    // ErrorAnswersCarryNoFileHeaders shows.
    std::optional<ByteRange> want;  // nullopt: bad range
  };
  // Used when the Range header is ignored. partial false means a 200 with the full body rather
  // than a 206.
  const ByteRange whole{0, 1000, false};
  const std::vector<Case> cases = {
      {"GET", {}, 1000, whole},
      {"GET", {{"Range", "bytes=0-99"}}, 1000, ByteRange{0, 100, true}},
      {"GET", {{"Range", "bytes=-100"}}, 1000, ByteRange{900, 100, true}},
      {"GET", {{"Range", "bytes=900-5000"}}, 1000, ByteRange{900, 100, true}},
      {"GET", {{"Range", "bytes=999-"}}, 1000, ByteRange{999, 1, true}},
      {"GET", {{"Range", "bytes=0-"}}, 1000, ByteRange{0, 1000, true}},
      {"GET", {{"Range", "bytes=-5000"}}, 1000, ByteRange{0, 1000, true}},
      {"GET", {{"Range", "bytes=5-5"}}, 1000, ByteRange{5, 1, true}},
      // Past the end, malformed, or nothing of the file: 416.
      {"GET", {{"Range", "bytes=1000-"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=1000-2000"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=99-0"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=5"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes="}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=-"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=-0"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=a-5"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes= 0-5"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=+1-5"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=0-99999999999999999999"}}, 1000, std::nullopt},
      {"GET", {{"Range", "bytes=0-"}}, 0, std::nullopt},
      {"GET", {{"Range", "bytes=-1"}}, 0, std::nullopt},
      // Several ranges or another unit: the whole file.
      {"GET", {{"Range", "bytes=0-1,5-6"}}, 1000, whole},
      {"GET", {{"Range", "bytes=0-1, 5-6"}}, 1000, whole},
      {"GET", {{"Range", "items=0-1"}}, 1000, whole},
      {"GET", {{"Range", "Bytes=0-1"}}, 1000, whole},
      {"GET", {{"Range", "0-1"}}, 1000, whole},
      // Only GET; If-Range must be the tag exactly.
      {"HEAD", {{"Range", "bytes=0-99"}}, 1000, whole},
      {"GET", {{"Range", "bytes=0-99"}, {"If-Range", etag}}, 1000, ByteRange{0, 100, true}},
      {"GET", {{"Range", "bytes=0-99"}, {"If-Range", "\"other\""}}, 1000, whole},
      {"GET", {{"Range", "bytes=0-99"}, {"If-Range", "W/\"abc\""}}, 1000, whole},
      {"GET", {{"Range", "bytes=0-99"}, {"If-Range", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 1000, whole},
      {"GET", {{"Range", "bytes=0-99"}, {"If-Range", ""}}, 1000, whole},
  };
  for (const auto& c : cases) {
    Request r = withHeaders(c.method, c.headers);
    // Labels each failure with the method, Range, If-Range and size, so one bad row among the many
    // can be found.
    SCOPED_TRACE(c.method + " " + std::string(r.headers.Get("Range")) + " If-Range " +
                 std::string(r.headers.Get("If-Range")) + " size " + std::to_string(c.size));
    // The etag passed here is what If-Range must equal exactly. A weak form, another tag, a date
    // or an empty value all drop back to the whole file.
    auto got = byteRange(r, etag, c.size);
    // A bad range must come back as an error rather than as the whole file, and the error must be
    // kBadRange, so a caller can answer 416 and not some other failure.
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(server::kBadRange));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // All three fields are compared. partial is what tells "bytes=0-" (a 206 covering all 1000
    // bytes) apart from no Range at all (a 200).
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->length, c.want->length);
    EXPECT_EQ(got->partial, c.want->partial);
  }
}

// notModified decides a 304 from the request's validators. A non-empty If-None-Match decides
// alone, comparing tags weakly, with "*" matching anything. An empty list counts as absent.
// If-Modified-Since is used only when byDate is true and no tag list decides.
TEST(NotModified, Table) {
  const std::string etag = "\"abc\"";
  // The half second matters: HTTP dates carry whole seconds, so the "same second" row expects 304
  // even though the file is half a second newer than the date sent.
  const Time modified = FromUnix(1767225600, 500000000);  // 2026-01-01 00:00:00.5 UTC
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // false for answers whose name can serve other bytes later, such as the latest shortcut. Only
    // the tag may then yield 304.
    bool byDate;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no validators", {}, true, false},
      {"tag", {{"If-None-Match", etag}}, true, true},
      {"weak tag", {{"If-None-Match", "W/" + etag}}, true, true},
      {"list with blanks", {{"If-None-Match", " \"x\" ,  W/ \"abc\" "}}, true, true},
      {"star", {{"If-None-Match", "*"}}, true, true},
      {"unquoted", {{"If-None-Match", "abc"}}, true, false},
      {"other tag beats a matching date",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, true,
       false},
      {"empty tag list is absent",
       {{"If-None-Match", ""}, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, true, true},
      {"same second", {{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, true, true},
      {"a second before", {{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, true, false},
      {"RFC 850", {{"If-Modified-Since", "Thursday, 01-Jan-26 00:00:00 GMT"}}, true, true},
      {"asctime", {{"If-Modified-Since", "Thu Jan  1 00:00:00 2026"}}, true, true},
      {"asctime a day before", {{"If-Modified-Since", "Wed Dec 31 00:00:00 2025"}}, true, false},
      {"not a date", {{"If-Modified-Since", "yesterday"}}, true, false},
      {"date on a changing answer", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, false,
       false},
      {"tag on a changing answer", {{"If-None-Match", etag}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is checked as a GET.
    EXPECT_EQ(notModified(withHeaders("GET", c.headers), etag, modified, c.byDate), c.want);
  }
}

// Each name must come out as one quoted header value. Quotes and backslashes are
// backslash-escaped, and CR, LF and NUL each become "_". Each non-ASCII byte also becomes "_" in
// filename, while filename* carries the exact bytes percent-encoded as UTF-8. So the two-byte
// sequence in the last row gives "__" and %C3%A9.
TEST(ContentDisposition, NamesNeverBreakTheHeader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app-1.2.3.apk", "attachment; filename=\"app-1.2.3.apk\""},
      {"a\"b.bin", "attachment; filename=\"a\\\"b.bin\""},
      {"a\\b", "attachment; filename=\"a\\\\b\""},
      {"a\r\nSet-Cookie: x=1", "attachment; filename=\"a__Set-Cookie: x=1\""},
      {std::string("nul\0.bin", 8), "attachment; filename=\"nul_.bin\""},
      {"caf\xc3\xa9.zip", "attachment; filename=\"caf__.zip\"; filename*=UTF-8''caf%C3%A9.zip"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(server::contentDisposition(name), want);
}

// Runs against ServingFixture's seeded service and server. The apps, versions and bytes expected
// below (bin, tgz_, "the one file", "secret bytes") come from that fixture.
class Files : public ServingFixture {};

TEST_F(Files, PathTable) {
  const std::string html = "text/html; charset=UTF-8", json = "application/json",
                    text = "text/plain; charset=utf-8";
  // Files under a version path name fixed bytes, so they may be cached for a year. Files of the
  // token app are marked private so that shared caches keep no copy.
  const std::string year = "public, max-age=31536000, immutable", priv = "private, no-cache";
  // The expected bodies of sums, signatures, manifests and keys are taken from the service itself,
  // so the table checks that the routes serve exactly what the service holds.
  auto sums = svc_->Versions().Get("bin", "1.1.0");
  ASSERT_TRUE(sums);
  auto sumsDoc = svc_->Versions().Sums(*sums);
  ASSERT_TRUE(sumsDoc);
  auto stable = svc_->Channels().Current(*svc_->Apps().Get(Admin(), "bin"), "stable");
  ASSERT_TRUE(stable);
  const std::string manifest = Object(stable->Manifest);
  const std::string manifestSig = Object(stable->Manifest + ".minisig");
  auto keys = svc_->Keys().Document();
  ASSERT_TRUE(keys);
  // Every 404 below must carry this exact JSON body, including its trailing newline.
  const std::string notFound = "{\"error\":\"not found\"}\n";

  struct Case {
    std::string path;
    bool reader;  // with the token that covers c2
    int status;
    std::string type, cache, body;  // body "" is not compared
  };
  // Notable rows: ".minisig2" serves the same signature as ".minisig". "%5F" decodes to "_" and
  // names the same file, while an encoded "/" or ".." does not. The 0.9.0 sums exist but have no
  // signature to serve. The token app answers 404 everywhere without the token.
  const std::vector<Case> cases = {
      {"/", false, 200, html, "no-cache", ""},
      {"/keys.json", false, 200, json, "no-cache", keys->document},
      {"/keys.json.minisig", false, 200, text, "no-cache", keys->signature},
      {"/keys.json.minisig2", false, 200, text, "no-cache", keys->signature},
      {"/bin/", false, 200, html, "no-cache", ""},
      {"/bin/index.json", false, 200, json, "no-cache", ""},
      {"/bin/1.1.0/tool_linux.tgz", false, 200, "application/gzip", year, tgz_},
      {"/bin/1.1.0/tool_windows.zip", false, 200, "application/zip", year, "zip bytes"},
      {"/bin/1.1.0/tool%5Flinux.tgz", false, 200, "application/gzip", year, tgz_},
      {"/bin/0.9.0/plain.bin", false, 200, "application/octet-stream", year, "v0.9.0"},
      {"/bin/1.1.0/SHA256SUMS", false, 200, text, year, sumsDoc->text},
      {"/bin/1.1.0/SHA256SUMS.minisig", false, 200, text, year, *sumsDoc->signature},
      {"/bin/1.1.0/SHA256SUMS.minisig2", false, 200, text, year, *sumsDoc->signature},
      {"/bin/0.9.0/SHA256SUMS", false, 200, text, year, ""},
      {"/bin/0.9.0/SHA256SUMS.minisig", false, 404, json, "no-store", notFound},
      {"/bin/1.1.0/SHA256SUMS.txt", false, 404, json, "no-store", notFound},
      {"/bin/channels/stable.json", false, 200, json, "no-cache", manifest},
      {"/bin/channels/stable.json.minisig", false, 200, text, "no-cache", manifestSig},
      {"/bin/channels/stable.json.minisig2", false, 200, text, "no-cache", manifestSig},
      {"/bin/channels/stable", false, 404, json, "no-store", notFound},
      {"/bin/channels/beta.json", false, 404, json, "no-store", notFound},
      {"/bin/latest", false, 200, html, "no-cache", ""},
      {"/bin/latest/", false, 200, html, "no-cache", ""},
      {"/bin/latest/linux-amd64.tgz", false, 200, "application/gzip", "no-cache", tgz_},
      {"/bin/latest/android", false, 404, json, "no-store", notFound},
      {"/bin/latest/android.apk", false, 404, json, "no-store", notFound},
      {"/bin/latest/a/b", false, 404, json, "no-store", notFound},
      {"/bin/1.1.0/a/b", false, 404, json, "no-store", notFound},
      {"/bin/9.9.9/app.bin", false, 404, json, "no-store", notFound},
      {"/c1/latest", false, 200, "application/octet-stream", "no-cache", "the one file"},
      {"/c3/", false, 200, html, "no-cache", ""},
      {"/c3/latest", false, 404, json, "no-store", notFound},
      {"/nosuch/", false, 404, json, "no-store", notFound},
      // Encoded separators, dot segments and NUL name nothing.
      {"/bin/1.1.0%2Ftool_linux.tgz", false, 404, json, "no-store", notFound},
      {"/bin/%2e%2e/keys.json", false, 404, json, "no-store", notFound},
      {"/bin/1.1.0/../1.1.0/tool_linux.tgz", false, 404, json, "no-store", notFound},
      {"/bin/1.1.0/tool_linux.tgz%00", false, 404, json, "no-store", notFound},
      {"/%2e%2e/", false, 404, json, "no-store", notFound},
      {"/bin%2F1.1.0/tool_linux.tgz", false, 404, json, "no-store", notFound},
      // The token app: invisible without its token, private with it.
      {"/c2/", false, 404, json, "no-store", notFound},
      {"/c2/index.json", false, 404, json, "no-store", notFound},
      {"/c2/1.0.0/secret.bin", false, 404, json, "no-store", notFound},
      {"/c2/1.0.0/SHA256SUMS", false, 404, json, "no-store", notFound},
      {"/c2/channels/stable.json", false, 404, json, "no-store", notFound},
      {"/c2/latest", false, 404, json, "no-store", notFound},
      {"/c2/", true, 200, html, "no-cache", ""},
      {"/c2/index.json", true, 200, json, "no-cache", ""},
      {"/c2/1.0.0/secret.bin", true, 200, "application/octet-stream", priv, "secret bytes"},
      {"/c2/1.0.0/SHA256SUMS", true, 200, text, priv, ""},
      {"/c2/channels/stable.json", true, 200, json, "no-cache", ""},
      {"/c2/latest", true, 200, "application/octet-stream", priv, "secret bytes"},
      {"/c2/latest/linux-amd64.bin", true, 200, "application/octet-stream", priv, "secret bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.reader ? " (reader)" : ""));
    std::vector<std::pair<std::string, std::string>> h;
    // Reader() supplies the Authorization value of the token that covers the token app.
    if (c.reader) h.emplace_back("Authorization", Reader());
    Answer a = Do("GET", c.path, h);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.Header("Cache-Control"), c.cache);
    // Rows whose body is "" skip this check, since those pages are generated and are checked
    // elsewhere.
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
    // Everything but the index page may be read by other origins' scripts.
    bool corsWanted = c.status == 200 && c.path != "/";
    // On this table, 404 answers must carry no Allow-Origin header. The 416 and 500 answers in
    // ErrorAnswersCarryNoFileHeaders, by contrast, expect "*".
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), corsWanted ? "*" : "") ;
  }
}

TEST_F(Files, RedirectsAndTheTokenAppLooksUnknown) {
  // A slug without its trailing slash gets a 301 whether or not the app exists or is hidden behind
  // a token. The redirect therefore tells nothing about which slugs are real.
  for (std::string slug : {"bin", "nosuch", "c2"}) {
    Answer a = Do("GET", "/" + slug);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"), "/" + slug + "/");
    EXPECT_EQ(a.body, "");
  }
  // Location keeps the path in its raw percent-encoded form rather than decoding "%20".
  EXPECT_EQ(Do("GET", "/a%20b").Header("Location"), "/a%20b/");
  // Same status, headers and body as an app that does not exist.
  for (std::string rest : {"/", "/1.0.0/secret.bin", "/latest", "/index.json"}) {
    SCOPED_TRACE(rest);
    // Comparing every header, not just status and body, means no detail of the answer can tell a
    // token app from an unknown slug.
    Answer hidden = Do("GET", "/c2" + rest), unknown = Do("GET", "/zz" + rest);
    EXPECT_EQ(hidden.status, unknown.status);
    EXPECT_EQ(hidden.body, unknown.body);
    EXPECT_EQ(hidden.headers.All(), unknown.headers.All());
  }
}

TEST_F(Files, FileHeaders) {
  auto vf = svc_->Versions().File("bin", "1.1.0", "tool_linux.tgz");
  ASSERT_TRUE(vf);
  Answer a = Do("GET", "/bin/1.1.0/tool_linux.tgz");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.streamed);
  // The tag is the file's SHA256 in quotes, so it changes only when the bytes do.
  EXPECT_EQ(a.Header("ETag"), "\"" + vf->file.SHA256 + "\"");
  EXPECT_EQ(a.Header("Last-Modified"), FormatHTTPDate(vf->file.CreatedAt));
  // Pins the literal text, so the date format itself is checked and not only agreement with
  // FormatHTTPDate.
  EXPECT_EQ(a.Header("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(a.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"tool_linux.tgz\"");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  // CORS hides these headers from cross-origin scripts unless they are listed here.
  EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), "ETag, Content-Length, Content-Range");
  EXPECT_EQ(a.Header("Content-Length"), "1000");
  // A whole 200 answer has no Content-Range.
  EXPECT_FALSE(a.headers.Has("Content-Range"));

  // HEAD: the same headers, no body.
  Answer head = Do("HEAD", "/bin/1.1.0/tool_linux.tgz", {{"Range", "bytes=0-9"}});
  // HEAD still answers 200 with the full length even though a Range was sent, because byteRange
  // honours ranges only on GET, as in the table above.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
  // Every header of the GET answer must appear with the same value on the HEAD answer.
  for (const auto& [k, v] : a.headers.All()) EXPECT_EQ(head.Header(k), v) << k;
}

TEST_F(Files, RangesThroughTheRoutes) {
  Answer part = Do("GET", "/bin/1.1.0/tool_linux.tgz", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  // Content-Range names the last byte inclusively, computed as first + length - 1. So 0-99 covers
  // 100 bytes of 1000.
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(part.Header("Content-Length"), "100");
  EXPECT_EQ(part.body, tgz_.substr(0, 100));
  EXPECT_EQ(part.Header("Content-Disposition"), "attachment; filename=\"tool_linux.tgz\"");

  // The latest shortcut honours ranges too. "-100" on 1000 bytes becomes 900-999.
  Answer tail = Do("GET", "/bin/latest/linux-amd64.tgz", {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.Header("Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(tail.body, tgz_.substr(900));

  Answer several = Do("GET", "/bin/1.1.0/tool_linux.tgz", {{"Range", "bytes=0-1,5-6"}});
  // Several ranges are not served as multipart. The whole file comes back with 200.
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, tgz_);

  // A range is opened as a range: the stream starts at its first byte and
  // holds its length, on a descriptor the transport hands to sendfile(2).
  server::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/bin/1.1.0/tool_linux.tgz";
  // The host must match the public URL's host. Another host gets 404, as
  // LoopbackNamesReachAPublicURLOnThisMachine shows.
  req.host = "dl.example.com";
  // 900-949 is inclusive, so the stream should start at offset 900 and hold 50 bytes.
  req.headers.Add("Range", "bytes=900-949");
  server::Response res;
  server_->Handle(req, res);
  ASSERT_EQ(res.Status(), 206);
  ASSERT_NE(res.StreamBody(), nullptr);
  // A real descriptor, not just an in-memory body.
  EXPECT_GE(res.StreamBody()->Fd(), 0);
  EXPECT_EQ(res.StreamBody()->FdOffset(), 900);
  EXPECT_EQ(res.StreamBody()->Remaining(), 50);
  EXPECT_EQ(res.Length(), 50);
  // Completes the response as the transport would. 0 is passed because no body was read here.
  res.Finish(req, 0);
}

TEST_F(Files, ErrorAnswersCarryNoFileHeaders) {
  // Error answers are JSON, never cached, and open to any origin. They must carry none of the
  // headers that describe a file.
  auto noFileHeaders = [](const Answer& a) {
    for (const char* h : {"ETag", "Last-Modified", "Content-Disposition", "Accept-Ranges",
                          "X-Content-Type-Options"})
      EXPECT_FALSE(a.headers.Has(h)) << h;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  };
  Answer past = Do("GET", "/bin/1.1.0/tool_linux.tgz", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(past.status, 416);
  // With no satisfiable range, Content-Range still reports the size after "*".
  EXPECT_EQ(past.Header("Content-Range"), "bytes */1000");
  EXPECT_EQ(past.body, "{\"error\":\"range not satisfiable\"}\n");
  noFileHeaders(past);

  // The blob is gone from the store: GET and HEAD fail alike.
  auto vf = svc_->Versions().File("c1", "2.0.0", "one.bin");
  ASSERT_TRUE(vf);
  // The HEAD before deletion shows the path is valid, so the later failure comes from the missing
  // blob alone.
  EXPECT_EQ(Do("HEAD", "/c1/2.0.0/one.bin").status, 200);
  ASSERT_TRUE(svc_->Store().Delete(vf->file.ObjectKey));
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer gone = Do(method, "/c1/2.0.0/one.bin");
    // The version record still names the file, so the answer is a 500, not the 404 of an unknown
    // path.
    EXPECT_EQ(gone.status, 500);
    noFileHeaders(gone);
    EXPECT_FALSE(gone.headers.Has("Content-Range"));
  }
}

TEST_F(Files, ConditionalRequestsThroughTheRoutes) {
  auto vf = svc_->Versions().File("bin", "1.1.0", "tool_linux.tgz");
  ASSERT_TRUE(vf);
  const std::string etag = "\"" + vf->file.SHA256 + "\"";
  const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";

  // A weak tag from the client matches the file's strong tag.
  Answer byTag = Do("GET", "/bin/1.1.0/tool_linux.tgz", {{"If-None-Match", "W/" + etag}});
  EXPECT_EQ(byTag.status, 304);
  EXPECT_EQ(byTag.body, "");
  EXPECT_EQ(byTag.Header("ETag"), etag);
  // A 304 still carries the ETag and the year-long Cache-Control.
  EXPECT_EQ(byTag.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Do("GET", "/bin/1.1.0/tool_linux.tgz", {{"If-Modified-Since", later}}).status, 304);
  EXPECT_EQ(Do("HEAD", "/bin/1.1.0/tool_linux.tgz", {{"If-None-Match", "*"}}).status, 304);
  // A tag that does not match decides alone, even though the date would have matched.
  EXPECT_EQ(Do("GET", "/bin/1.1.0/tool_linux.tgz",
               {{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}})
                .status,
            200);

  // The latest shortcut answers by its tag only, and offers no date to
  // compare.
  EXPECT_EQ(Do("GET", "/bin/latest/linux-amd64.tgz", {{"If-None-Match", etag}}).status, 304);
  // A later date is ignored here, because the name can serve other bytes after a move.
  Answer latest = Do("GET", "/bin/latest/linux-amd64.tgz", {{"If-Modified-Since", later}});
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.Header("ETag"), etag);
  EXPECT_FALSE(latest.headers.Has("Last-Modified"));
  EXPECT_FALSE(Do("GET", "/c1/latest").headers.Has("Last-Modified"));
}

// An autoindex folder's ".sha256" companions revalidate as their files do,
// so that a mirror (wget -N) fetches neither again: a tag of their own and,
// for a name that carries its version, the file's date.
TEST_F(Files, AutoindexChecksumsRevalidateAsTheirFilesDo) {
  Publish("c3", "3.0.0", {File("c3_3.0.0.bin", "any", "bin", "three")});
  for (const char* app : {"c3", "bin"}) {
    // Saves a mapping for the host mirror.test at "/<app>/" to the app in autoindex mode, so that
    // requests to that host below go through the folder listing.
    auto st = svc_->Domains().Save(Admin(), {"mirror.test", std::string("/") + app + "/", app, "autoindex", ""});
    ASSERT_TRUE(st) << st.error().message();
  }
  const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";
  struct Case {
    std::string path, file;  // the companion and its file
    bool immutable;
  } cases[] = {{"/c3/c3_3.0.0.bin.sha256", "/c3/c3_3.0.0.bin", true}, {"/bin/app.bin.sha256", "/bin/app.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer file = Do("GET", c.file, {}, "mirror.test");
    Answer sums = Do("GET", c.path, {}, "mirror.test");
    ASSERT_EQ(sums.status, 200) << sums.body;
    const std::string etag = sums.Header("ETag");
    EXPECT_FALSE(etag.empty());
    // The companion is a different document from its file, so its tag must differ.
    EXPECT_NE(etag, file.Header("ETag"));  // another document, another tag
    EXPECT_EQ(sums.Header("Last-Modified"), c.immutable ? file.Header("Last-Modified") : "");
    EXPECT_EQ(sums.Header("Cache-Control"), file.Header("Cache-Control"));
    for (const std::string& method : {"GET", "HEAD"}) {
      Answer byTag = Do(method, c.path, {{"If-None-Match", etag}}, "mirror.test");
      EXPECT_EQ(byTag.status, 304) << method;
      EXPECT_EQ(byTag.body, "");
      EXPECT_EQ(byTag.Header("ETag"), etag);
    }
    // The file's own tag must not validate the companion.
    EXPECT_EQ(Do("GET", c.path, {{"If-None-Match", file.Header("ETag")}}, "mirror.test").status, 200);
    // By date only where the name can never serve other bytes.
    Answer byDate = Do("GET", c.path, {{"If-Modified-Since", later}}, "mirror.test");
    EXPECT_EQ(byDate.status, c.immutable ? 304 : 200);
    if (c.immutable) {
      // A date equal to the companion's Last-Modified also counts as not modified.
      EXPECT_EQ(Do("GET", c.path, {{"If-Modified-Since", sums.Header("Last-Modified")}}, "mirror.test").status,
                304);
    }
  }
}

// After a rollback the file that the latest path names is older than the
// one a client fetched before: a client that revalidates by date alone
// (curl -z, wget -N) must get the older file, not 304.
TEST_F(Files, RollbackIsSeenByDateOnlyClients) {
  // Advances the fixture's clock, so the newer version gets a later date than the version rolled
  // back to.
  now_ += std::chrono::hours(1);
  Publish("c1", "2.1.0", {File("one.bin", "any", "bin", "the newer file")});
  Move("c1", "2.1.0");
  Answer newer = Do("GET", "/c1/latest/any.bin");
  ASSERT_EQ(newer.body, "the newer file");
  // Moves back, so the latest path again serves the older file.
  Move("c1", "2.0.0");
  for (std::string path : {"/c1/latest/any.bin", "/c1/latest"}) {
    SCOPED_TRACE(path);
    // The older file's date is before the one the client sends. A date comparison would wrongly
    // answer 304, which is why the latest path ignores dates.
    Answer again = Do("GET", path, {{"If-Modified-Since", newer.Header("Last-Modified")}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "the one file");
    // The newer file's tag does not match the older bytes.
    EXPECT_EQ(Do("GET", path, {{"If-None-Match", newer.Header("ETag")}}).status, 200);
  }
}

TEST_F(Files, WholeDownloadsByTokenHoldersAreSeen) {
  // Reads the reader token's LastSeenApp from the admin listing. "<missing>" signals that the
  // token was not found, which is distinct from an empty record.
  auto seenApp = [&]() -> std::string {
    auto tokens = svc_->Tokens().List(Admin());
    EXPECT_TRUE(tokens);
    for (const auto& t : *tokens)
      if (t.ID == readerID_) return t.LastSeenApp;
    return "<missing>";
  };
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", Reader()}};
  auto ranged = auth;
  ranged.emplace_back("Range", "bytes=0-3");
  EXPECT_EQ(Do("GET", "/c2/1.0.0/secret.bin", ranged).status, 206);
  EXPECT_EQ(Do("HEAD", "/c2/1.0.0/secret.bin", auth).status, 200);
  // A ranged GET (206) and a HEAD both leave the record empty. Only a whole GET counts as a
  // download.
  EXPECT_EQ(seenApp(), "");
  EXPECT_EQ(Do("GET", "/c2/1.0.0/secret.bin", auth).status, 200);
  EXPECT_EQ(seenApp(), "c2");
}

TEST_F(Files, IndexJSON) {
  Answer a = Do("GET", "/bin/index.json");
  ASSERT_EQ(a.status, 200);
  // The body ends with a newline.
  ASSERT_EQ(a.body.back(), '\n');
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["slug"], "bin");
  EXPECT_EQ(j["url"], "https://dl.example.com/bin/");
  EXPECT_EQ(j["channels"], nlohmann::json({{"stable", "1.1.0"}}));
  // Three versions, with the newest first.
  ASSERT_EQ(j["versions"].size(), 3u);
  const auto& v = j["versions"][0];
  EXPECT_EQ(v["version"], "1.1.0");
  EXPECT_EQ(v["notes"], "Fixes <b>bold</b> & more");
  EXPECT_EQ(v["sums_url"], "https://dl.example.com/bin/1.1.0/SHA256SUMS");
  EXPECT_EQ(v["files"][0]["url"], "https://dl.example.com/bin/1.1.0/tool_linux.tgz");
  EXPECT_EQ(v["yanked"], false);
  // A version without a signer has no "signed_by" key at all, rather than a null.
  EXPECT_FALSE(j["versions"][2].contains("signed_by"));
  // Keys in order, "<" and "&" escaped, indented only when asked.
  EXPECT_EQ(a.body.rfind("{\"access\":\"public\",\"channels\":{\"stable\":\"1.1.0\"},\"kind\":", 0),
            0u);
  EXPECT_NE(a.body.find("Fixes \\u003cb\\u003ebold"), std::string::npos);
  // "?pretty" indents by two spaces but parses to the same content.
  Answer pretty = Do("GET", "/bin/index.json?pretty");
  EXPECT_EQ(pretty.body.rfind("{\n  \"access\": \"public\",\n", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(pretty.body), j);

  // An app without a stable channel, and yanked versions left out.
  Answer empty = Do("GET", "/c3/index.json");
  // An app without a stable channel gets an empty object, not an absent or null field.
  EXPECT_EQ(nlohmann::json::parse(empty.body)["channels"], nlohmann::json::object());
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "bin", "1.0.0", "broken"));
  auto after = nlohmann::json::parse(Do("GET", "/bin/index.json").body);
  // The yanked 1.0.0 drops out, leaving 1.1.0 and then 0.9.0.
  ASSERT_EQ(after["versions"].size(), 2u);
  EXPECT_EQ(after["versions"][1]["version"], "0.9.0");
  // Its files stay reachable by their full path.
  EXPECT_EQ(Do("GET", "/bin/1.0.0/app.bin").status, 200);
}

TEST_F(Files, LoopbackNamesReachAPublicURLOnThisMachine) {
  // Builds a server from a copy of the fixture's config with only the public URL changed, so cfg_
  // itself is untouched.
  auto withPublic = [&](const std::string& url) {
    config::Config c = cfg_;
    c.server.public_url = url;
    return server::New(server::Deps{c, DiscardLogger(), svc_, nullptr}).value();
  };
  struct Case {
    std::string publicURL, host;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", 200},
      {"http://127.0.0.1:8080", "localhost:8080", 200},
      {"http://127.0.0.1:8080", "LOCALHOST", 200},
      {"http://127.0.0.1:8080", "[::1]:8080", 200},
      {"http://127.0.0.1:8080", "[::1]", 200},
      {"http://127.0.0.1:8080", "127.0.0.2:8080", 200},
      {"http://localhost:8080", "127.0.0.1:8080", 200},
      {"http://[::1]:8080", "localhost", 200},
      {"http://127.0.0.1:8080", "example.org", 404},
      {"http://127.0.0.1:8080", "localhost.example.org", 404},
      {"http://127.0.0.1:8080", "128.0.0.1", 404},
      // A public host that is not loopback keeps the strict rule.
      {"https://dl.example.com", "localhost", 404},
      {"https://dl.example.com", "127.0.0.1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publicURL + " " + c.host);
    auto s = withPublic(c.publicURL);
    server::Request req;
    req.method = "GET";
    req.path = req.rawPath = req.target = "/";
    req.host = c.host;
    server::Response res;
    s->Handle(req, res);
    EXPECT_EQ(res.Status(), c.status);
    // The index page's heading shows that the request reached the real root page rather than some
    // other 200 answer.
    if (c.status == 200) EXPECT_NE(res.TextBody().find("<h1>Dovrane</h1>"), std::string::npos);
    res.Finish(req, 0);
  }
}

}  // namespace
}  // namespace dovrane::testing
