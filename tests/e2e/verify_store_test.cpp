// verify-store through the real binary: its lines, its summary and its exit
// status on a store in order, on a damaged one and for an unknown app.
#include <filesystem>

#include "access_cli.h"
#include "service/objects.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/storage.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two versions carry byte-identical debs, so the store checks four files but holds one deb blob;
// damaging that blob is later reported once for each version that records it.
TEST(VerifyStoreCommand, LinesSummaryAndExitStatus) {
  AdminCLI cli;
  auto root = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  auto appKey = signing::GenerateSecretKey(signing::KeyAlgorithm::kSLHDSA);
  // verify-store runs with the same root public key that the service below is configured with.
  std::map<std::string, std::string> env = {{"DOVRANE_SIGNING_ROOT_KEYS", root.Public().Base64()}};
  cli.Ok({"app", "save", "demo"});
  {
    // Published and promoted through a service on the same database and
    // store, as the server would.
    auto db = OpenCatalogue(cli.DBPath());
    ASSERT_TRUE(db) << db.error().message();
    config::Config cfg;
    cfg.signing.root_keys = {root.Public().Base64()};
    auto svc = service::Service::New(*db, storage::NewLocal(cli.Dir() / "objects"),
                                      DiscardLogger(), cfg);
    ASSERT_TRUE(svc) << svc.error().message();
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
    // The key list runs from an hour ago to thirty days ahead, so signatures made at now fall
    // inside it.
    signing::KeyList list{.Issued = now - 1h, .Expires = now + 24h * 30,
                          .Keys = {{appKey.Public().IdText(), "release", appKey.Public().Base64(),
                                    {"demo"}}}};
    std::string doc = list.JSON();
    service::Actor admin{.CLI = "e2e"};
    // Stored before publishing, so the app key that signs each SHA256SUMS and the draft is listed
    // for demo under the root key.
    ASSERT_TRUE((*svc)->Keys().Put(admin, doc, signing::Sign(root, doc, now)));
    // Each version's a.bin differs, but both a.deb files hold the same bytes.
    for (const char* v : {"1.0.0", "1.1.0"}) {
      WriteFile(cli.Dir() / "a.bin", std::string("bytes of ") + v);
      WriteFile(cli.Dir() / "a.deb", "same deb");
      service::PublishInput in{.Version = v,
                               .Files = {{"a.bin", "linux-amd64", "bin", cli.Dir() / "a.bin", ""},
                                         {"a.deb", "linux-amd64", "deb", cli.Dir() / "a.deb", ""}}};
      // The sums are hashed from the same strings written to the files, so they match the uploads.
      in.Sums = signing::Sums({{"a.bin", signing::SHA256Hex(std::string("bytes of ") + v)},
                               {"a.deb", signing::SHA256Hex("same deb")}});
      in.SumsSignature = signing::Sign(appKey, in.Sums, now);
      auto pub = (*svc)->Versions().Publish(admin, "demo", in);
      ASSERT_TRUE(pub) << pub.error().message();
    }
    // Stable is moved to 1.1.0 by signing the drafted text with the app key.
    auto draft = (*svc)->Channels().Draft(admin, "demo", "stable", "1.1.0");
    ASSERT_TRUE(draft) << draft.error().message();
    auto moved = (*svc)->Channels().Promote(admin, "demo", "stable", *draft, signing::Sign(appKey, *draft, now));
    ASSERT_TRUE(moved) << moved.error().message();
  }

  auto clean = cli.Run({"verify-store"}, env);
  EXPECT_EQ(clean.status, 0) << clean.err;
  // Four files: two per version, counted per version even though the debs share a blob.
  EXPECT_EQ(clean.out, "checked 4 files: 0 problems\n");
  EXPECT_EQ(clean.err, "");

  // A misspelled app is refused with exit 1 and no summary on stdout.
  auto typo = cli.Run({"verify-store", "--app", "dmeo"}, env);
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err, "error: app dmeo: not found\n");

  // A positional app name is refused; the app is only taken through --app.
  auto extra = cli.Run({"verify-store", "demo"}, env);
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "error: unknown command \"demo\" for \"dovrane verify-store\"\n");

  // The deb shared by both versions loses a byte; 1.0.0's signature goes.
  std::string deb = cli.Dir() / ("objects/" + service::BlobKey("demo", signing::SHA256Hex("same deb")));
  // "same deb" is 8 bytes, so truncating it to 7 gives "7 bytes stored, 8 recorded".
  fs::resize_file(deb, 7);
  // Only 1.0.0 loses its signature object; 1.1.0's stays.
  fs::remove(cli.Dir() / "objects/demo/versions/1.0.0/SHA256SUMS.minisig");
  auto damaged = cli.Run({"verify-store", "--app", "demo"}, env);
  EXPECT_EQ(damaged.status, 1);
  // Both versions report the truncated deb, 1.1.0 listed first, and 1.0.0 adds the signature
  // problem, so there are three problems while the file count stays 4.
  EXPECT_EQ(damaged.out,
            "PROBLEM demo 1.1.0: a.deb: 7 bytes stored, 8 recorded\n"
            "PROBLEM demo 1.0.0: a.deb: 7 bytes stored, 8 recorded\n"
            "PROBLEM demo 1.0.0: SHA256SUMS signature: storage: object not found\n"
            "checked 4 files: 3 problems\n");
  EXPECT_EQ(damaged.err, "error: 3 problems in the store\n");
}

}  // namespace
}  // namespace dovrane::testing
