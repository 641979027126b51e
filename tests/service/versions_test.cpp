// Version queries and yanking, over one app's history:
//   1.0.0 {b, a}, 1.9.0 {a}, 1.10.0 {c}, 2.0.0 {a} (yanked),
// and an APK app with 1.0.0 (versionCode 2) and 1.1.0 (987, yanked).
#include "publish_fixture.h"

namespace dovrane::testing {
namespace {

class VersionsTest : public PublishFixture {
 protected:
  void SetUp() override {
    PublishFixture::SetUp();
    // The files go in as b, then a. The listings below return them a, b.
    Publish("bin", "1.0.0", {File("b", "linux-amd64", "bin", "b0"), File("a", "any", "bin", "a0")});
    Publish("bin", "1.9.0", {File("a", "any", "bin", "a1")});
    Publish("bin", "1.10.0", {File("c", "any", "bin", "c2")});
    Publish("bin", "2.0.0", {File("a", "any", "bin", "a3")});
    ASSERT_TRUE(svc_->Versions().Yank(Admin(), "bin", "2.0.0", "broken"));
    Publish("droid", "1.0.0", {APK("app_2.apk", "app.apk")});
    Publish("droid", "1.1.0", {APK("app_987.apk", "app.apk")});
    ASSERT_TRUE(svc_->Versions().Yank(Admin(), "droid", "1.1.0", "broken"));
  }
  // A failed ASSERT here returns only from this helper. SetUp records the failure and carries on.
  void Publish(const std::string& app, const std::string& version, std::vector<service::Upload> files) {
    auto v = svc_->Versions().Publish(Publisher(app), app, Signed(version, std::move(files)));
    ASSERT_TRUE(v) << v.error().message();
  }
  static std::vector<std::string> Names(const std::vector<models::Version>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.Version);
    return out;
  }
  static std::vector<std::string> Names(const std::vector<models::File>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.Name);
    return out;
  }
  // Records a failure and gives −1 when the version is missing.
  int64_t IdOf(const std::string& app, const std::string& version) {
    auto v = svc_->Versions().Get(app, version);
    EXPECT_TRUE(v);
    return v ? v->ID : -1;
  }
  // Writes the channels row directly, with no signed manifest. The upsert lets a second call move
  // stable to another version, and serial and updated_at are set only when the row is inserted.
  void PointChannel(const std::string& app, const std::string& version) {
    auto st = db_->Exec(
        "INSERT INTO channels (app, name, version_id, serial, updated_at) VALUES (?, 'stable', ?, 1, ?) "
        "ON CONFLICT (app, name) DO UPDATE SET version_id = excluded.version_id",
        {app, IdOf(app, version), now_});
    ASSERT_TRUE(st) << st.error().message();
  }
};

using Texts = std::vector<std::string>;

