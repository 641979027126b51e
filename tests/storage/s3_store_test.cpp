// The S3 driver against a real S3-speaking server (s3rver behind a checker
// that verifies every Signature V4 with AWS's own signer), and against
// scripted stand-ins for the answers a real server rarely gives.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "s3_helpers.h"
#include "storage/s3/client.h"
#include "storage/s3_store.h"
#include "support/fault_proxy.h"
#include "support/storage_contract.h"
#include "util/random.h"
#include "util/stream.h"

namespace dovrane::testing {
namespace {

using storage::OpenS3;
using storage::S3Options;

// Store factory for the typed contract suites: each Make gives a store on a newly created bucket
// of the shared peer, opened with default options, and checks that the driver reports itself as
// "s3". On any failure it returns nullptr after recording a test failure.
struct S3Store {
  std::shared_ptr<storage::Storage> Make() {
    S3Peer* peer = SharedPeer();
    if (!peer) return nullptr;
    std::string bucket = peer->NewBucket();
    auto s = OpenS3(peer->Settings(bucket), {});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    EXPECT_EQ((*s)->Driver(), "s3");
    return *s;
  }
};

// Runs both shared contract suites with S3Store as the type parameter.
INSTANTIATE_TYPED_TEST_SUITE_P(S3, StorageContract, ::testing::Types<S3Store>);
INSTANTIATE_TYPED_TEST_SUITE_P(S3, StorageStatListDeleteContract, ::testing::Types<S3Store>);

// A default S3Settings has an empty bucket, which here means a new bucket with the peer's
// settings. Settings that already name a bucket are used as given, e.g. with an endpoint rewritten
// to point at a proxy.
std::shared_ptr<storage::Storage> peerStore(S3Settings s = {}) {
  S3Peer* peer = SharedPeer();
  if (!peer) return nullptr;
  if (s.bucket.empty()) s = peer->Settings(peer->NewBucket());
  auto st = OpenS3(s, {});
  if (!st) ADD_FAILURE() << st.error().message();
  return st ? *st : nullptr;
}

// ---- start-up check ----

TEST(S3Startup, RefusesUnusableBuckets) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  StandIn silent([](const HttpExchange&) { HttpAnswer a; a.hang = true; return a; });
  struct Case {
    std::string name;
    S3Settings settings;
    std::string want;  // part of the message after the fixed prefix
  };
  S3Settings missing = peer->Settings("no-such-bucket");
  S3Settings wrongSecret = peer->Settings("dovrane-test");
  wrongSecret.secretKey = "not-the-secret-0123456789";
  S3Settings unknownKey = peer->Settings("dovrane-test");
  unknownKey.accessKey = "AKIDUNKNOWN";
  S3Settings closed = peer->Settings("dovrane-test");
  // Port 1 on loopback is expected to refuse the connection, which the case checks through the
  // client's connect error.
  closed.endpoint = "http://127.0.0.1:1";
  S3Settings hanging = peer->Settings("dovrane-test");
  hanging.endpoint = silent.url();
  S3Settings badEndpoint = peer->Settings("dovrane-test");
  // An ftp scheme is rejected before any request is made, so this message concerns s3.endpoint
  // rather than HeadBucket.
  badEndpoint.endpoint = "ftp://example.invalid";
  // Each want is only a substring. The silent case matches just the fixed operation prefix because
  // the timeout's wording comes from the client.
  std::vector<Case> cases = {
      {"missing bucket", missing, "s3 HeadBucket \"no-such-bucket\": NotFound: the bucket does not exist (HTTP 404"},
      {"wrong secret", wrongSecret, "s3 HeadBucket \"dovrane-test\": SignatureDoesNotMatch: The request signature we calculated does not match"},
      {"unknown key", unknownKey, "s3 HeadBucket \"dovrane-test\": InvalidAccessKeyId: "},
      {"refused connection", closed, "s3 HeadBucket \"dovrane-test\": Failed to connect to 127.0.0.1 port 1"},
      {"silent server", hanging, "s3 HeadBucket \"dovrane-test\": "},
      {"bad endpoint", badEndpoint, "s3.endpoint \"ftp://example.invalid\": the scheme must be http or https"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3Options o;
    o.startupTimeout = std::chrono::milliseconds(1500);
    auto s = OpenS3(c.settings, o);
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message();
    std::string prefix = "storage: bucket \"" + c.settings.bucket + "\" is not usable: ";
    // rfind(prefix, 0) can match only at position 0, so this checks that the message starts with
    // the prefix.
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // No message may contain the secret key, whether it is the peer's real one or the wrong one.
    EXPECT_EQ(msg.find(c.settings.secretKey), std::string::npos) << "secret in: " << msg;
  }
}

TEST(S3Startup, ThroughNewWithTheBucketSetting) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  // With a bucket in the settings, New picks the s3 driver even though the path does not exist; an
  // empty path with an absent bucket fails at the same start-up check.
  auto s = storage::New("/nonexistent/never-created", peer->Settings("dovrane-test"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Driver(), "s3");
  auto bad = storage::New("", peer->Settings("absent-bucket"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("storage: bucket \"absent-bucket\" is not usable: ", 0), 0u)
      << bad.error().message();
}


// ---- signatures and credentials, checked by AWS's own signer ----

std::unique_ptr<storage::s3::Client> peerClient(S3Peer* peer, std::shared_ptr<storage::s3::CredentialProvider> c) {
  // A raw client that bypasses the store layer, with path-style addressing; nullptr if Make fails.
  storage::s3::ClientConfig cfg;
  cfg.endpoint = peer->endpoint();
  cfg.pathStyle = true;
  cfg.credentials = std::move(c);
  auto cl = storage::s3::Client::Make(cfg);
  return cl ? std::move(*cl) : nullptr;
}

TEST(S3Signing, WrongKeysAreRefusedByTheServer) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  std::string bucket = peer->NewBucket();
  using storage::s3::StaticCredentials;
  struct Case {
    std::string name;
    std::shared_ptr<storage::s3::CredentialProvider> creds;
    std::string code;  // empty: accepted
  } cases[] = {
      {"long-term keys", StaticCredentials(kPeerAccessKey, kPeerSecret), ""},
      {"temporary keys", StaticCredentials(kPeerTempKey, kPeerTempSecret, kPeerTempToken), ""},
      {"wrong secret", StaticCredentials(kPeerAccessKey, "wrong-secret-abcdef"), "SignatureDoesNotMatch"},
      {"wrong token", StaticCredentials(kPeerTempKey, kPeerTempSecret, "other-token"), "InvalidToken"},
      {"missing token", StaticCredentials(kPeerTempKey, kPeerTempSecret), "InvalidToken"},
      {"unknown key", StaticCredentials("AKIDNOBODY", kPeerSecret), "InvalidAccessKeyId"},
  };
  // Each case writes its own key, so a refused case cannot read back an object an earlier,
  // accepted case stored.
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = peerClient(peer, c.creds);
    ASSERT_TRUE(cl);
    std::string key = "signed/" + std::to_string(++i);
    auto body = client::MemoryBody("payload");
    storage::s3::PutOptions o;
    o.contentType = "text/plain";
    // Signing with the body's SHA-256 lets the checker verify the payload as well as the headers.
    o.payloadHash = storage::s3::Sha256Hex("payload");
    Status put = cl->PutObject(bucket, key, o, *body);
    // The range is inclusive: bytes 1 to 3 of "payload" are 'a', 'y', 'l', giving "ayl".
    auto get = cl->GetObject(bucket, key, "bytes=1-3");
    if (c.code.empty()) {
      ASSERT_TRUE(put) << put.error().message();
      ASSERT_TRUE(get) << get.error().message();
      EXPECT_EQ(ReadAll(**get, 100).value(), "ayl");
      continue;
    }
    ASSERT_FALSE(put);
    // Errors read as operation, quoted key, S3 error code, then text, with the HTTP status in
    // parentheses.
    EXPECT_NE(put.error().message().find("s3 PutObject \"" + key + "\": " + c.code + ": "), std::string::npos)
        << put.error().message();
    EXPECT_NE(put.error().message().find("(HTTP 403"), std::string::npos) << put.error().message();
    // The wrong secret must never be echoed in the message.
    EXPECT_EQ(put.error().message().find("wrong-secret"), std::string::npos);
    ASSERT_FALSE(get);
    EXPECT_NE(get.error().message().find(c.code), std::string::npos) << get.error().message();
  }
}

// A body signed with its hash must arrive as signed.
TEST(S3Signing, PayloadHashIsChecked) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  auto cl = peerClient(peer, storage::s3::StaticCredentials(kPeerAccessKey, kPeerSecret));
  auto body = client::MemoryBody("the real body");
  storage::s3::PutOptions o;
  o.contentType = "text/plain";
  // The signed hash is of different bytes than the body, so the server must refuse the upload.
  o.payloadHash = storage::s3::Sha256Hex("another body");
  Status put = cl->PutObject("dovrane-test", "hash/mismatch", o, *body);
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message().find("XAmzContentSHA256Mismatch"), std::string::npos) << put.error().message();
}

