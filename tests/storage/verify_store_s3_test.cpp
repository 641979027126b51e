// Store verification on the S3 driver against the real S3-speaking peer: a
// bucket in order passes; a truncated, a replaced and a removed object and
// a removed signature are each found, in the walk's order.
#include "db/db.h"
#include "s3_helpers.h"
#include "service/objects.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/s3_store.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;

// Returns without asserting when no shared S3 peer is available.
TEST(VerifyStoreOnS3, FindsEachDamagedObject) {
  S3Peer* peer = SharedPeer();
  if (!peer) return;
  auto store = storage::OpenS3(peer->Settings(peer->NewBucket()), {});
  ASSERT_TRUE(store) << store.error().message();
  TempDir dir;
  auto db = db::Open(dir / "catalogue.db");
  ASSERT_TRUE(db) << db.error().message();
  auto root = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  auto appKey = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  config::Config cfg;
  // Only the root key is trusted in the config, so the app key becomes usable only through the key
  // list that root signs below.
  cfg.signing.root_keys = {root.Public().Base64()};
  auto svc = service::Service::New(*db, *store, DiscardLogger(), cfg);
  ASSERT_TRUE(svc) << svc.error().message();
  service::Actor admin{.CLI = "tester"};
  Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
  // The list's window runs from an hour before now to a day after, so it is valid when the
  // signature made at now is checked.
  signing::KeyList list{.Issued = now - 1h, .Expires = now + 24h,
                        .Keys = {{appKey.Public().IdText(), "k", appKey.Public().Base64(), {"s3app"}}}};
  // The key list is stored with its root signature, which lets the service accept the app key for
  // "s3app".
  ASSERT_TRUE((*svc)->Keys().Put(admin, list.JSON(), signing::Sign(root, list.JSON(), now)));
  ASSERT_TRUE((*svc)->Apps().Save(admin, "s3app", {}));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.bin", "alpha bytes"}, {"b.bin", "beta bytes"}, {"c.bin", "gamma bytes"}};
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  service::PublishInput in{.Version = "2.0.0"};
  std::vector<signing::SumsEntry> sums;
  int n = 0;
  for (const auto& [name, bytes] : files) {
    // Each file gets its own platform name, "linux-p0" to "linux-p2", from the post-incremented
    // counter.
    in.Files.push_back({name, "linux-p" + std::to_string(n++), "bin", dir / name, ""});
    sums.push_back({name, signing::SHA256Hex(bytes)});
  }
  // The sums document is built from the name and hash pairs and signed with the app key, giving
  // the signature object deleted later.
  in.Sums = signing::Sums(sums);
  in.SumsSignature = signing::Sign(appKey, in.Sums, now);
  auto v = (*svc)->Versions().Publish(admin, "s3app", in);
  ASSERT_TRUE(v) << v.error().message();

  // Collects every reported problem as text, in the order the walk reports them; the file count
  // must be 3 even after damage, so it counts the files walked, not the healthy ones.
  auto verify = [&] {
    std::vector<std::string> out;
    auto files = (*svc)->Verifier().VerifyStore(
        "", [&](const service::Problem& p) { out.push_back(p.String()); }, {});
    EXPECT_TRUE(files) << files.error().message();
    if (files) EXPECT_EQ(*files, 3);
    return out;
  };
  // A freshly published bucket must yield no problems.
  EXPECT_EQ(verify(), std::vector<std::string>{});

  // Overwrites an object in place through the store, so the catalogue still records the original
  // size and hash.
  auto put = [&](const std::string& key, const std::string& bytes) {
    StringReader body(bytes);
    ASSERT_TRUE((*store)->Replace(key, "application/octet-stream", static_cast<int64_t>(bytes.size()), body));
  };
  // Blob keys come from the app and the content hash, so hashing the original bytes again finds
  // each stored object.
  std::string a = service::BlobKey("s3app", signing::SHA256Hex("alpha bytes"));
  std::string b = service::BlobKey("s3app", signing::SHA256Hex("beta bytes"));
  std::string c = service::BlobKey("s3app", signing::SHA256Hex("gamma bytes"));
  // "alpha" is 5 bytes against the 11 recorded, so only the size check fires; "beta bytez" keeps
  // the length of 10, so the SHA-256 check must catch it.
  put(a, "alpha");
  put(b, "beta bytez");
  ASSERT_TRUE((*store)->Delete(c));
  ASSERT_TRUE((*store)->Delete("s3app/versions/2.0.0/SHA256SUMS.minisig"));
  auto found = verify();
  // Expected order: a, b and c in file order, then the missing signature.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], "s3app 2.0.0: a.bin: 5 bytes stored, 11 recorded");
  EXPECT_EQ(found[1], "s3app 2.0.0: b.bin: SHA-256 " + signing::SHA256Hex("beta bytez") +
                          " stored, " + signing::SHA256Hex("beta bytes") + " recorded");
  // The read failure names the blob key and carries the store's own error text.
  EXPECT_TRUE(found[2].starts_with("s3app 2.0.0: c.bin: cannot read " + c + ": ")) << found[2];
  EXPECT_NE(found[2].find("storage: object not found"), std::string::npos) << found[2];
  EXPECT_TRUE(found[3].starts_with("s3app 2.0.0: SHA256SUMS signature: ")) << found[3];
}

}  // namespace
}  // namespace dovrane::testing
