// The S3 driver against a scripted stand-in for the answers a well-behaved
// server does not give: what exactly it asks for (Range headers), ranges
// ignored, bodies cut short, errors that are not S3's XML.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "s3_helpers.h"
#include "storage/s3/sigv4.h"
#include "storage/s3_store.h"
#include "support/storage_contract.h"

namespace dovrane::testing {
namespace {

using Handler = std::function<HttpAnswer(const HttpExchange&)>;

const std::string kObject = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// Answers HEAD on the bucket, then defers to the test's handler.
Handler withBucket(Handler h) {
  return [h](const HttpExchange& ex) {
    if (ex.method == "HEAD" && ex.target == "/bkt") return HttpAnswer{};
    return h(ex);
  };
}

std::shared_ptr<storage::Storage> standInStore(StandIn& s, int listPageSize = 1000) {
  S3Settings st;
  st.endpoint = s.url();
  st.bucket = "bkt";
  st.accessKey = "AKID";
  st.secretKey = "secret-never-shown";
  st.usePathStyle = true;
  storage::S3Options o;
  o.listPageSize = listPageSize;
  auto r = storage::OpenS3(st, o);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : nullptr;
}

TEST(S3Get, RangeHeadersAsAsked) {
  StandIn server(withBucket([](const HttpExchange& ex) {
    HttpAnswer a;
    if (ex.method == "HEAD") return a;
    a.body = kObject;
    auto r = ex.headers.find("range");
    if (r != ex.headers.end()) {
      // Serves "bytes=A-B" and "bytes=A-" like S3 does.
      std::string bounds = r->second.substr(6);
      size_t dash = bounds.find('-');
      size_t from = std::stoul(bounds.substr(0, dash));
      size_t to = dash + 1 < bounds.size() ? std::stoul(bounds.substr(dash + 1)) : kObject.size() - 1;
      a.status = 206;
      a.body = kObject.substr(from, to - from + 1);
    }
    return a;
  }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  struct Case {
    int64_t offset, length;
    std::string range;  // "": none
  } cases[] = {{0, -1, ""}, {10, 5, "bytes=10-14"}, {10, -1, "bytes=10-"}, {0, 100, "bytes=0-99"},
               {99, 1, "bytes=99-99"}, {0, -7, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.range);
    size_t before = server.requests().size();
    std::string want = c.length < 0 ? kObject.substr(c.offset) : kObject.substr(c.offset, c.length);
    EXPECT_EQ(ReadObject(*s, "k", c.offset, c.length), want);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/bkt/k");
    auto r = reqs.back().headers.find("range");
    if (c.range.empty()) EXPECT_EQ(r, reqs.back().headers.end());
    else if (r == reqs.back().headers.end()) ADD_FAILURE() << "no Range header";
    else EXPECT_EQ(r->second, c.range);
  }
  // Zero bytes: no invalid "bytes=10-9" (which a server would ignore and
  // answer with everything); only the existence is asked.
  size_t before = server.requests().size();
  EXPECT_EQ(ReadObject(*s, "k", 10, 0), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().method, "HEAD");
}

// A server (or proxy) that ignores Range and sends the whole object still
// gives the caller only the range.
TEST(S3Get, RangeIgnoredByTheServer) {
  StandIn server(withBucket([](const HttpExchange&) { return HttpAnswer{200, {}, kObject}; }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadObject(*s, "k", 10, 5), kObject.substr(10, 5));
  EXPECT_EQ(ReadObject(*s, "k", 90, -1), kObject.substr(90));
}

TEST(S3Get, ObjectVanishingMidRead) {
  StandIn server(withBucket([](const HttpExchange&) {
    HttpAnswer a{200, {}, std::string(200000, 'z')};
    a.sendOnly = 70000;
    return a;
  }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  auto g = s->Get("k", 0, -1);
  ASSERT_TRUE(g) << g.error().message();
  auto all = ReadAll(**g, 1 << 20);
  ASSERT_FALSE(all) << "a cut body must not read as a whole object";
  EXPECT_NE(all.error().message().find("transfer closed with 130000 bytes remaining"), std::string::npos)
      << all.error().message();
}

TEST(S3Errors, AnswersThatAreNotS3Xml) {
  struct Case {
    std::string name;
    HttpAnswer answer;
    std::string want;
    int requests;  // retried answers come more than once
  } cases[] = {
      {"html from a proxy", {502, {{"Content-Type", "text/html"}}, "<html><body>Bad Gateway</body></html>"},
       "s3 GetObject \"k\": HTTP 502 Bad Gateway: \"<html><body>Bad Gateway</body></html>\" (HTTP 502)", 3},
      {"plain text", {400, {}, "request rejected by policy\n"},
       "s3 GetObject \"k\": HTTP 400 Bad Request: \"request rejected by policy\" (HTTP 400)", 1},
      {"empty", {500, {}, ""}, "s3 GetObject \"k\": HTTP 500 Internal Server Error (HTTP 500)", 3},
      {"xml", {403, {}, S3ErrorXml("AccessDenied", "Access Denied")},
       "s3 GetObject \"k\": AccessDenied: Access Denied (HTTP 403, request id standin-1)", 1},
      {"xml not found", {404, {}, S3ErrorXml("NoSuchKey", "gone")}, "storage: object not found", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(withBucket([&](const HttpExchange&) { return c.answer; }));
    auto s = standInStore(server);
    ASSERT_TRUE(s);
    size_t before = server.requests().size();
    auto g = s->Get("k", 0, -1);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.want);
    EXPECT_EQ(server.requests().size() - before, static_cast<size_t>(c.requests));
  }
}

TEST(S3Errors, ServerErrorsOnUploadsAreRetried) {
  // Every upload answered with the same server error: sent three times (the
  // bounded back-off), then the last answer is the error.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, S3ErrorXml("InternalError", "We encountered an internal error."),
       "s3 PutObject \"k\": InternalError: We encountered an internal error. (HTTP 500, request id standin-1)"},
      {502, "<html><body>Bad Gateway</body></html>",
       "s3 PutObject \"k\": HTTP 502 Bad Gateway: \"<html><body>Bad Gateway</body></html>\" (HTTP 502)"},
      {503, S3ErrorXml("SlowDown", "Please reduce your request rate."),
       "s3 PutObject \"k\": SlowDown: Please reduce your request rate. (HTTP 503, request id standin-1)"},
      {504, "", "s3 PutObject \"k\": HTTP 504 Gateway Timeout (HTTP 504)"},
  };
  for (const Case& c : cases) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (replace ? " Replace" : " Put"));
      StandIn server(withBucket([&](const HttpExchange& ex) {
        if (ex.method == "HEAD") return HttpAnswer{404, {}, ""};
        return HttpAnswer{c.status, {}, c.body};
      }));
      auto s = standInStore(server);
      ASSERT_TRUE(s);
      size_t before = server.requests().size();
      Status st = PutString(*s, "k", "data", replace);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      std::vector<HttpExchange> puts;
      for (const HttpExchange& ex : server.requests())
        if (ex.method == "PUT") puts.push_back(ex);
      ASSERT_EQ(puts.size(), 3u);
      for (const HttpExchange& put : puts) {
        EXPECT_EQ(put.body, "data");
        EXPECT_EQ(put.headers.count("if-none-match"), replace ? 0u : 1u);
        EXPECT_EQ(put.headers.at("content-length"), "4");
        EXPECT_EQ(put.headers.at("authorization").find("secret-never-shown"), std::string::npos);
      }
      // One upload mark per Put, the same on each attempt.
      if (!replace) {
        EXPECT_EQ(puts[0].headers.at("x-amz-meta-dovrane-upload").size(), 32u);
        EXPECT_EQ(puts[0].headers.at("x-amz-meta-dovrane-upload"), puts[2].headers.at("x-amz-meta-dovrane-upload"));
      }
      EXPECT_EQ(server.requests().size() - before, replace ? 3u : 4u);  // Put tests existence first
    }
  }
}

// A bucket of one key that honours "If-None-Match: *" and keeps the upload
// mark; the first upload is stored but answered with a 500, as when the
// answer is lost on the way back.
TEST(S3Errors, ARetriedUploadKnowsItsOwnObject) {
  struct Case {
    const char* name;
    std::string storedMark;  // "" : the first upload's own mark
    bool wantOk;
  } cases[] = {
      {"stored by the failed attempt", "", true},
      {"stored by another writer meanwhile", "someone-else", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::optional<std::string> mark;  // the stored object's mark
    int puts = 0;
    StandIn server(withBucket([&](const HttpExchange& ex) {
      std::lock_guard<std::mutex> g(mu);
      if (ex.method == "HEAD") {
        if (!mark) return HttpAnswer{404, {}, ""};
        return HttpAnswer{200, {{"x-amz-meta-dovrane-upload", *mark}}, "data"};  // HEAD: the length alone
      }
      if (mark) return HttpAnswer{412, {}, S3ErrorXml("PreconditionFailed", "At least one of the pre-conditions")};
      ++puts;
      auto sent = ex.headers.find("x-amz-meta-dovrane-upload");
      mark = c.storedMark.empty() && sent != ex.headers.end() ? sent->second : c.storedMark;
      return HttpAnswer{500, {}, S3ErrorXml("InternalError", "We encountered an internal error.")};
    }));
    auto s = standInStore(server);
    ASSERT_TRUE(s);
    Status st = PutString(*s, "k", "data");
    EXPECT_EQ(static_cast<bool>(st), c.wantOk) << (st ? "" : st.error().message());
    if (!c.wantOk) {
      EXPECT_TRUE(st.error().Is(storage::kExists)) << st.error().message();
    }
    EXPECT_EQ(puts, 1);
  }
}

TEST(S3Put, RequestShape) {
  StandIn server(withBucket([](const HttpExchange& ex) {
    if (ex.method == "HEAD") return HttpAnswer{404, {}, ""};
    return HttpAnswer{};
  }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  StringReader empty("");
  ASSERT_TRUE(s->Put("a/empty", "", 0, empty));
  StringReader doc("{}");
  ASSERT_TRUE(s->Replace("a/1.json", "application/json", 2, doc));
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  const HttpExchange& put = reqs[reqs.size() - 2];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/bkt/a/empty");
  EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(put.headers.at("content-length"), "0");
  EXPECT_EQ(put.headers.at("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const HttpExchange& rep = reqs.back();
  EXPECT_EQ(rep.method, "PUT");
  EXPECT_EQ(rep.target, "/bkt/a/1.json");
  EXPECT_EQ(rep.headers.count("if-none-match"), 0u);
  EXPECT_EQ(rep.headers.at("content-type"), "application/json");
  EXPECT_EQ(rep.body, "{}");
  EXPECT_NE(rep.headers.at("authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date"),
            std::string::npos)
      << rep.headers.at("authorization");
}

// A file is read by offset, so a retry sends it again from the start. It
// is signed with the digest its owner knows while the stream stands at the
// start of the whole file; unknown, or with part of it read, it goes
// unsigned (the driver never reads it once more only to hash it).
TEST(S3Put, FileBodiesAreSignedWithTheirKnownDigest) {
  const std::string content = "spooled bytes of an upload";
  TempDir dir;
  WriteFile(dir / "spooled", content);
  struct Case {
    const char* name;
    bool know;
    size_t skip;  // bytes read before the Put
    std::string wantHash;
  } cases[] = {
      {"digest known", true, 0, storage::s3::Sha256Hex(content)},
      {"digest unknown", false, 0, "UNSIGNED-PAYLOAD"},
      {"digest known, part of the file read", true, 8, "UNSIGNED-PAYLOAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int puts = 0;
    StandIn server(withBucket([&](const HttpExchange& ex) {
      if (ex.method == "HEAD") return HttpAnswer{404, {}, ""};
      // The first attempt fails, so the body is sent twice.
      if (++puts == 1) return HttpAnswer{500, {}, S3ErrorXml("InternalError", "We encountered an internal error.")};
      return HttpAnswer{};
    }));
    auto s = standInStore(server);
    ASSERT_TRUE(s);
    auto f = OpenRead(dir / "spooled");
    ASSERT_TRUE(f) << f.error().message();
    FileReader body(std::move(*f));
    if (c.know) body.KnowSHA256(storage::s3::Sha256Hex(content));
    char skipped[16];
    if (c.skip > 0) {
      ASSERT_EQ(body.Read(skipped, c.skip).value(), c.skip);
    }
    int64_t size = static_cast<int64_t>(content.size() - c.skip);
    Status st = s->Put("app/blobs/f", "application/octet-stream", size, body);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(body.Remaining(), 0);
    std::vector<HttpExchange> sent;
    for (const HttpExchange& ex : server.requests())
      if (ex.method == "PUT") sent.push_back(ex);
    ASSERT_EQ(sent.size(), 2u);
    for (const HttpExchange& put : sent) {
      EXPECT_EQ(put.body, content.substr(c.skip));
      EXPECT_EQ(put.headers.at("x-amz-content-sha256"), c.wantHash);
    }
  }
}

// ---- Stat, List, Delete ----

std::string listPage(const std::vector<std::string>& keys, const std::string& next) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bkt</Name>";
  for (const auto& k : keys)
    xml += "<Contents><Key>" + k + "</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified>"
           "<ETag>&quot;e-" + k + "&quot;</ETag><Size>" + std::to_string(k.size()) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  xml += "<IsTruncated>" + std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
  if (!next.empty()) xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
  return xml + "</ListBucketResult>";
}

TEST(S3List, RequestsAndPages) {
  StandIn server(withBucket([](const HttpExchange& ex) {
    if (ex.target.find("continuation-token=") == std::string::npos)
      return HttpAnswer{200, {}, listPage({"p/c", "p/a"}, "tok/1+=")};
    return HttpAnswer{200, {}, listPage({"p/d"}, "")};
  }));
  auto s = standInStore(server, 2);
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  std::vector<std::string> etags;
  ASSERT_TRUE(s->List("p/a b", [&](const storage::ObjectInfo& o) -> Status {
    keys.push_back(o.key);
    etags.push_back(o.etag);
    EXPECT_EQ(FormatRFC3339(o.modified.value()), "2024-05-01T10:20:30Z");
    return Ok();
  }));
  // Each page in key order, whatever order the server sent it in.
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/c", "p/d"}));
  EXPECT_EQ(etags, (std::vector<std::string>{"\"e-p/a\"", "\"e-p/c\"", "\"e-p/d\""}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);  // the bucket check and two pages
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/bkt?list-type=2&max-keys=2&prefix=p%2Fa%20b");
  EXPECT_EQ(reqs[2].target, "/bkt?continuation-token=tok%2F1%2B%3D&list-type=2&max-keys=2&prefix=p%2Fa%20b");
}

TEST(S3List, ListingsThatDoNotAdvance) {
  struct Case {
    std::string name;
    std::function<HttpAnswer(const HttpExchange&)> page;
    std::string want;
  } cases[] = {
      {"truncated without a token",
       [](const HttpExchange&) {
         return HttpAnswer{200, {}, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"};
       },
       "s3 ListObjectsV2 \"bkt\": the listing is cut short but gives no new continuation token"},
      {"the same token again",
       [](const HttpExchange&) { return HttpAnswer{200, {}, listPage({"a"}, "same")}; },
       "s3 ListObjectsV2 \"bkt\": the listing is cut short but gives no new continuation token"},
      {"size that is no number",
       [](const HttpExchange&) {
         return HttpAnswer{200, {}, "<ListBucketResult><Contents><Key>k</Key><Size>x</Size></Contents></ListBucketResult>"};
       },
       "s3 ListObjectsV2 \"bkt\": object \"k\" is listed with size \"x\""},
      {"error answer", [](const HttpExchange&) { return HttpAnswer{403, {}, S3ErrorXml("AccessDenied", "no listing")}; },
       "s3 ListObjectsV2 \"bkt\": AccessDenied: no listing (HTTP 403, request id standin-1)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(withBucket(c.page));
    auto s = standInStore(server, 1000);
    ASSERT_TRUE(s);
    Status st = s->List("", [](const storage::ObjectInfo&) -> Status { return Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_LE(server.requests().size(), 3u);
  }
}

TEST(S3Stat, ReadsTheHeadAnswer) {
  StandIn server(withBucket([](const HttpExchange& ex) {
    if (ex.target == "/bkt/gone") return HttpAnswer{404, {}, ""};
    return HttpAnswer{200, {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"ETag", "\"abc-2\""}},
                      std::string(42, 'x')};
  }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  auto info = s->Stat("a/b");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 42);
  EXPECT_EQ(info->etag, "\"abc-2\"");
  EXPECT_EQ(FormatRFC3339(info->modified.value()), "2015-10-21T07:28:00Z");
  EXPECT_EQ(server.requests().back().method, "HEAD");
  auto gone = s->Stat("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "storage: object not found");
}

TEST(S3Delete, RequestsAndAnswers) {
  StandIn server(withBucket([](const HttpExchange& ex) {
    if (ex.target == "/bkt/missing") return HttpAnswer{404, {}, S3ErrorXml("NoSuchKey", "gone")};
    if (ex.target == "/bkt/refused") return HttpAnswer{403, {}, S3ErrorXml("AccessDenied", "no")};
    return HttpAnswer{204, {}, ""};
  }));
  auto s = standInStore(server);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Delete("a/b+c"));
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().target, "/bkt/a/b%2Bc");
  EXPECT_TRUE(s->Delete("missing"));
  Status refused = s->Delete("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "s3 DeleteObject \"refused\": AccessDenied: no (HTTP 403, request id standin-1)");
}

}  // namespace
}  // namespace dovrane::testing