// A file signed with the digest its owner took while writing it (an
// upload's spool) is checked by S3 against the bytes that arrive: a file
// changed after it was hashed is refused, and no object appears.
TEST(S3Signing, AFilesKnownDigestIsChecked) {
  auto s = peerStore();
  ASSERT_TRUE(s);
  const std::string content = "spooled bytes of an upload";
  TempDir dir;
  WriteFile(dir / "spooled", content);
  struct Case {
    const char* name;
    std::string digest;
    bool wantStored;
  } cases[] = {
      {"the file's own digest", storage::s3::Sha256Hex(content), true},
      {"the digest of other bytes", storage::s3::Sha256Hex("spooled bytes of another upload"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "known/" + std::to_string(++n);
    auto f = OpenRead(dir / "spooled");
    ASSERT_TRUE(f) << f.error().message();
    FileReader body(std::move(*f));
    // The reader carries a digest taken earlier. The put signs with it, so the server checks it
    // against the bytes that actually arrive.
    body.KnowSHA256(c.digest);
    Status put = s->Put(key, "", static_cast<int64_t>(content.size()), body);
    EXPECT_EQ(static_cast<bool>(put), c.wantStored) << (put ? "" : put.error().message());
    if (!put) {
      EXPECT_NE(put.error().message().find("XAmzContentSHA256Mismatch"), std::string::npos) << put.error().message();
    }
    // A refused upload must leave no object, and an accepted one must hold exactly the file's
    // bytes.
    EXPECT_EQ(s->Exists(key).value(), c.wantStored);
    if (c.wantStored) {
      EXPECT_EQ(ReadObject(*s, key), content);
    }
  }
}

// ---- conditional writes ----

TEST(S3ConditionalPut, ExistingKeyGives412) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  auto cl = peerClient(peer, storage::s3::StaticCredentials(kPeerAccessKey, kPeerSecret));
  std::string bucket = peer->NewBucket();
  storage::s3::PutOptions o;
  o.contentType = "text/plain";
  // With ifNoneMatch the second write to "k" must fail as a precondition failure and leave the
  // first body in place.
  o.ifNoneMatch = true;
  auto first = client::MemoryBody("first");
  ASSERT_TRUE(cl->PutObject(bucket, "k", o, *first));
  auto second = client::MemoryBody("second");
  Status again = cl->PutObject(bucket, "k", o, *second);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(storage::s3::kPreconditionFailed)) << again.error().message();
  auto get = cl->GetObject(bucket, "k", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(ReadAll(**get, 100).value(), "first");
}

// The answer to an exclusive Put is lost after S3 stored the object: the
// retry meets "412" and the upload mark, kept by the real server and read
// back by a HEAD, shows the object is this Put's own. Another Put of the key
// still finds it taken.
TEST(S3ConditionalPut, ARetryAfterALostAnswerKnowsItsOwnObject) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  std::atomic<bool> loseOne{true};
  FaultProxy proxy(peer->port(), [&](const std::string& method, const std::string&) {
    // exchange(false) returns true only once, so only the first PUT hits the fault. kStoredThen500
    // lets the object be stored and then answers 500, forcing a retry.
    return method == "PUT" && loseOne.exchange(false) ? FaultProxy::Fault::kStoredThen500 : FaultProxy::Fault::kNone;
  });
  S3Settings settings = peer->Settings(peer->NewBucket());
  settings.endpoint = proxy.url();
  auto s = peerStore(settings);
  ASSERT_TRUE(s);
  ASSERT_TRUE(PutString(*s, "a/doc.json", "first"));
  // Exactly one fault was injected, yet the Put succeeded because the retry recognised the object
  // as its own.
  EXPECT_EQ(proxy.faults(), 1);
  EXPECT_EQ(ReadObject(*s, "a/doc.json"), "first");
  Status again = PutString(*s, "a/doc.json", "second");
  ASSERT_FALSE(again);
  // A later, independent Put of the same key is still refused as existing.
  EXPECT_TRUE(again.error().Is(storage::kExists)) << again.error().message();
}

