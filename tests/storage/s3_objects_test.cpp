// Stat, List and Delete of the S3 driver against the real S3-speaking peer
// (s3rver behind the signature checker): listings over several pages, keys
// that XML must escape, and deletes of present and absent objects.
#include <gtest/gtest.h>

#include "client/http.h"
#include "s3_helpers.h"
#include "storage/s3/client.h"
#include "storage/s3_store.h"
#include "support/storage_contract.h"

namespace dovrane::testing {
namespace {

using storage::ObjectInfo;
using storage::OpenS3;
using storage::S3Options;

struct Listed {
  std::vector<std::string> keys;
  std::vector<ObjectInfo> infos;
};

Result<Listed> listAll(storage::Storage& s, const std::string& prefix) {
  Listed out;
  DOVRANE_TRY(s.List(prefix, [&](const ObjectInfo& o) -> Status {
    out.keys.push_back(o.key);
    out.infos.push_back(o);
    return Ok();
  }));
  return out;
}

// A store on a fresh bucket of the shared peer; pageSize keys per listing page.
std::shared_ptr<storage::Storage> freshStore(std::string* bucket = nullptr, int pageSize = 1000) {
  S3Peer* peer = SharedPeer();
  if (!peer) return nullptr;
  std::string b = peer->NewBucket();
  if (bucket) *bucket = b;
  S3Options o;
  o.listPageSize = pageSize;
  auto s = OpenS3(peer->Settings(b), o);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? *s : nullptr;
}

TEST(S3Stat, SizeTimeAndETag) {
  auto s = freshStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(PutString(*s, "st/a", "hello"));
  auto info = s->Stat("st/a");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->key, "st/a");
  EXPECT_EQ(info->size, 5);
  ASSERT_TRUE(info->modified.has_value());
  EXPECT_LT(std::chrono::abs(*info->modified - SystemNow()), std::chrono::hours(24));
  // The ETag as S3 sends it: quoted.
  ASSERT_GE(info->etag.size(), 2u);
  EXPECT_EQ(info->etag.front(), '"');
  EXPECT_EQ(info->etag.back(), '"');

  // A listing tells the same.
  auto listed = listAll(*s, "st/");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->infos.size(), 1u);
  EXPECT_EQ(listed->infos[0].size, 5);
  EXPECT_EQ(listed->infos[0].etag, info->etag);
  ASSERT_TRUE(listed->infos[0].modified.has_value());
  EXPECT_EQ(FormatRFC3339(*listed->infos[0].modified), FormatRFC3339(*info->modified));

  auto missing = s->Stat("st/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(storage::kNotFound)) << missing.error().message();
  auto invalid = s->Stat("st//bad");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(storage::kInvalidKey));
}

TEST(S3List, ManyPagesInKeyOrder) {
  auto s = freshStore(nullptr, 2);
  ASSERT_TRUE(s);
  std::vector<std::string> inside = {"l/a", "l/b", "l/c1", "l/c2", "l/d/e", "l/f", "l/g"};
  // Written out of order, with neighbours outside the prefix on both sides.
  for (const std::string& k : {"l/f", "k/before", "l/a", "l/d/e", "m/after", "l/c2", "l/g", "l/b", "l/c1", "lz"})
    ASSERT_TRUE(PutString(*s, k, "data of " + k)) << k;

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"l/", inside},
      {"l/c", {"l/c1", "l/c2"}},
      {"l/d/", {"l/d/e"}},
      {"", {"k/before", "l/a", "l/b", "l/c1", "l/c2", "l/d/e", "l/f", "l/g", "lz", "m/after"}},
      {"nothing/", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    auto got = listAll(*s, c.prefix);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->keys, c.want);
    for (const ObjectInfo& o : got->infos) EXPECT_EQ(o.size, static_cast<int64_t>(("data of " + o.key).size())) << o.key;
  }

  // The callback's error ends the listing there.
  int calls = 0;
  Status st = s->List("l/", [&](const ObjectInfo&) -> Status {
    if (++calls == 3) return Failf("enough");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(calls, 3);
}

// Keys that no dovrane key is, but a bucket shared with other tools may hold:
// the listing gives them back exactly, across pages.
TEST(S3List, KeysThatXmlEscapes) {
  std::string bucket;
  auto s = freshStore(&bucket, 2);
  ASSERT_TRUE(s);
  S3Peer* peer = SharedPeer();
  storage::s3::ClientConfig cfg;
  cfg.endpoint = peer->endpoint();
  cfg.pathStyle = true;
  cfg.credentials = storage::s3::StaticCredentials(kPeerAccessKey, kPeerSecret);
  auto raw = storage::s3::Client::Make(cfg);
  ASSERT_TRUE(raw);
  std::vector<std::string> keys = {"x/<tag>", "x/a&b", "x/lit&amp;", "x/quote\"'", "x/\xC3\xA9t\xC3\xA9"};
  for (const std::string& k : keys) {
    auto body = client::MemoryBody(k);
    storage::s3::PutOptions o;
    o.contentType = "text/plain";
    ASSERT_TRUE((*raw)->PutObject(bucket, k, o, *body)) << k;
  }
  auto got = listAll(*s, "x/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->keys, keys);
  for (const ObjectInfo& o : got->infos) EXPECT_EQ(o.size, static_cast<int64_t>(o.key.size())) << o.key;
  auto amp = listAll(*s, "x/a&");
  ASSERT_TRUE(amp) << amp.error().message();
  EXPECT_EQ(amp->keys, std::vector<std::string>{"x/a&b"});
}

TEST(S3Delete, PresentAndAbsentObjects) {
  auto s = freshStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(PutString(*s, "d/one", "1"));
  ASSERT_TRUE(PutString(*s, "d/two", "2"));
  ASSERT_TRUE(s->Delete("d/one"));
  EXPECT_FALSE(s->Exists("d/one").value());
  EXPECT_TRUE(s->Exists("d/two").value());
  // Absent is fine, twice over.
  EXPECT_TRUE(s->Delete("d/one"));
  EXPECT_TRUE(s->Delete("d/never"));
  // The key is free again for an exclusive write.
  ASSERT_TRUE(PutString(*s, "d/one", "again"));
  EXPECT_EQ(ReadObject(*s, "d/one"), "again");
  auto listed = listAll(*s, "d/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->keys, (std::vector<std::string>{"d/one", "d/two"}));
  Status bad = s->Delete("d/../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(storage::kInvalidKey));
}

}  // namespace
}  // namespace dovrane::testing
