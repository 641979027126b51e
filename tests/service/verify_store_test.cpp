// Store verification on the local store: a store in order passes; each kind
// of damage to a blob, a signature or a manifest is one finding per
// version (or channel) that holds it; findings come out in the walk's
// order however the parallel hashing finishes.
#include <filesystem>

#include "channel_fixture.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only the first occurrence of from is replaced. If from is missing, the EXPECT_NE records a
// failure, but s still comes back unchanged, so the case goes on and its expected findings show
// what went wrong.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Helpers over ChannelFixture. They run the store verifier and build paths to objects of the local
// store under dir_/objects, so a test can damage those objects directly on disk.
class VerifyStoreTest : public ChannelFixture {
 protected:
  // files holds the verifier's result, which is a count of checked file records or an error.
  // problems holds each finding's String(), in the order the callback received it.
  struct Run {
    Result<int64_t> files;
    std::vector<std::string> problems;
  };
  // An empty app means the whole store. threads is passed into VerifyOptions unchanged. Findings
  // are gathered through the callback as the walk reports them, not returned at the end.
  Run Verify(const std::string& app = "", int threads = 0) {
    // files starts at 0 so that the Run can be built before VerifyStore's result overwrites it.
    Run r{0, {}};
    service::VerifyOptions opts;
    opts.threads = threads;
    r.files = svc_->Verifier().VerifyStore(
        app, [&](const service::Problem& p) { r.problems.push_back(p.String()); }, opts);
    return r;
  }
  std::string Path(const std::string& key) { return (dir_.path() / "objects" / key).string(); }
  // A blob's key comes from the app and the SHA-256 of its content. Equal content in two versions
  // of one app therefore maps to one file: "shared" in 1.0.0 and 1.1.0 is a single blob.
  std::string Blob(const std::string& app, const std::string& content) {
    return Path(service::BlobKey(app, signing::SHA256Hex(content)));
  }

  // 1.0.0 and 1.1.0 share shared.bin; 1.1.0 also has own.deb; stable
  // stands on 1.1.0; 1.0.0 is yanked. Three file records.
  void Catalogue(const std::string& app) {
    auto v1 = svc_->Versions().Publish(Publisher(app), app,
                            Signed("1.0.0", {File("shared.bin", "linux-amd64", "bin", "shared")}));
    ASSERT_TRUE(v1) << v1.error().message();
    auto v2 = svc_->Versions().Publish(Publisher(app), app,
                            Signed("1.1.0", {File("shared.bin", "linux-amd64", "bin", "shared"),
                                             File("own.deb", "linux-amd64", "deb", "own bytes")}));
    ASSERT_TRUE(v2) << v2.error().message();
    // stable goes onto 1.1.0 so that no channel points at 1.0.0. VersionsTest below shows that a
    // yank of a version a channel points at is refused.
    Move(app, "1.1.0");
    // The yanked 1.0.0 stays in the walk: the damage cases below still expect findings for it.
    ASSERT_TRUE(svc_->Versions().Yank(Admin(), app, "1.0.0", "old"));
  }
};

// Four files: three records from Catalogue plus c99's one unsigned file. The count is of file
// records, not blobs, since shared.bin's one blob is counted for both versions.
TEST_F(VerifyStoreTest, AStoreInOrderHasNoProblems) {
  Catalogue("bin");
  MakeApp("c99", "binary");
  PublishPlain("c99", "0.1.0");  // unsigned: no signature is looked for
  Run r = Verify();
  ASSERT_TRUE(r.files) << r.files.error().message();
  EXPECT_EQ(*r.files, 4);
  EXPECT_EQ(r.problems, std::vector<std::string>{});

  // Limited to "bin", c99's file drops out, which leaves 3.
  Run one = Verify("bin");
  ASSERT_TRUE(one.files);
  EXPECT_EQ(*one.files, 3);
}

