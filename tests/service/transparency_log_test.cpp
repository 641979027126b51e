// The service's side of the transparency log: a leaf per accepted
// signature, appended in the transaction that accepts it (so a refused
// publication or promotion logs nothing), hashes that a recomputation from
// the leaves finds equal, a checkpoint that verifies and grows with the
// tree, tiles and lookups; and with no log key, nothing at all.
#include "channel_fixture.h"
#include "signing/note.h"
#include "signing/tlog.h"

namespace dovrane::testing {
namespace {

namespace tl = signing::tlog;

class LoggedService : public ChannelFixture {
 protected:
  void SetUp() override {
    key_ = *signing::GenerateNoteKey("releases.example.com");
    cfg_.signing.log_key = key_.Text();
    cfg_.server.public_url = "https://releases.example.com:8443/";
    ChannelFixture::SetUp();
  }
  std::vector<std::string> Leaves() {
    std::vector<std::string> out;
    auto st = db_->Query("SELECT record FROM log_leaves ORDER BY idx", {}, [&](const db::Row& r) -> Status {
      out.push_back(r.Text(0));
      return Ok();
    });
    EXPECT_TRUE(st);
    return out;
  }
  tl::Checkpoint Checkpoint() {
    auto note = svc_->Transparency().Checkpoint();
    EXPECT_TRUE(note) << note.error().message();
    auto cp = tl::OpenCheckpoint(note ? *note : "", key_.Verifier());
    EXPECT_TRUE(cp) << cp.error().message();
    return cp ? *cp : tl::Checkpoint{};
  }
  signing::NoteSigner key_;
};

TEST_F(LoggedService, EachAcceptedSignatureIsOneLeafAndNothingElse) {
  auto& log = svc_->Transparency();
  ASSERT_TRUE(log.On());
  ASSERT_EQ(Leaves().size(), 1u);  // the keys document the fixture put
  EXPECT_TRUE(Leaves()[0].starts_with("dovrane-log/v1 keys - - ")) << Leaves()[0];
  EXPECT_EQ(Checkpoint().origin, "releases.example.com:8443/log");

  service::PublishInput in = Signed("1.0.0", {File("app.bin", "linux-amd64", "bin", "one")});
  const std::string sums = in.Sums, sumsSig = in.SumsSignature;
  ASSERT_TRUE(svc_->Versions().Publish(Publisher("bin"), "bin", in));
  SignedManifest m = SignedDraft("bin", "1.0.0");
  ASSERT_TRUE(svc_->Channels().Promote(Admin(), "bin", "stable", m.manifest, m.signature));
  PublishPlain("bin", "1.1.0");

  // Refused: the same version again, a replayed manifest, a signature by a
  // key keys.json does not list. None of them is logged.
  EXPECT_FALSE(svc_->Versions().Publish(Publisher("bin"), "bin",
                                        Signed("1.0.0", {File("app.bin", "linux-amd64", "bin", "one")})));
  EXPECT_FALSE(svc_->Channels().Promote(Admin(), "bin", "stable", m.manifest, m.signature));
  EXPECT_FALSE(svc_->Versions().Publish(
      Publisher("bin"), "bin", Signed("1.2.0", {File("app.bin", "linux-amd64", "bin", "x")}, &strangerKey_)));

  const std::vector<std::string> want = {
      Leaves()[0],
      tl::MakeRecord("sums", "bin", "1.0.0", sums, sumsSig).Text(),
      tl::MakeRecord("manifest", "bin", "stable#1", m.manifest, m.signature).Text(),
  };
  std::vector<std::string> got = Leaves();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[2], want[2]);
  EXPECT_TRUE(got[3].starts_with("dovrane-log/v1 sums bin 1.1.0 ") && got[3].ends_with(" -\n")) << got[3];
  EXPECT_EQ(log.Recheck().value(), 4);

  // The checkpoint covers every leaf; the tiles and lookups serve them.
  tl::Checkpoint cp = Checkpoint();
  EXPECT_EQ(cp.size, 4);
  tl::TileReader reader(cp, [&](const std::string& p) -> Result<std::string> {
    DOVRANE_ASSIGN(tl::Tile t, tl::ParseTilePath(p));
    return log.Tile(t);
  });
  ASSERT_TRUE(reader.Authenticate());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(log.Lookup(tl::RecordHash(got[i])).value(), static_cast<int64_t>(i));
    EXPECT_TRUE(reader.CheckLeaf(static_cast<int64_t>(i), got[i]));
  }
  EXPECT_EQ(log.Tile({-1, 0, 4}).value(), got[0] + got[1] + got[2] + got[3]);
  EXPECT_TRUE(log.Tile({-1, 0, 2}));  // an earlier width stays served
  for (tl::Tile t : {tl::Tile{-1, 0, 5}, tl::Tile{0, 0, 256}, tl::Tile{1, 0, 1}, tl::Tile{0, 1, 1}})
    EXPECT_TRUE(log.Tile(t).error().Is(service::kNotFound)) << t.Path();
  EXPECT_TRUE(log.Lookup(tl::RecordHash("nothing\n")).error().Is(service::kNotFound));

  // A second process on the same database (an admin command) appends to
  // the same tree, and this one's checkpoint follows at once.
  MakeApp("c1", "binary");
  MakeApp("c2", "binary");
  auto other = OpenService(db_);
  PublishPlain("c1", "1.0.0");
  std::swap(svc_, other);
  PublishPlain("c2", "0.1.0");
  std::swap(svc_, other);
  EXPECT_EQ(Checkpoint().size, 6);
  EXPECT_EQ(other->Transparency().Recheck().value(), 6);

  // A process without the key (an admin command not given the setting)
  // appends nothing, and says that what it accepted is not logged.
  cfg_.signing.log_key.clear();
  auto unkeyed = OpenService(db_);
  std::swap(svc_, unkeyed);
  PublishPlain("c1", "1.1.0");
  std::swap(svc_, unkeyed);
  EXPECT_EQ(Checkpoint().size, 6);
  bool warned = false;
  for (const std::string& line : LogLines())
    warned = warned || line.find("signing.log_key is not set here") != std::string::npos;
  EXPECT_TRUE(warned);
}

class UnloggedService : public ChannelFixture {};

TEST_F(UnloggedService, WithoutALogKeyNothingIsLoggedOrServed) {
  PublishOne("bin", "1.0.0");
  Move("bin", "1.0.0");
  auto& log = svc_->Transparency();
  EXPECT_FALSE(log.On());
  EXPECT_EQ(Count("log_leaves"), 0);
  EXPECT_EQ(Count("log_hashes"), 0);
  EXPECT_TRUE(log.Checkpoint().error().Is(service::kNotFound));
  EXPECT_TRUE(log.Tile({-1, 0, 1}).error().Is(service::kNotFound));
}

TEST_F(UnloggedService, AnUnusableLogKeyStopsTheServiceFromStarting) {
  for (std::string bad : {std::string("PRIVATE+KEY+x+00000000+AQAB"), dir_ / "missing.notekey",
                          std::string("releases+1e68af81+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4")}) {
    cfg_.signing.log_key = bad;
    auto svc = service::Service::New(db_, storage::NewLocal(dir_ / "objects"), std::make_shared<Logger>(kLevelDebug, false, [](std::string_view) {}), cfg_);
    ASSERT_FALSE(svc) << bad;
    EXPECT_TRUE(svc.error().message().starts_with("signing.log_key: ")) << svc.error().message();
  }
}

}  // namespace
}  // namespace dovrane::testing