// A server that refuses If-None-Match still gets the exclusive Put, through
// the existence test alone.
TEST(S3ConditionalPut, ServerWithoutConditionalWrites) {
  std::string why;
  // A private peer whose conditional mode is "refuse", with one bucket "plain". It is destroyed at
  // the end of the test, which stops its child process.
  auto peer = S3Peer::Start({"refuse", {"plain"}}, &why);
  ASSERT_TRUE(peer) << why;
  auto s = OpenS3(peer->Settings("plain"), {});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(PutString(**s, "a/b", "one"));
  Status again = PutString(**s, "a/b", "two");
  ASSERT_FALSE(again);
  // The exact text is checked, so the refusal comes from the store's own existence test.
  EXPECT_EQ(again.error().message(), "storage: object exists");
  ASSERT_TRUE(PutString(**s, "a/c", "three"));
  EXPECT_EQ(ReadObject(**s, "a/b"), "one");
  EXPECT_EQ(ReadObject(**s, "a/c"), "three");
}

// ---- streaming bodies ----

// Generates n pseudo-random bytes without holding them.
class PatternReader : public ReadStream {
 public:
  // failAt of -1 means the reader never fails; otherwise it delivers exactly failAt bytes and
  // every later Read fails.
  PatternReader(int64_t n, int64_t failAt = -1) : left_(n), failAt_(failAt) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= failAt_) return Failf("reader broke");
    // Returns 0 once left_ reaches zero, which signals the end of the stream.
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    // Caps the chunk so the stream stops exactly at failAt. With failAt at 2 MiB, the reads
    // deliver 2,097,152 bytes in total and the next Read returns "reader broke".
    if (failAt_ >= 0) k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(k), failAt_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = ByteAt(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  // Each byte depends only on its position, so pattern() can rebuild any slice without keeping the
  // stream.
  static char ByteAt(int64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

 private:
  int64_t left_, failAt_, pos_ = 0;
};

// The bytes PatternReader produces from offset from, n of them.
std::string pattern(int64_t from, int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; ++i) s.push_back(PatternReader::ByteAt(from + i));
  return s;
}