// A misspelled app is an error with kNotFound, not zero files and no findings, so a typo cannot
// pass for a store in order.
TEST_F(VerifyStoreTest, UnknownAppIsAnErrorNotACleanStore) {
  Catalogue("bin");
  Run r = Verify("bni");
  ASSERT_FALSE(r.files);
  EXPECT_EQ(r.files.error().message(), "app bni: not found");
  EXPECT_TRUE(r.files.error().Is(service::kNotFound));
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

TEST_F(VerifyStoreTest, EachDamageIsOneFindingPerVersionThatHoldsIt) {
  using T = std::remove_reference_t<decltype(*this)>;
  struct Case {
    std::string name;
    std::function<void(T&, const std::string& app)> damage;
    // With "{a}" standing for the app.
    std::vector<std::string> problems;
  };
  // Digests of the recorded and of the substituted content, which build the expected SHA-256
  // mismatch texts.
  std::string shared = signing::SHA256Hex("shared"), sharex = signing::SHA256Hex("sharex");
  // Where damage hits a blob both versions hold, each version gets its own finding, with 1.1.0's
  // before 1.0.0's. own.deb's blob is held only by 1.1.0. "shared" is 6 bytes, so truncating it to
  // 5 gives "5 bytes stored, 6 recorded".
  const Case cases[] = {
      {"truncated blob",
       [](T& t, const std::string& a) { fs::resize_file(t.Blob(a, "shared"), 5); },
       {"{a} 1.1.0: shared.bin: 5 bytes stored, 6 recorded",
        "{a} 1.0.0: shared.bin: 5 bytes stored, 6 recorded"}},
      {"one byte replaced",
       [](T& t, const std::string& a) { WriteFile(t.Blob(a, "shared"), "sharex"); },
       {"{a} 1.1.0: shared.bin: SHA-256 " + sharex + " stored, " + shared + " recorded",
        "{a} 1.0.0: shared.bin: SHA-256 " + sharex + " stored, " + shared + " recorded"}},
      {"blob removed",
       [](T& t, const std::string& a) { fs::remove(t.Blob(a, "own bytes")); },
       {"{a} 1.1.0: own.deb: cannot read {a}/blobs/" + signing::SHA256Hex("own bytes") +
        ": storage: object not found"}},
      {"signature removed",
       [](T& t, const std::string& a) {
         // Only the yanked 1.0.0 loses its signature; 1.1.0 is untouched and gives no finding.
         fs::remove(t.Path(a + "/versions/1.0.0/SHA256SUMS.minisig"));
       },
       {"{a} 1.0.0: SHA256SUMS signature: storage: object not found"}},
      {"signature of another version",
       [](T& t, const std::string& a) {
         // 1.1.0 keeps a readable signature, but one made over 1.0.0's SHA256SUMS. It is therefore
         // refused (SIGFAIL), not missing.
         fs::copy_file(t.Path(a + "/versions/1.0.0/SHA256SUMS.minisig"),
                       t.Path(a + "/versions/1.1.0/SHA256SUMS.minisig"),
                       fs::copy_options::overwrite_existing);
       },
       {"{a} 1.1.0: SHA256SUMS: SIGFAIL"}},
      {"manifest edited",
       [](T& t, const std::string& a) {
         // Changing the first "1.1.0" in stable's serial-1 manifest alters the signed bytes, so
         // its signature no longer verifies.
         std::string key = t.Path(a + "/channels/stable/1.json");
         WriteFile(key, replaced(ReadFile(key), "1.1.0", "1.0.0"));
       },
       {"{a}: channel stable: manifest: SIGFAIL"}},
      {"manifest removed",
       [](T& t, const std::string& a) { fs::remove(t.Path(a + "/channels/stable/1.json")); },
       {"{a}: channel stable: manifest {a}/channels/stable/1.json: storage: object not found"}},
      {"manifest signature removed",
       [](T& t, const std::string& a) {
         fs::remove(t.Path(a + "/channels/stable/1.json.minisig"));
       },
       {"{a}: channel stable: manifest signature: storage: object not found"}},
      {"signed manifest of another channel",
       [](T& t, const std::string& a) {
         // Moving 1.1.0 onto beta produces a correctly signed manifest for another channel. The
         // JSON and its .minisig are copied over stable's together, so the signature still holds
         // and the finding is the channel mismatch.
         t.Move(a, "1.1.0", "beta");
         for (const char* ext : {"", ".minisig"})
           fs::copy_file(t.Path(a + "/channels/beta/1.json" + ext),
                         t.Path(a + "/channels/stable/1.json" + ext),
                         fs::copy_options::overwrite_existing);
       },
       {"{a}: channel stable: manifest is for {a}/beta"}},
      {"channel row moved by hand",
       [](T& t, const std::string& a) {
         // Only the database row changes. The stored manifest still names 1.1.0 while the channel
         // row now stands on 1.0.0.
         ASSERT_TRUE(t.db_->Exec("UPDATE channels SET version_id = (SELECT id FROM versions "
                                 "WHERE app = ? AND version = '1.0.0') WHERE app = ? AND name = "
                                 "'stable'",
                                 {a, a}));
       },
       {"{a}: channel stable: manifest names 1.1.0, the channel stands on 1.0.0"}},
  };
  // i gives each case a fresh app (c0, c1, …), so no damage carries over into a later case.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string app = fmt::format("c{}", i++);
    MakeApp(app, "binary");
    Catalogue(app);
    c.damage(*this, app);
    // Three threads, so hashing runs in parallel even here.
    Run r = Verify(app, 3);
    ASSERT_TRUE(r.files) << r.files.error().message();
    // No damage changes the number of file records, which stays at 3.
    EXPECT_EQ(*r.files, 3);
    std::vector<std::string> want;
    for (std::string p : c.problems) {
      // Every "{a}" is replaced. Each search starts again from the beginning, which ends because
      // app names contain no "{a}".
      for (size_t at; (at = p.find("{a}")) != std::string::npos;) p.replace(at, 3, app);
      want.push_back(p);
    }
    // The sizes are compared first so that k stays in range below.
    ASSERT_EQ(r.problems.size(), want.size()) << Join(r.problems, "\n");
    // A want containing SIGFAIL is matched only up to the marker, followed by "signature not
    // accepted: ". For example, "c4 1.1.0: SHA256SUMS: SIGFAIL" needs the prefix "c4 1.1.0:
    // SHA256SUMS: signature not accepted: ".
    for (size_t k = 0; k < want.size(); ++k) {
      // A refused signature's reason is the signing module's to word.
      if (std::string prefix = want[k].substr(0, want[k].find("SIGFAIL")); prefix != want[k])
        EXPECT_TRUE(r.problems[k].starts_with(prefix + "signature not accepted: "))
            << r.problems[k];
      else
        EXPECT_EQ(r.problems[k], want[k]);
    }
  }
}

