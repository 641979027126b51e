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
