// Staged rollouts: a version reaches a share of devices by a signed
// manifest that names the version the others keep; the share only grows,
// a halt is a promotion of the from-version, and the update check gives
// each device one answer for one manifest.
//   bin: 1.0.0, 1.1.0, 1.2.0, stable on 1.0.0 for every device.
#include "channel_fixture.h"
#include "signing/documents.h"

namespace dovrane::testing {
namespace {

class RolloutTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) PublishOne("bin", v);
    Move("bin", "1.0.0");
  }

  Result<std::string> DraftAt(const std::string& version, std::optional<int64_t> rollout,
                              const std::string& channel = "stable") {
    return svc_->Channels().Draft(Admin(), "bin", channel, version, rollout);
  }
  // Drafts at the percentage, signs and promotes; the test fails when any
  // step does.
  void Roll(const std::string& version, int64_t rollout) {
    auto d = DraftAt(version, rollout);
    ASSERT_TRUE(d) << d.error().message();
    SignedManifest s = Sign(*d);
    auto ch = svc_->Channels().Promote(Admin(), "bin", "stable", s.manifest, s.signature);
    ASSERT_TRUE(ch) << ch.error().message();
  }
  // The version offered to each of n devices that have 0.9.0.
  std::vector<std::string> Offers(int n) {
    auto app = svc_->Apps().Get(Admin(), "bin");
    EXPECT_TRUE(app);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto r = svc_->Channels().Check(*app, "stable", "0.9.0", 0, "", "", "device-" + std::to_string(i));
      EXPECT_TRUE(r && *r) << (r ? "nothing offered" : r.error().message());
      out.push_back(r && *r ? (*r)->Version : "");
    }
    return out;
  }
  std::vector<models::Event> Events() {
    auto ev = svc_->Apps().Events(Admin(), "bin", 100);
    EXPECT_TRUE(ev) << ev.error().message();
    return ev ? *ev : std::vector<models::Event>{};
  }
};

int count(const std::vector<std::string>& offers, const std::string& version) {
  return static_cast<int>(std::count(offers.begin(), offers.end(), version));
}

TEST_F(RolloutTest, TheManifestNamesTheShareAndTheVersionTheOthersKeep) {
  auto d = DraftAt("1.1.0", 30);
  ASSERT_TRUE(d) << d.error().message();
  auto m = signing::ParseManifest(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "1.1.0");
  EXPECT_EQ(m->Rollout, 30);
  EXPECT_EQ(m->From.Version, "1.0.0");
  auto from = svc_->Versions().Get("bin", "1.0.0");
  ASSERT_TRUE(from);
  EXPECT_EQ(m->From.SumsSHA256, signing::SHA256Hex(service::VersionService::VersionSums(from->Files)));
  // After provenance, in canonical form.
  EXPECT_LT(d->find("\"provenance\""), d->find("\"rollout\": 30"));
  EXPECT_EQ(m->Canonical(), *d);
  // Every device is a rollout of no percentage at all: today's bytes.
  auto all = DraftAt("1.1.0", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("rollout"), std::string::npos);
  auto plain = DraftAt("1.1.0", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *all);
}

TEST_F(RolloutTest, ChecksSplitDevicesByTheShareAndTheShareOnlyGrows) {
  Roll("1.1.0", 30);
  std::vector<std::string> at30 = Offers(1000);
  const int inside30 = count(at30, "1.1.0");
  EXPECT_GE(inside30, 250);
  EXPECT_LE(inside30, 350);
  EXPECT_EQ(inside30 + count(at30, "1.0.0"), 1000);
  EXPECT_EQ(Offers(1000), at30) << "a device got another answer for the same manifest";
  // Without a device, the version most devices have.
  auto app = svc_->Apps().Get(Admin(), "bin");
  auto anonymous = svc_->Channels().Check(*app, "stable", "0.9.0", 0, "", "", "");
  ASSERT_TRUE(anonymous && *anonymous);
  EXPECT_EQ((*anonymous)->Version, "1.0.0");

  Roll("1.1.0", 60);
  std::vector<std::string> at60 = Offers(1000);
  EXPECT_GE(count(at60, "1.1.0"), 550);
  EXPECT_LE(count(at60, "1.1.0"), 650);
  for (size_t i = 0; i < at30.size(); ++i)
    if (at30[i] == "1.1.0") EXPECT_EQ(at60[i], "1.1.0") << "device " << i << " left the rollout";

  auto lower = DraftAt("1.1.0", 20);
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().Is(service::kConflict));
  EXPECT_EQ(lower.error().message(), "conflict: rollout of 1.1.0 is at 60%; halt it by promoting 1.0.0");

  // The scheduled re-sign keeps the rollout as it stands.
  auto resign = DraftAt("", std::nullopt);
  ASSERT_TRUE(resign);
  EXPECT_EQ(signing::ParseManifest(*resign)->Rollout, 60);

  // A third version starts anew from the version most devices have.
  auto third = DraftAt("1.2.0", 10);
  ASSERT_TRUE(third);
  EXPECT_EQ(signing::ParseManifest(*third)->From.Version, "1.0.0");

  // Halting is a promotion of the from-version, to every device.
  Move("bin", "1.0.0");
  EXPECT_EQ(count(Offers(1000), "1.0.0"), 1000);
  auto events = Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].Action, "rollback");
  EXPECT_EQ(events[1].Action, "rollout");
  EXPECT_NE(events[1].Detail.find("60% of devices, the rest on 1.0.0"), std::string::npos) << events[1].Detail;
}

TEST_F(RolloutTest, Refusals) {
  // A channel on no version has nothing for the other devices to keep.
  auto beta = DraftAt("1.1.0", 10, "beta");
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().message(),
            "conflict: bin/beta points at no version yet; promote a first version to every device");
  for (int64_t bad : {0, 101, -5}) {
    auto d = DraftAt("1.1.0", bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(service::kInvalid)) << d.error().message();
  }
  // The version the channel gives every device cannot roll out from itself.
  EXPECT_FALSE(DraftAt("1.0.0", 50));

  // A share changed after signing does not verify.
  auto d = DraftAt("1.1.0", 10);
  ASSERT_TRUE(d);
  SignedManifest s = Sign(*d);
  std::string widened = s.manifest;
  widened.replace(widened.find("\"rollout\": 10"), 13, "\"rollout\": 90");
  auto moved = svc_->Channels().Promote(Admin(), "bin", "stable", widened, s.signature);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(service::kForbidden)) << moved.error().message();

  // While it rolls out, the version the other devices keep cannot be yanked.
  ASSERT_TRUE(svc_->Channels().Promote(Admin(), "bin", "stable", s.manifest, s.signature));
  auto yank = svc_->Versions().Yank(Admin(), "bin", "1.0.0", "gone");
  ASSERT_FALSE(yank);
  EXPECT_TRUE(yank.error().Is(service::kConflict));
}

}  // namespace
}  // namespace dovrane::testing