TEST_F(VerifyStoreTest, KeysDocument) {
  Catalogue("bin");
  // Expired: reported first, and the keys cached before still check the
  // signatures.
  now_ += 24h * 31;
  // Thirty-one days on, keys.json has expired. That is the single finding, so the keys cached
  // before it still verify every signature.
  Run expired = Verify();
  ASSERT_TRUE(expired.files);
  ASSERT_EQ(expired.problems.size(), 1u);
  EXPECT_TRUE(expired.problems[0].starts_with("keys.json: invalid: keys.json expired at "))
      << expired.problems[0];

  // None stored: nothing verifies any more.
  now_ -= 24h * 31;
  // Removes every settings row whose key begins with keys.json, which is the stored document.
  ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key LIKE 'keys.json%'", {}));
  // A new service starts with no cached keys. Kept, the old service would still verify with the
  // keys it cached.
  svc_ = OpenService(db_);  // nothing cached
  // Each signed version now finds no key for the app, newest first, and the channel's manifest is
  // then refused for lack of a trusted key.
  Run none = Verify();
  ASSERT_TRUE(none.files);
  EXPECT_EQ(none.problems,
            (std::vector<std::string>{
                "bin 1.1.0: keys.json lists no key for the app",
                "bin 1.0.0: keys.json lists no key for the app",
                "bin: channel stable: manifest: signature not accepted: no trusted key " +
                    appKey_.Public().IdText() + " verifies it",
            }));
}