// Ordered by number: 1.10.0 comes before 1.9.0, which a plain text sort would reverse.
TEST_F(VersionsTest, ListingsNewestFirstByNumber) {
  auto live = svc_->Versions().List("bin", false);
  ASSERT_TRUE(live);
  EXPECT_EQ(Names(*live), (Texts{"1.10.0", "1.9.0", "1.0.0"}));
  // back() is 1.0.0, whose files come back a before b although they were published b, a.
  EXPECT_EQ(Names(live->back().Files), (Texts{"a", "b"}));
  EXPECT_EQ(live->front().Files.size(), 1u);

  // true includes yanked versions, so 2.0.0 leads the list and carries its reason.
  auto all = svc_->Versions().List("bin", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (Texts{"2.0.0", "1.10.0", "1.9.0", "1.0.0"}));
  EXPECT_TRUE(all->front().Yanked());
  EXPECT_EQ(all->front().YankReason, "broken");
  EXPECT_EQ(Names(all->front().Files), (Texts{"a"}));

  // An unknown app gives an empty list, whereas Get gives "not found".
  auto none = svc_->Versions().List("nope", true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(VersionsTest, Lookups) {
  struct Case {
    std::string what;
    // Each case yields (version, first file name) or an error, and both are compared as text
    // below.
    std::function<Result<std::pair<std::string, std::string>>()> run;  // version, file
    std::string want;  // "version file", or the error
  };
  // Captures app and version by value, so each lambda keeps its arguments after the case table is
  // built. A version without files yields "".
  auto byVersion = [this](std::string app, std::string version) {
    return [=, this]() -> Result<std::pair<std::string, std::string>> {
      DOVRANE_ASSIGN(auto v, svc_->Versions().Get(app, version));
      return std::pair{v.Version, v.Files.empty() ? "" : v.Files[0].Name};
    };
  };
  // The version that comes with a file has no Files filled in, and the file's VersionID ties it to
  // that version.
  auto file = [this](std::string app, std::string version, std::string name) {
    return [=, this]() -> Result<std::pair<std::string, std::string>> {
      DOVRANE_ASSIGN(auto vf, svc_->Versions().File(app, version, name));
      EXPECT_TRUE(vf.version.Files.empty());
      EXPECT_EQ(vf.file.VersionID, vf.version.ID);
      return std::pair{vf.version.Version, vf.file.Name};
    };
  };
  auto byName = [this](std::string app, std::string name) {
    return [=, this]() -> Result<std::pair<std::string, std::string>> {
      DOVRANE_ASSIGN(auto vf, svc_->Versions().FileByName(app, name));
      EXPECT_EQ(vf.file.VersionID, vf.version.ID);
      return std::pair{vf.version.Version, vf.file.Name};
    };
  };
  auto byCode = [this](std::string app, int64_t code) {
    return [=, this]() -> Result<std::pair<std::string, std::string>> {
      DOVRANE_ASSIGN(auto v, svc_->Versions().ByCode(app, code));
      return std::pair{v.Version, v.Files.empty() ? "" : v.Files[0].Name};
    };
  };
  // FileByName takes the newest live version holding the name. For "a", the yanked 2.0.0 is
  // skipped and 1.10.0 lacks a, which leaves 1.9.0. Get still reaches a yanked version, but ByCode
  // does not (987).
  const Case cases[] = {
      {"a live version", byVersion("bin", "1.0.0"), "1.0.0 a"},
      {"a yanked version stays reachable", byVersion("bin", "2.0.0"), "2.0.0 a"},
      {"an unknown version", byVersion("bin", "3.0.0"), "not found"},
      {"an unknown app", byVersion("nope", "1.0.0"), "not found"},
      {"a file by version", file("bin", "1.0.0", "b"), "1.0.0 b"},
      {"a file of a yanked version", file("bin", "2.0.0", "a"), "2.0.0 a"},
      {"a file the version lacks", file("bin", "1.9.0", "b"), "not found"},
      {"a file of an unknown version", file("bin", "9.9.9", "a"), "not found"},
      {"newest live version with the name, skipping a yanked one and one without it",
       byName("bin", "a"), "1.9.0 a"},
      {"a name only the newest live version has", byName("bin", "c"), "1.10.0 c"},
      {"a name only an old version has", byName("bin", "b"), "1.0.0 b"},
      {"a name no version has", byName("bin", "zz"), "not found"},
      {"a name in another app", byName("droid", "a"), "not found"},
      {"a live versionCode", byCode("droid", 2), "1.0.0 app.apk"},
      {"the versionCode of a yanked version", byCode("droid", 987), "not found"},
      {"a versionCode no version has", byCode("droid", 3), "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.run();
    EXPECT_EQ(got ? got->first + " " + got->second : got.error().message(), c.want);
  }
}

TEST_F(VersionsTest, YankRefusalsChangeNothing) {
  // stable on 1.10.0 is what makes the last case end in a conflict.
  PointChannel("bin", "1.10.0");
  struct Case {
    service::Actor actor;
    std::string app, version, reason, want;
  };
  // A whitespace-only reason is refused like an empty one, and yanking the already yanked 2.0.0
  // gives "not found".
  const Case cases[] = {
      {TokenActor("publish", "bin"), "bin", "1.9.0", "bad", "forbidden"},
      {TokenActor("read", "bin"), "bin", "1.9.0", "bad", "forbidden"},
      {CIActor(), "bin", "1.9.0", "bad", "forbidden"},
      {Admin(), "bin", "1.9.0", " \t\n", "invalid: a yank needs a reason"},
      {Admin(), "bin", "1.9.0", "", "invalid: a yank needs a reason"},
      {Admin(), "bin", "9.9.9", "bad", "not found"},
      {Admin(), "nope", "1.0.0", "bad", "not found"},
      {Admin(), "bin", "2.0.0", "again", "not found"},
      {Admin(), "bin", "1.10.0", "bad",
       "conflict: a channel points at 1.10.0; promote another version first"},
  };
  // No refused yank may record an event, so the count must stay unchanged.
  size_t events = Events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " by " + c.actor.Name());
    Status st = svc_->Versions().Yank(c.actor, c.app, c.version, c.reason);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(Names(*svc_->Versions().List("bin", false)), (Texts{"1.10.0", "1.9.0", "1.0.0"}));
  // The failed second yank leaves 2.0.0's first reason in place.
  EXPECT_EQ(svc_->Versions().Get("bin", "2.0.0")->YankReason, "broken");
}

TEST_F(VersionsTest, YankRecordsAndHides) {
  PointChannel("bin", "1.10.0");
  // Moving stable to 1.9.0 frees 1.10.0 for the yank.
  PointChannel("bin", "1.9.0");  // the channel moved on
  // Moving the clock separates YankedAt from the time of SetUp.
  now_ += std::chrono::hours(1);
  // The reason is stored verbatim with its spaces (see 571). It must still contain something other
  // than whitespace.
  ASSERT_TRUE(svc_->Versions().Yank(TokenActor("admin"), "bin", "1.10.0", "  leaks memory "));

  auto v = svc_->Versions().Get("bin", "1.10.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->YankedAt, now_);
  EXPECT_EQ(v->YankReason, "  leaks memory ");
  auto ev = Events();
  // The yank's event, with the token's actor name and the reason as detail.
  EXPECT_EQ(ev[0].Action, "yank");
  EXPECT_EQ(ev[0].Actor, "token:t");
  EXPECT_EQ(ev[0].App, "bin");
  EXPECT_EQ(ev[0].Version, "1.10.0");
  EXPECT_EQ(ev[0].Detail, "  leaks memory ");

  EXPECT_EQ(Names(*svc_->Versions().List("bin", false)), (Texts{"1.9.0", "1.0.0"}));
  // c existed only in 1.10.0, so once that is yanked no live version has it.
  EXPECT_EQ(svc_->Versions().FileByName("bin", "c").error().message(), "not found");
  // Its number stays taken.
  auto again = svc_->Versions().Publish(Publisher("bin"), "bin", Signed("1.10.0", {File("c", "any", "bin", "x")}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "conflict: bin 1.10.0 is already published");
}

}  // namespace
}  // namespace dovrane::testing
