// The pieces of the S3 client that need no server: the signer against AWS's
// published example, addressing, and the reading of error answers.
#include <gtest/gtest.h>

#include "storage/s3/client.h"
#include "storage/s3/sigv4.h"
#include "storage/s3/xml.h"
#include "util/time.h"

namespace dovrane::storage::s3 {
namespace {

// The GET Object example of AWS's Signature V4 documentation for S3.
TEST(SigV4, MatchesAwsPublishedExample) {
  SignInput in;
  in.method = "GET";
  in.canonicalUri = "/test.txt";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", std::string(kEmptySha256)},
                {"x-amz-date", "20130524T000000Z"}};
  in.payloadHash = std::string(kEmptySha256);
  in.when = *ParseRFC3339("2013-05-24T00:00:00Z");
  in.region = "us-east-1";
  Credentials c{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt};
  EXPECT_EQ(StringToSign(in),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(Authorization(in, c),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  // Values are signed trimmed with inner runs of blanks folded.
  SignInput spaced = in;
  spaced.headers[1].second = "  bytes=0-9 ";
  EXPECT_EQ(Authorization(spaced, c), Authorization(in, c));
  c.secretKey = "another";
  EXPECT_NE(Authorization(in, c).substr(Authorization(in, c).rfind('=')),
            "=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, UriEncode) {
  EXPECT_EQ(UriEncode("app/blobs/x+y_1.2-3~", true), "app/blobs/x%2By_1.2-3~");
  EXPECT_EQ(UriEncode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(UriEncode("\xC3\xA4", true), "%C3%A4");
}

TEST(S3Client, Addressing) {
  struct Case {
    std::string endpoint, region;
    bool pathStyle;
    std::string key, url, host;
  } cases[] = {
      // Without an endpoint, path style is ignored: AWS's virtual hosts.
      {"", "eu-west-1", true, "a/b+c", "https://bkt.s3.eu-west-1.amazonaws.com/a/b%2Bc",
       "bkt.s3.eu-west-1.amazonaws.com"},
      {"", "", false, "k", "https://bkt.s3.us-east-1.amazonaws.com/k", "bkt.s3.us-east-1.amazonaws.com"},
      {"http://minio:9000", "us-east-1", true, "a/b", "http://minio:9000/bkt/a/b", "minio:9000"},
      {"http://minio:9000/", "us-east-1", false, "a/b", "http://bkt.minio:9000/a/b", "bkt.minio:9000"},
      {"storage.example.com/base/", "x", true, "k", "https://storage.example.com/base/bkt/k",
       "storage.example.com"},
      {"http://minio:9000", "us-east-1", true, "", "http://minio:9000/bkt", "minio:9000"},
      {"http://minio:9000", "us-east-1", false, "", "http://bkt.minio:9000/", "bkt.minio:9000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.key);
    auto cl = Client::Make({c.endpoint, c.region, c.pathStyle, StaticCredentials("a", "b"), nullptr});
    ASSERT_TRUE(cl) << cl.error().message();
    auto t = (*cl)->Locate("bkt", c.key);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->host, c.host);
  }
  for (std::string bad : {"ftp://x", "http://", "http://a b", "http://user@host"}) {
    auto cl = Client::Make({bad, "r", true, StaticCredentials("a", "b"), nullptr});
    EXPECT_FALSE(cl) << bad;
  }
}

TEST(S3Client, ServiceErrors) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The "
      "specified key does not exist.</Message><Key>a&amp;b</Key><RequestId>R1</RequestId></Error>";
  struct Case {
    std::string op;
    long status;
    Headers headers;
    std::string body, want;
    const Sentinel* kind;
  } cases[] = {
      {"GetObject", 404, {}, xml,
       "s3 GetObject \"k\": NoSuchKey: The specified key does not exist. (HTTP 404, request id R1)",
       &kNoSuchKey},
      {"HeadObject", 404, {{"x-amz-request-id", "R2"}}, "",
       "s3 HeadObject \"k\": NotFound (HTTP 404, request id R2)", &kNoSuchKey},
      {"HeadBucket", 404, {}, "", "s3 HeadBucket \"k\": NotFound: the bucket does not exist (HTTP 404)",
       &kNoSuchKey},
      {"HeadBucket", 403, {}, "",
       "s3 HeadBucket \"k\": Forbidden: access denied: check the credentials and the bucket's policy (HTTP 403)",
       nullptr},
      {"HeadBucket", 301, {{"x-amz-bucket-region", "eu-central-1"}}, "",
       "s3 HeadBucket \"k\": PermanentRedirect: (the bucket is in region \"eu-central-1\": set s3.region "
       "to it) (HTTP 301)",
       nullptr},
      {"PutObject", 412, {}, "<Error><Code>PreconditionFailed</Code><Message>At least one</Message></Error>",
       "s3 PutObject \"k\": PreconditionFailed: At least one (HTTP 412)", &kPreconditionFailed},
      {"PutObject", 409, {},
       "<Error><Code>ConditionalRequestConflict</Code><Message>try again</Message></Error>",
       "s3 PutObject \"k\": ConditionalRequestConflict: try again (HTTP 409)", &kConditionalConflict},
      {"PutObject", 501, {}, "<Error><Code>NotImplemented</Code><Message>no</Message></Error>",
       "s3 PutObject \"k\": NotImplemented: no (HTTP 501)", &kNotImplemented},
      // Proxies and load balancers answer with HTML or plain text.
      {"GetObject", 502, {}, "<html><body><h1>502 Bad Gateway</h1></body></html>\n",
       "s3 GetObject \"k\": HTTP 502 Bad Gateway: \"<html><body><h1>502 Bad Gateway</h1></body></html>\" "
       "(HTTP 502)",
       nullptr},
      {"GetObject", 503, {}, "upstream\tconnect error", 
       "s3 GetObject \"k\": HTTP 503 Service Unavailable: \"upstream\\tconnect error\" (HTTP 503)", nullptr},
      {"GetObject", 418, {}, std::string(300, 'x'),
       "s3 GetObject \"k\": HTTP 418: \"" + std::string(200, 'x') + "\"... (HTTP 418)", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = ServiceError(c.op, "k", c.status, c.headers, c.body);
    EXPECT_EQ(e.message(), c.want);
    for (const Sentinel* k : {&kNoSuchKey, &kPreconditionFailed, &kConditionalConflict, &kNotImplemented})
      EXPECT_EQ(e.Is(*k), k == c.kind) << k->text;
  }
}

TEST(S3Xml, EveryElement) {
  std::string doc = "<R><C><K>a</K></C><C/><C attr=\"1\"><K>b&amp;c</K></C><CX>no</CX><C><K>d</K></C></R>";
  auto all = XmlElements(doc, "C");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(XmlText(all[0], "K"), "a");
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(XmlText(all[2], "K"), "b&c");
  EXPECT_EQ(XmlText(all[3], "K"), "d");
  EXPECT_TRUE(XmlElements(doc, "Missing").empty());
  EXPECT_TRUE(XmlElements("<C>unterminated", "C").empty());
}

TEST(S3Xml, Decode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a&lt;b&gt;c&amp;d&quot;e&apos;f", "a<b>c&d\"e'f"},
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&#233;&#xE9;&#x1F600;", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"&#0;&#x110000;&#xD800;&#x;&#12a;", "&#0;&#x110000;&#xD800;&#x;&#12a;"},  // not characters
      {"&bogus; & &amp", "&bogus; & &amp"},
  };
  for (auto& c : cases) EXPECT_EQ(XmlDecode(c.in), c.want) << c.in;
}

TEST(S3Xml, ListPage) {
  std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>x/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
      "<Contents><Key>x/a&amp;b&lt;c&gt;</Key><LastModified>2024-05-01T10:20:30.123Z</LastModified>"
      "<ETag>&quot;0f&quot;</ETag><Size>12</Size><Owner><ID>o</ID></Owner><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>x/\xC3\xA9</Key><LastModified>2024-05-02T00:00:00Z</LastModified><ETag>\"1e-2\"</ETag>"
      "<Size>0</Size></Contents>"
      "<NextContinuationToken>next&amp;1</NextContinuationToken></ListBucketResult>";
  auto p = ParseListPage(page);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->objects.size(), 2u);
  EXPECT_EQ(p->objects[0].key, "x/a&b<c>");
  EXPECT_EQ(p->objects[0].size, 12);
  EXPECT_EQ(p->objects[0].etag, "\"0f\"");
  EXPECT_EQ(FormatRFC3339Nano(p->objects[0].modified.value()), "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(p->objects[1].key, "x/\xC3\xA9");
  EXPECT_EQ(p->objects[1].size, 0);
  EXPECT_TRUE(p->truncated);
  EXPECT_EQ(p->nextToken, "next&1");

  auto empty = ParseListPage("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_FALSE(empty->truncated);

  for (std::string bad : {"<Contents><Size>1</Size></Contents>", "<Contents><Key>k</Key><Size>-1</Size></Contents>",
                          "<Contents><Key>k</Key></Contents>", "<Contents><Key>k</Key><Size>1x</Size></Contents>"})
    EXPECT_FALSE(ParseListPage(bad)) << bad;
}

TEST(S3Xml, Text) {
  std::string doc = "<R><Code>A&lt;B&#x41;&#66;</Code><Empty/><Message attr=\"1\">m</Message><CodeX>no</CodeX></R>";
  EXPECT_EQ(XmlText(doc, "Code"), "A<BAB");
  EXPECT_EQ(XmlText(doc, "Empty"), "");
  EXPECT_EQ(XmlText(doc, "Message"), "m");
  EXPECT_EQ(XmlText(doc, "Missing"), std::nullopt);
  EXPECT_EQ(XmlText("<Code>unterminated", "Code"), std::nullopt);
  EXPECT_TRUE(LooksLikeXml("\xEF\xBB\xBF <Error><Code>X</Code></Error>"));
  EXPECT_FALSE(LooksLikeXml("<html>no code</html>"));
  EXPECT_FALSE(LooksLikeXml("Code: X"));
}

}  // namespace
}  // namespace dovrane::storage::s3