TEST_F(VerifyStoreTest, FindingsKeepTheWalksOrderUnderParallelHashing) {
  // Large objects early and small ones late, so that later checks finish
  // first; every third file damaged.
  std::vector<std::string> expected;
  // 4 apps × 3 versions × 3 files gives 36 records.
  for (int i = 0; i < 4; ++i) {
    std::string app = fmt::format("c{}", i);
    MakeApp(app, "binary");
    for (int v = 0; v < 3; ++v) {
      std::string version = fmt::format("1.{}.0", v);
      std::vector<service::Upload> files;
      for (int f = 0; f < 3; ++f) {
        // i*9+v*3+f gives each file its own index from 0 to 35. Sizes therefore shrink by 2000
        // bytes per step from kMaxFile, e.g. i=1, v=0, f=2 gives index 11 and kMaxFile−22000.
        size_t size = static_cast<size_t>(kMaxFile - (i * 9 + v * 3 + f) * 2000);
        files.push_back(File(fmt::format("f{}.bin", f), fmt::format("linux-a{}", f), "bin",
                             std::string(size, static_cast<char>('a' + i + v + f))));
      }
      auto pub = svc_->Versions().Publish(Publisher(app), app, Signed(version, files));
      ASSERT_TRUE(pub) << pub.error().message();
    }
  }
  // n counts files in the order the expected findings assume: apps c0 to c3, versions newest first
  // (v from 2 down), files f0 to f2. Each file with n%3 == 1 loses one byte, so expected is built
  // in that same order.
  int n = 0;
  for (int i = 0; i < 4; ++i)
    for (int v = 2; v >= 0; --v)
      for (int f = 0; f < 3; ++f, ++n) {
        if (n % 3 != 1) continue;
        // Recomputes the size and content the publishing loop used, to find the blob to truncate.
        size_t size = static_cast<size_t>(kMaxFile - (i * 9 + v * 3 + f) * 2000);
        std::string content(size, static_cast<char>('a' + i + v + f));
        fs::resize_file(Blob(fmt::format("c{}", i), content), size - 1);
        expected.push_back(fmt::format("c{} 1.{}.0: f{}.bin: {} bytes stored, {} recorded", i, v,
                                       f, size - 1, size));
      }
  // One thread and eight must give the same list, so the order of the findings cannot depend on
  // which hash finishes first.
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Run r = Verify("", threads);
    ASSERT_TRUE(r.files);
    EXPECT_EQ(*r.files, 36);
    EXPECT_EQ(r.problems, expected);
  }
}

// The last progress report must account for every file record and every byte of them.
TEST_F(VerifyStoreTest, ProgressCountsEveryByte) {
  Catalogue("bin");
  std::vector<service::VerifyProgress> seen;
  service::VerifyOptions opts;
  opts.progress = [&](const service::VerifyProgress& p) { seen.push_back(p); };
  auto files = svc_->Verifier().VerifyStore("", [](const service::Problem&) {}, opts);
  ASSERT_TRUE(files);
  ASSERT_FALSE(seen.empty());
  const auto& last = seen.back();
  EXPECT_EQ(last.filesDone, 3);
  EXPECT_EQ(last.filesQueued, 3);
  // "shared" is 6 bytes and is counted once per record (12), plus "own bytes" at 9, making 21.
  // Bytes are counted per record, not per blob.
  int64_t bytes = 2 * 6 + 9;  // shared.bin twice, own.deb once
  EXPECT_EQ(last.bytesQueued, bytes);
  EXPECT_EQ(last.bytesDone, bytes);
}

}  // namespace
}  // namespace dovrane::testing