TEST(S3Streaming, LargeObjectsBothWays) {
  auto s = peerStore();
  ASSERT_TRUE(s);
  // 5 MiB plus 123 is 5,243,003 bytes; the extra 123 keeps the size off a round MiB boundary.
  const int64_t n = 5 * 1024 * 1024 + 123;
  // A one-pass stream (sent with Expect: 100-continue) and a file (read by
  // offset, so that it can be sent again).
  PatternReader gen(n);
  ASSERT_TRUE(s->Put("big/stream", "", n, gen));
  TempDir dir;
  std::string path = dir / "blob";
  {
    PatternReader src(n);
    std::string all = ReadAll(src, n + 1).value();
    WriteFile(path, all);
  }
  auto file = OpenFile(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(s->Put("big/file", "application/vnd.android.package-archive", n, **file));
  for (std::string key : {"big/stream", "big/file"}) {
    SCOPED_TRACE(key);
    auto whole = s->Get(key, 0, -1);
    ASSERT_TRUE(whole);
    auto got = ReadAll(**whole, n + 1);
    ASSERT_TRUE(got) << got.error().message();
    // EXPECT_TRUE on the comparison avoids printing two multi-megabyte strings when they differ.
    EXPECT_TRUE(*got == pattern(0, n));
    // A 100-byte read at offset 3,145,735 checks a range deep inside the object.
    EXPECT_EQ(ReadObject(*s, key, 3 * 1024 * 1024 + 7, 100), pattern(3 * 1024 * 1024 + 7, 100));
    // A length of -1 reads to the end, so the read from n - 10 yields the last 10 bytes.
    EXPECT_EQ(ReadObject(*s, key, n - 10, -1), pattern(n - 10, 10));
  }
  // A reader may stop early and close.
  auto part = s->Get("big/file", 0, -1);
  ASSERT_TRUE(part);
  char buf[10];
  ASSERT_EQ((*part)->Read(buf, sizeof buf).value(), 10u);
  (*part)->Close();
  // Once Close has been called, further reads must fail.
  EXPECT_FALSE((*part)->Read(buf, sizeof buf));
}

// Whatever breaks during an upload, no object appears under the key.
TEST(S3Streaming, BrokenUploadsLeaveNothing) {
  auto s = peerStore();
  ASSERT_TRUE(s);
  // 3 MiB declared; the failing readers stop at 2 MiB, two thirds of the way in.
  const int64_t n = 3 * 1024 * 1024;
  struct Case {
    std::string name;
    std::function<Status(const std::string& key)> write;
    std::string want;
  } cases[] = {
      {"stream fails midway", [&](const std::string& k) { PatternReader r(n, 2 * 1024 * 1024); return s->Put(k, "", n, r); }, "reader broke"},
      {"stream fails midway (replace)", [&](const std::string& k) { PatternReader r(n, 2 * 1024 * 1024); return s->Replace(k, "", n, r); }, "reader broke"},
      {"stream shorter than declared", [&](const std::string& k) { PatternReader r(n - 5); return s->Put(k, "", n, r); }, "ended after"},
      {"stream longer than declared", [&](const std::string& k) { PatternReader r(n + 5); return s->Put(k, "", n, r); }, "longer than the declared"},
      {"small stream longer than declared", [&](const std::string& k) { StringReader r("abcdef"); return s->Put(k, "", 3, r); }, "longer than the declared"},
      {"negative size", [&](const std::string& k) { StringReader r(""); return s->Put(k, "", -1, r); }, "negative"},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Distinct keys ensure each case's Exists check sees only its own attempt.
    std::string key = "broken/" + std::to_string(++i);
    Status st = c.write(key);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // Whatever the failure, the key must stay absent.
    EXPECT_FALSE(s->Exists(key).value());
  }
}

// ---- addressing ----

TEST(S3Addressing, VirtualHostsWithAnEndpoint) {
  S3Peer* peer = SharedPeer();
  ASSERT_TRUE(peer);
  std::string bucket = peer->NewBucket();
  S3Settings vhost = peer->Settings(bucket);
  // *.localhost resolves to loopback; the checker maps the host to the bucket.
  vhost.endpoint = "http://localhost:" + std::to_string(peer->port());
  // With path-style off, the bucket goes into the host name under localhost instead of into the
  // path.
  vhost.usePathStyle = false;
  auto s = OpenS3(vhost, {});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(PutString(**s, "v/h+1", "virtual"));
  // The same object through path-style addressing.
  auto p = OpenS3(peer->Settings(bucket), {});
  ASSERT_TRUE(p);
  // Reading the key through a path-style store shows that both addressing modes reach the same
  // object.
  EXPECT_EQ(ReadObject(**p, "v/h+1"), "virtual");
}

}  // namespace
}  // namespace dovrane::testing
