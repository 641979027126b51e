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

TEST(S3Xml, Tree) {
  auto doc = ParseXml(
      "<R><C><K>a</K></C><C/><C attr=\"1\"><K>b&amp;c</K></C><CX>no</CX>text<C><K>d</K><Deep><K>x</K></Deep></C></R>");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, "R");
  EXPECT_EQ(doc->text, "text");  // what the children hold is left out
  std::vector<std::string> names, keys;
  for (const XmlElement& c : doc->children) {
    names.push_back(c.name);
    if (c.name == "C") keys.push_back(c.ChildText("K").value_or("<none>"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"C", "C", "C", "CX", "C"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "<none>", "b&c", "d"}));
  EXPECT_EQ(doc->Child("Missing"), nullptr);
  EXPECT_EQ(doc->ChildText("K"), std::nullopt);  // only below a C
  EXPECT_EQ(doc->FindText("K"), "a");            // the first in document order
  EXPECT_EQ(doc->children[4].FindText("K"), "d");
  EXPECT_EQ(doc->FindText("CX"), "no");
  EXPECT_EQ(doc->FindText("Missing"), std::nullopt);
}

// What an answer's text reads as: entities, character references and CDATA
// decoded, namespaces read, and whatever is not well-formed XML refused with
// the place of the fault.
TEST(S3Xml, TextAndRefusals) {
  struct Case {
    std::string name, doc;
    std::string text;   // the text of the root's K child when read
    std::string error;  // else the beginning of the error
  } cases[] = {
      {"named entities", "<R><K>a&lt;b&gt;c&amp;d&quot;e&apos;f</K></R>", "a<b>c&d\"e'f", ""},
      {"decoded once", "<R><K>&amp;lt;</K></R>", "&lt;", ""},
      {"character references", "<R><K>&#233;&#xE9;&#x1F600;</K></R>", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80", ""},
      {"CDATA", "<R><K>a<![CDATA[<b>&amp;]]>c</K></R>", "a<b>&amp;c", ""},
      {"a default namespace", "<R xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><K>v</K></R>", "v", ""},
      {"a prefix", "<s3:R xmlns:s3=\"urn:s3\"><s3:K>v</s3:K></s3:R>", "v", ""},
      {"an empty element", "<R><K/></R>", "", ""},
      {"a byte order mark, blanks and a declaration",
       "\xEF\xBB\xBF \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R><!-- c --><K>v</K></R>\n", "v", ""},
      {"line breaks as XML reads them", "<R><K>a\r\nb&#13;</K></R>", "a\nb\r", ""},
      {"an unknown entity", "<R><K>&bogus;</K></R>", "", "xml: undefined entity at line 1, column 7"},
      {"a reference to no character", "<R><K>&#0;</K></R>", "", "xml: reference to invalid character number at"},
      {"a surrogate", "<R><K>&#xD800;</K></R>", "", "xml: reference to invalid character number at"},
      {"a bare ampersand", "<R><K>a & b</K></R>", "", "xml: not well-formed (invalid token) at line 1"},
      {"an unbound prefix", "<s3:R><K>v</K></s3:R>", "", "xml: unbound prefix at line 1"},
      {"mismatched tags", "<R><K>v</R></K>", "", "xml: mismatched tag at line 1"},
      {"cut short", "<R><K>v</K>", "", "xml: no element found at line 1"},
      {"cut inside a tag", "<R><K>v</K", "", "xml: unclosed token at line 1"},
      {"empty", "", "", "xml: no element found at line 1, column 1"},
      {"not XML", "NoSuchKey: gone", "", "xml: syntax error at line 1, column 1"},
      {"two roots", "<R><K>v</K></R><R/>", "", "xml: junk after document element at line 1"},
      {"a document type", "<!DOCTYPE R [<!ENTITY e \"x\">]><R><K>&e;</K></R>", "",
       "xml: document type declarations are not accepted at line 1"},
      {"entity expansion", "<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><R><K>&b;</K></R>",
       "", "xml: document type declarations are not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseXml(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_EQ(doc->ChildText("K"), c.text);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message().substr(0, c.error.size()), c.error) << doc.error().message();
    }
  }
}

TEST(S3Xml, Bounds) {
  std::string deep, undeep;
  for (int i = 0; i < kXmlMaxDepth; ++i) deep += "<a>";
  for (int i = 0; i < kXmlMaxDepth; ++i) deep += "</a>";
  ASSERT_TRUE(ParseXml(deep)) << "nested exactly to the bound";
  auto tooDeep = ParseXml("<r>" + deep + "</r>");
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message().substr(0, 39), "xml: elements nested deeper than 32 at ");

  std::string wide = "<r>";
  for (size_t i = 1; i < kXmlMaxElements; ++i) wide += "<a/>";
  ASSERT_TRUE(ParseXml(wide + "</r>")) << "as many elements as the bound";
  auto tooWide = ParseXml(wide + "<a/></r>");
  ASSERT_FALSE(tooWide);
  EXPECT_EQ(tooWide.error().message().substr(0, 32), "xml: more than 131072 elements a");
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

  struct Bad {
    std::string doc, message;
  } bad[] = {
      {"<Contents><Size>1</Size></Contents>", "a listed object has no key"},
      {"<Contents><Key>k</Key><Size>-1</Size></Contents>", "object \"k\" is listed with size \"-1\""},
      {"<Contents><Key>k</Key></Contents>", "object \"k\" is listed with size \"\""},
      {"<Contents><Key>k</Key><Size>1x</Size></Contents>", "object \"k\" is listed with size \"1x\""},
      {"<Contents><Key></Key><Size>1</Size></Contents>", "a listed object has no key"},
  };
  for (const Bad& b : bad) {
    auto p = ParseListPage("<ListBucketResult>" + b.doc + "</ListBucketResult>");
    ASSERT_FALSE(p) << b.doc;
    EXPECT_EQ(p.error().message(), b.message);
  }
  // Another document, or a page cut short, is no listing: a cut page read
  // as far as it goes would end a walk early with keys left out.
  auto other = ParseListPage("<Contents><Key>k</Key><Size>1</Size></Contents>");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the answer is not a listing (its root element is \"Contents\")");
  auto cut = ParseListPage(page.substr(0, page.find("</Contents>") + 11));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().substr(0, 24), "xml: no element found at");
}

TEST(S3Xml, ErrorDocuments) {
  auto s3 = ErrorDocument("\xEF\xBB\xBF <Error><Code>X</Code><Message>m &amp; n</Message></Error>");
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->FindText("Code"), "X");
  EXPECT_EQ(s3->FindText("Message"), "m & n");
  // STS puts its Code one level down.
  auto sts = ErrorDocument(
      "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
      "<Code>InvalidIdentityToken</Code><Message>no</Message></Error><RequestId>r</RequestId></ErrorResponse>");
  ASSERT_TRUE(sts);
  EXPECT_EQ(sts->FindText("Code"), "InvalidIdentityToken");
  EXPECT_EQ(sts->FindText("RequestId"), "r");
  for (std::string notOne : {"<html>no code</html>", "Code: X", "<html><body>Code<br></body></html>",
                             "<Error><Code>X</Code>", ""})
    EXPECT_FALSE(ErrorDocument(notOne)) << notOne;
}

}  // namespace
}  // namespace dovrane::storage::s3
