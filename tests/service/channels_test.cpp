// Channel drafts and promotions: what a draft says, which signed manifests
// move a channel (and how the move is recorded), and that every refusal
// leaves the channel row and the audit log as they were.
#include <future>
#include <thread>

#include "channel_fixture.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;

// Text of the draft's "issued" member at the fixture's starting clock, cut to whole seconds. The
// edited cases below replace exactly this text, so it has to match what Draft prints before the
// clock moves.
constexpr const char* kIssued = "2026-01-01T00:00:00Z";  // the fixture's clock

// Adds channel-row, CI-publisher and CI-job helpers to the fixture's publishing and channel steps,
// so every test here can build its own app from nothing.
class ChannelsTest : public ChannelFixture {
 protected:
  // An app of the key's list with 1.0.0, 1.1.0 and 1.2.0.
  void ThreeVersions(const std::string& app) {
    MakeApp(app, "binary");
    // PublishOne asserts inside a helper, so a failed publish returns only from PublishOne; the
    // loop goes on and the test is still marked failed.
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) PublishOne(app, v);
  }
  // The channel row as text, "none" when there is no row.
  std::string Row(const std::string& app, const std::string& channel = "stable") {
    // Stays "none" unless the row callback runs, so a missing channel row and a failed query both
    // give "none"; the EXPECT below tells the two apart.
    std::string out = "none";
    auto r = db_->QueryRow(
        "SELECT version_id, serial, manifest_key, expires_at, updated_at FROM channels "
        "WHERE app = ? AND name = ?",
        {app, channel}, [&](const db::Row& row) -> Status {
          // Field order and "|" separators must match the expected row built in PromotionCases:
          // version id, serial, manifest key, expiry (blank when none), update time.
          out = fmt::format("{}|{}|{}|{}|{}", row.Text(0), row.Int(1), row.Text(2), row.Text(3),
                            row.Text(4));
          return Ok();
        });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
  // Makes the GitLab project group/project, ID 42, a trusted publisher of the app. Without this
  // call a Job() actor is refused as "not a trusted publisher", as the last DraftRefusals case
  // shows.
  void AddCIPublisher(const std::string& app) {
    auto p = svc_->Publishers().Add(Admin(), service::PublisherInput{.App = app,
                                                           .Provider = "gitlab",
                                                           .Issuer = "https://gitlab.com",
                                                           .GitLabProject = "group/project",
                                                           .GitLabProjectID = "42"});
    ASSERT_TRUE(p) << p.error().message();
  }
  // A job of group/project on a protected tag, in this environment.
  static service::Actor Job(std::string environment) {
    ciauth::Claims c;
    c.Issuer = "https://gitlab.com";
    c.ProjectPath = "group/project";
    c.ProjectID = "42";
    c.Ref = "v1.2.0";
    c.RefType = "tag";
    c.RefProtected = "true";
    c.JobID = "9";
    c.Environment = std::move(environment);
    return service::Actor{.CI = c};
  }
};

// Replaces only the first occurrence. When `from` is absent the test fails and `s` comes back
// unchanged, so a mistyped edit cannot pass as an unedited manifest that then promotes.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Pins the exact draft text: member order, two-space indent, no final line feed, and how yanks,
// provenance and escaping are written.
TEST_F(ChannelsTest, DraftIsTheCanonicalManifest) {
  MakeApp("c0", "binary");
  std::vector<std::string> sums;
  // 1.9.0, 1.10.0 and 1.11.0 sort differently as text and as numbers, so the yanked list shows
  // which order the draft uses.
  for (const char* v : {"1.9.0", "1.10.0", "1.11.0"}) {
    auto in = Signed(v, {File("app.bin", "linux-amd64", "bin", std::string("v") + v)});
    in.Commit = "abc123";
    in.Pipeline = "77";
    in.Tag = std::string("v1&") + v;
    // sums[2] belongs to 1.11.0, the drafted version, whose SHA-256 the draft must carry.
    sums.push_back(in.Sums);
    ASSERT_TRUE(svc_->Versions().Publish(Publisher("c0"), "c0", in));
  }
  // Yanked versions are listed by number, not by text.
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "c0", "1.10.0", "broken"));
  // The yanks happen in the order 1.10.0 then 1.9.0, but the draft lists 1.9.0 first, so the list
  // follows neither yank order nor text order.
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "c0", "1.9.0", "broken"));
  // With the clock at 00:00:00.999 the draft still says kIssued, so the time is cut down to the
  // second, not rounded up.
  now_ += 999ms;  // cut to whole seconds

  auto d = svc_->Channels().Draft(Admin(), "c0", "stable", "1.11.0");
  ASSERT_TRUE(d) << d.error().message();
  // In the fmt pattern, {{ and }} stand for literal braces; the two {} take kIssued and the hash
  // of 1.11.0's sums.
  EXPECT_EQ(*d, fmt::format(R"({{
  "app": "c0",
  "channel": "stable",
  "serial": 1,
  "issued": "{}",
  "version": "1.11.0",
  "sums_sha256": "{}",
  "yanked": [
    "1.9.0",
    "1.10.0"
  ],
  "provenance": {{
    "commit": "abc123",
    "pipeline": "77",
    "tag": "v1\u00261.11.0"
  }}
}})",
                            kIssued, signing::SHA256Hex(sums[2])));

  // Without yanks or provenance the members stay, empty.
  MakeApp("c1", "binary");
  PublishOne("c1", "2.0.0");
  auto plain = svc_->Channels().Draft(Admin(), "c1", "stable", "2.0.0");
  ASSERT_TRUE(plain);
  // The empty members keep their exact spelling and position, and the closing brace still has no
  // line feed after it.
  EXPECT_NE(plain->find("\"yanked\": [],\n  \"provenance\": {}\n}"), std::string::npos) << *plain;
  // A version with no APK gives the draft no version_code member, and this draft has no expires
  // member either.
  EXPECT_EQ(plain->find("version_code"), std::string::npos);
  EXPECT_EQ(plain->find("expires"), std::string::npos);
}

TEST_F(ChannelsTest, DraftRefusals) {
  ThreeVersions("c0");
  MakeApp("c1", "binary", "", "");
  // An app with token access that a token of c1 is not allowed to see; the refusal further down is
  // "not found", so the app's existence is not revealed.
  auto secret = svc_->Apps().Save(Admin(), "hidden",
                              service::AppChanges{.Kind = "binary", .Access = "token"});
  ASSERT_TRUE(secret);
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "c0", "1.1.0", "broken"));
  struct Case {
    std::string name;
    service::Actor actor;
    std::string app, channel, version;
    std::string want;
  };
  // Channel names are checked before anything else: an upper-case letter is refused, and so is a
  // name of 33 characters. An empty version asks for a re-sign of the current one, which is a
  // conflict while the channel has no row.
  const Case cases[] = {
      {"bad channel name", Admin(), "c0", "Stable", "1.0.0", R"(invalid: channel "Stable")"},
      {"channel name too long", Admin(), "c0", std::string(33, 'a'), "1.0.0",
       fmt::format(R"(invalid: channel "{}")", std::string(33, 'a'))},
      {"unknown app", Admin(), "nope", "stable", "1.0.0", "not found"},
      {"unknown version", Admin(), "c0", "stable", "9.9.9", "not found"},
      {"re-sign of a channel on nothing", Admin(), "c0", "stable", "",
       "conflict: c0/stable points at no version yet"},
      {"yanked version", Admin(), "c0", "stable", "1.1.0", "conflict: 1.1.0 is yanked"},
      {"read token", TokenActor("read", "c0"), "c0", "stable", "1.0.0", "forbidden"},
      {"publish token of another app", Publisher("c1"), "c0", "stable", "1.0.0", "forbidden"},
      {"token app the token cannot see", Publisher("c1"), "hidden", "stable", "", "not found"},
      {"CI job of a project that is no publisher", Job("stable"), "c0", "stable", "1.0.0",
       "forbidden: group/project (https://gitlab.com) is not a trusted publisher of c0"},
  };
  for (const auto& c : cases) {
    auto d = svc_->Channels().Draft(c.actor, c.app, c.channel, c.version);
    // A draft that succeeds prints "drafted", so any case that is wrongly accepted shows up as a
    // mismatch against its expected refusal.
    EXPECT_EQ(d ? "drafted" : d.error().message(), c.want) << c.name;
  }
  // Every refused draft, and drafting in general, leaves c0 without a channel row.
  EXPECT_EQ(Row("c0"), "none");
}

// Each case prepares, on an app of its own with 1.0.0, 1.1.0 and 1.2.0, the
// signed manifest that is then promoted on "stable".
TEST_F(ChannelsTest, PromotionCases) {
  using Prepare = std::function<SignedManifest(const std::string& app)>;
  // An empty want means the promotion must succeed, and then action, version and serial describe
  // the expected move. Otherwise kind is the error sentinel the refusal must match.
  struct Case {
    std::string name;
    Prepare prepare;
    std::string want;  // the refusal; empty: the channel moves
    const Sentinel* kind = nullptr;
    std::string action, version;
    int64_t serial = 0;
    Duration ttl{0};                     // when drafting and promoting
    std::optional<Duration> promoteTTL;  // when promoting, if another
    std::optional<service::Actor> actor;  // default: the command line
  };
  // The draft and signature are made inside prepare, on the case's own app, after its three
  // versions and CI publisher exist.
  auto draftOf = [this](std::string version) {
    return [this, version](const std::string& app) { return SignedDraft(app, version); };
  };
  // Moves the channel through the listed versions before drafting. For example, after({"1.0.0"},
  // draftOf("1.2.0")) promotes 1.0.0 at serial 1, so the new draft carries serial 2.
  auto after = [this](std::vector<std::string> moves, Prepare then) {
    return [this, moves, then](const std::string& app) {
      for (const auto& v : moves) Move(app, v);
      return then(app);
    };
  };
  // Edits the 1.0.0 draft and then signs the edited text with the app key. The signature is
  // therefore valid, and only the check against a fresh draft can refuse the manifest.
  auto edited = [this](std::string from, std::string to) {
    return [this, from, to](const std::string& app) {
      return Sign(Replace(Draft(app, "1.0.0"), from, to));
    };
  };
  // Takes whatever message the parser gives for "nope", so the expected text does not depend on
  // the parser's wording.
  std::string notJSON = signing::ParseManifest("nope").error().message();
  std::string notDraft100 =
      "invalid: manifest is not the draft for 1.0.0 serial 1 as published; draft it again and "
      "sign it unchanged";

  const std::vector<Case> cases = {
      {.name = "first promotion", .prepare = draftOf("1.1.0"), .action = "promote",
       .version = "1.1.0", .serial = 1},
      {.name = "forward", .prepare = after({"1.0.0"}, draftOf("1.2.0")), .action = "promote",
       .version = "1.2.0", .serial = 2},
      {.name = "rollback", .prepare = after({"1.2.0"}, draftOf("1.0.0")), .action = "rollback",
       .version = "1.0.0", .serial = 2},
      {.name = "re-sign by an empty version", .prepare = after({"1.0.0", "1.1.0"}, draftOf("")),
       .action = "resign", .version = "1.1.0", .serial = 3},
      {.name = "re-sign by the current version", .prepare = after({"1.1.0"}, draftOf("1.1.0")),
       .action = "resign", .version = "1.1.0", .serial = 2},
      {.name = "TTL set, clock between two seconds",
       .prepare =
           [this](const std::string& app) {
             // The draft is issued 0.7 s after start. Issued time and expiry are both cut to the
             // second, so the expiry checked further down is start + 192h.
             now_ += 700ms;
             return SignedDraft(app, "1.0.0");
           },
       .action = "promote", .version = "1.0.0", .serial = 1, .ttl = 192h},
      {.name = "replayed manifest",
       .prepare =
           [this](const std::string& app) {
             SignedManifest first = SignedDraft(app, "1.0.0");
             // The first promotion moves the channel to serial 1. Sending the same manifest again
             // is then a replay: its serial is 1 but the channel expects 2.
             EXPECT_TRUE(svc_->Channels().Promote(Admin(), app, "stable", first.manifest, first.signature));
             return first;
           },
       .want = "conflict: manifest serial 1, the channel expects 2", .kind = &service::kConflict},
      {.name = "two drafts before one promotion",
       .prepare =
           [this](const std::string& app) {
             // Drafting does not advance the serial, so both drafts carry 1; once a has been
             // promoted, b is stale.
             SignedManifest a = SignedDraft(app, "1.0.0"), b = SignedDraft(app, "1.1.0");
             EXPECT_TRUE(svc_->Channels().Promote(Admin(), app, "stable", a.manifest, a.signature));
             return b;
           },
       .want = "conflict: manifest serial 1, the channel expects 2", .kind = &service::kConflict},
      {.name = "serial skipped ahead", .prepare = edited("\"serial\": 1", "\"serial\": 2"),
       .want = "conflict: manifest serial 2, the channel expects 1", .kind = &service::kConflict},
      {.name = "another version yanked between draft and promotion",
       .prepare =
           [this](const std::string& app) {
             SignedManifest d = SignedDraft(app, "1.2.0");
             // Yanking 1.0.0 changes the yanked list a fresh draft of 1.2.0 would hold. The signed
             // text then no longer equals that draft, and the refusal is invalid, not a conflict.
             EXPECT_TRUE(svc_->Versions().Yank(Admin(), app, "1.0.0", "broken"));
             return d;
           },
       .want = "invalid: manifest is not the draft for 1.2.0 serial 1 as published; draft it "
               "again and sign it unchanged",
       .kind = &service::kInvalid},
      {.name = "the drafted version yanked",
       .prepare =
           [this](const std::string& app) {
             SignedManifest d = SignedDraft(app, "1.1.0");
             // Yanking the drafted version itself gives the same conflict that drafting 1.1.0
             // would now give.
             EXPECT_TRUE(svc_->Versions().Yank(Admin(), app, "1.1.0", "broken"));
             return d;
           },
       .want = "conflict: 1.1.0 is yanked", .kind = &service::kConflict},
      {.name = "a blank added", .prepare = edited("{\n", "{ \n"), .want = notDraft100,
       .kind = &service::kInvalid},
      {.name = "a final line feed", .prepare = edited("\n}", "\n}\n"), .want = notDraft100,
       .kind = &service::kInvalid},
      {.name = "issued in another zone",
       .prepare = edited(kIssued, "2026-01-01T02:00:00+02:00"), .want = notDraft100,
       .kind = &service::kInvalid},
      {.name = "issued with a fraction",
       .prepare = edited(kIssued, "2026-01-01T00:00:00.5Z"), .want = notDraft100,
       .kind = &service::kInvalid},
      {.name = "expiry added", .prepare = edited("\n  \"version\"", "\n  \"expires\": \"2026-02-01T00:00:00Z\",\n  \"version\""),
       .want = notDraft100, .kind = &service::kInvalid},
      {.name = "TTL changed since the draft",
       .prepare = draftOf("1.0.0"), .want = notDraft100, .kind = &service::kInvalid,
       .promoteTTL = 1h},
      {.name = "signed an hour later",
       .prepare =
           [this](const std::string& app) {
             // Promoted exactly one hour after it was issued, and still accepted; the next case,
             // one second later, is refused. Issued at 00:00:00, a promotion at 01:00:00 passes
             // and one at 01:00:01 does not.
             SignedManifest d = SignedDraft(app, "1.0.0");
             now_ += 1h;
             return d;
           },
       .action = "promote", .version = "1.0.0", .serial = 1},
      {.name = "signed an hour and a second later",
       .prepare =
           [this](const std::string& app) {
             SignedManifest d = SignedDraft(app, "1.0.0");
             now_ += 1h + 1s;
             return d;
           },
       .want = "invalid: manifest issued 2026-01-01T00:00:00Z; draft and sign it again",
       .kind = &service::kInvalid},
      {.name = "issued in the future",
       .prepare =
           [this](const std::string& app) {
             // The clock is ahead only while drafting. At promotion the manifest is issued two
             // hours in the future, and it is refused with that issued time.
             now_ += 2h;
             SignedManifest d = SignedDraft(app, "1.0.0");
             now_ -= 2h;
             return d;
           },
       .want = "invalid: manifest issued 2026-01-01T02:00:00Z; draft and sign it again",
       .kind = &service::kInvalid},
      {.name = "unknown version", .prepare = edited("\"1.0.0\"", "\"9.9.9\""),
       .want = "invalid: manifest names unknown version 9.9.9", .kind = &service::kInvalid},
      {.name = "not JSON", .prepare = [this](const std::string&) { return Sign("nope"); },
       .want = "invalid: manifest: " + notJSON, .kind = &service::kInvalid},
      {.name = "manifest of another channel",
       .prepare = [this](const std::string& app) { return SignedDraft(app, "1.0.0", "beta"); },
       .want = "invalid: manifest is for {app}/beta", .kind = &service::kInvalid},
      {.name = "signed by a key keys.json does not list",
       .prepare = [this](const std::string& app) { return Sign(Draft(app, "1.0.0"), &strangerKey_); },
       .want = fmt::format("forbidden: signature not accepted: no trusted key {} verifies it",
                           strangerKey_.Public().IdText()),
       .kind = &service::kForbidden},
      {.name = "signature of another manifest",
       .prepare =
           [this](const std::string& app) {
             SignedManifest d = SignedDraft(app, "1.0.0");
             d.signature = SignedDraft(app, "1.1.0").signature;
             return d;
           },
       .want = fmt::format("forbidden: signature not accepted: no trusted key {} verifies it",
                           appKey_.Public().IdText()),
       .kind = &service::kForbidden},
      {.name = "read token", .prepare = draftOf("1.0.0"), .want = "forbidden",
       .kind = &service::kForbidden, .actor = TokenActor("read")},
      {.name = "CI job in the channel's environment promotes", .prepare = draftOf("1.0.0"),
       .action = "promote", .version = "1.0.0", .serial = 1, .actor = Job("stable")},
      {.name = "CI job of the re-sign environment re-signs",
       .prepare = after({"1.0.0"}, draftOf("")), .action = "resign", .version = "1.0.0",
       .serial = 2, .actor = Job("stable-resign")},
      {.name = "CI job of the re-sign environment cannot promote",
       .prepare = after({"1.0.0"}, draftOf("1.1.0")),
       .want = "forbidden: ci token not allowed: promoting stable needs a job in the environment "
               "\"stable\"",
       .kind = &service::kForbidden, .actor = Job("stable-resign")},
  };

  // Each case gets its own app, c0, c1 and so on, in the same database. It starts again at the
  // same clock, with its own TTL, on a reopened service so that the configured TTL applies.
  Time start = now_;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string app = fmt::format("c{}", i);
    now_ = start;
    cfg_.signing.manifest_ttl = c.ttl;
    svc_ = OpenService(db_);
    ThreeVersions(app);
    AddCIPublisher(app);
    // Prepare runs under c.ttl. A promoteTTL takes effect only after the reopen below, so the
    // draft and the promotion can disagree about the TTL.
    SignedManifest sub = c.prepare(app);
    if (c.promoteTTL) {
      cfg_.signing.manifest_ttl = *c.promoteTTL;
      svc_ = OpenService(db_);
    }
    std::string want = c.want;
    // Five is the length of "{app}"; this fills in the app name for the case about another
    // channel's manifest.
    if (size_t at = want.find("{app}"); at != std::string::npos) want.replace(at, 5, app);

    // Snapshots of the row and the number of events, used to show that a refusal changes neither.
    std::string rowBefore = Row(app);
    size_t eventsBefore = Events().size();
    // Admin() is the default actor; it is also the one whose name the audit event must record.
    auto moved = svc_->Channels().Promote(c.actor.value_or(Admin()), app, "stable", sub.manifest, sub.signature);

    // Refusal path: the message must match exactly, the error must be of the case's kind, and the
    // row and event count must be unchanged.
    if (!want.empty()) {
      ASSERT_FALSE(moved) << "moved";
      EXPECT_EQ(moved.error().message(), want);
      EXPECT_TRUE(moved.error().Is(*c.kind)) << moved.error().message();
      EXPECT_EQ(Row(app), rowBefore);
      EXPECT_EQ(Events().size(), eventsBefore);
      continue;
    }
    ASSERT_TRUE(moved) << moved.error().message();
    auto v = svc_->Versions().Get(app, c.version);
    ASSERT_TRUE(v);
    // Each serial gets its own object key, for example c0/channels/stable/1.json for a first
    // promotion.
    std::string key = fmt::format("{}/channels/stable/{}.json", app, c.serial);
    EXPECT_EQ(moved->VersionID, v->ID);
    EXPECT_EQ(moved->Serial, c.serial);
    EXPECT_EQ(moved->ManifestKey, key);
    // UpdatedAt is the clock at promotion, not the manifest's issued time; in "signed an hour
    // later" that is start + 1h.
    EXPECT_EQ(moved->UpdatedAt, now_);
    auto m = signing::ParseManifest(sub.manifest);
    ASSERT_TRUE(m);
    // The expiry comes from the manifest's cut Issued plus the TTL, and the signed text itself
    // carries the same expires value.
    if (c.ttl != Duration::zero()) {
      EXPECT_EQ(moved->ExpiresAt, m->Issued + c.ttl);
      // Issued at start + 0.7 s: both times are cut to the second.
      EXPECT_NE(sub.manifest.find(fmt::format("\"expires\": \"{}\"", FormatRFC3339(start + c.ttl))),
                std::string::npos)
          << sub.manifest;
    } else {
      // With a TTL of zero, the channel has no expiry and the row's expiry field is blank.
      EXPECT_EQ(moved->ExpiresAt, std::nullopt);
    }
    EXPECT_EQ(Row(app), fmt::format("{}|{}|{}|{}|{}", v->ID, c.serial, key,
                                    moved->ExpiresAt ? FormatDBTime(*moved->ExpiresAt) : "",
                                    FormatDBTime(now_)));
    // The stored manifest and its .minisig object are byte for byte what was submitted.
    EXPECT_EQ(Object(key), sub.manifest);
    EXPECT_EQ(Object(key + ".minisig"), sub.signature);

    auto events = Events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    // Events are listed newest first, so events[0] is the one this promotion added.
    EXPECT_EQ(events[0].Action, c.action);
    EXPECT_EQ(events[0].App, app);
    EXPECT_EQ(events[0].Version, c.version);
    EXPECT_EQ(events[0].Actor, c.actor.value_or(Admin()).Name());
    // The detail records the serial and the ID of the app key that verified the signature.
    EXPECT_EQ(events[0].Detail,
              fmt::format("stable serial {}, key {}", c.serial, appKey_.Public().IdText()));
    auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // Only the start of the log line is fixed; the actor after by= is not checked.
    EXPECT_NE(lines.back().find(fmt::format("msg={} app={} channel=stable version={} serial={} by=",
                                            c.action, app, c.version, c.serial)),
              std::string::npos)
        << lines.back();

    // Reads the channel back through Current, the same path the update check uses, to confirm the
    // move is visible there.
    auto cur = svc_->Apps().Get(Admin(), app).and_then([&](const models::App& a) { return svc_->Channels().Current(a, "stable"); });
    ASSERT_TRUE(cur) << cur.error().message();
    EXPECT_EQ(cur->Version.Version, c.version);
    EXPECT_EQ(cur->Manifest, key);
  }
}

// Every serial keeps its own objects; a promotion that failed after storing
// them is followed by one with the same serial, which replaces them.
TEST_F(ChannelsTest, ObjectsPerSerial) {
  ThreeVersions("c0");
  // Serials 1 and 2 get separate objects; the first still names 1.0.0 after the second promotion.
  Move("c0", "1.0.0");
  Move("c0", "1.1.0");
  EXPECT_NE(Object("c0/channels/stable/1.json"), Object("c0/channels/stable/2.json"));
  EXPECT_NE(Object("c0/channels/stable/1.json").find("\"1.0.0\""), std::string::npos);

  // Left-overs of serial 3 from a promotion whose transaction failed.
  StringReader junk(std::string("left over"));
  // The 9 is the length of "left over"; this object sits where serial 3's manifest will go.
  ASSERT_TRUE(svc_->Store().Put("c0/channels/stable/3.json", "application/json", 9, junk));
  SignedManifest d = SignedDraft("c0", "1.2.0");
  // Serial 3 is the next one, so this promotion writes over the left-over object instead of being
  // blocked by it.
  ASSERT_TRUE(svc_->Channels().Promote(Admin(), "c0", "stable", d.manifest, d.signature));
  EXPECT_EQ(Object("c0/channels/stable/3.json"), d.manifest);
}

TEST_F(ChannelsTest, PromotionOfAnotherAppsManifestOrUnknownApp) {
  ThreeVersions("c0");
  ThreeVersions("c1");
  SignedManifest d = SignedDraft("c0", "1.0.0");
  // A manifest signed for c0 and sent to c1 is refused by its app member.
  auto other = svc_->Channels().Promote(Admin(), "c1", "stable", d.manifest, d.signature);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid: manifest is for c0/stable");

  // Rewriting the app member breaks the signature, yet the answer is "not found", so the app
  // lookup comes before the signature check.
  auto gone = svc_->Channels().Promote(Admin(), "nope", "stable",
                            Replace(d.manifest, "\"app\": \"c0\"", "\"app\": \"nope\""), d.signature);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found");

  // Likewise, the bad channel name is reported before the altered signature is checked.
  auto badName = svc_->Channels().Promote(Admin(), "c0", "Stable",
                               Replace(d.manifest, "\"channel\": \"stable\"", "\"channel\": \"Stable\""),
                               d.signature);
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), R"(invalid: channel "Stable")");

  // An empty manifest fails to parse and is reported as invalid with the parser's message after
  // the "invalid: manifest: " prefix.
  auto empty = svc_->Channels().Promote(Admin(), "c0", "stable", "", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(service::kInvalid));
  EXPECT_TRUE(empty.error().message().starts_with("invalid: manifest: ")) << empty.error().message();
}

// The keys document is read again inside the promotion: a promotion after it
// expired is refused with its message, and nothing moves.
TEST_F(ChannelsTest, KeysDocumentExpiredBeforePromotion) {
  ThreeVersions("c0");
  // 31 days on, the fixture's keys document has expired, yet SignedDraft still expects the draft
  // to succeed; only the promotion re-reads the keys and refuses.
  now_ += 24h * 31;
  SignedManifest d = SignedDraft("c0", "1.0.0");
  auto moved = svc_->Channels().Promote(Admin(), "c0", "stable", d.manifest, d.signature);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(service::kInvalid)) << moved.error().message();
  EXPECT_NE(moved.error().message().find("keys.json expired at"), std::string::npos)
      << moved.error().message();
  EXPECT_EQ(Row("c0"), "none");
}

// Storing a publication's files holds up no other write of the process: a
// promotion and a yank run to the end while a publication waits between its
// checks and its transaction (here: at its first Put), and the publication
// is then recorded as if they had not happened.
TEST_F(ChannelsTest, PromotionAndYankRunWhileAPublicationIsStored) {
  MakeApp("c7", "binary");
  for (const char* v : {"1.0.0", "1.1.0"}) PublishOne("c7", v);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread other;
  bool hooked = false;
  // The hook clears itself, so only the publication's first Put blocks; its remaining Puts and the
  // other thread's writes go straight through.
  stores_[0]->beforePut = [&](const std::string&) {
    stores_[0]->beforePut = nullptr;
    hooked = true;
    // The other thread promotes 1.1.0 and yanks 1.0.0 while the publication is paused inside its
    // Put.
    other = std::thread([&] {
      Move("c7", "1.1.0");
      EXPECT_TRUE(svc_->Versions().Yank(Admin(), "c7", "1.0.0", "broken"));
      done.set_value();
    });
    // Only a guard against waiting forever when the writes cannot finish
    // before this publication does; they are never expected to need it.
    EXPECT_EQ(finished.wait_for(60s), std::future_status::ready)
        << "the promotion and the yank waited for the publication";
  };
  auto v = svc_->Versions().Publish(Publisher("c7"), "c7",
                                    Signed("1.2.0", {File("app.bin", "linux-amd64", "bin", "v1.2.0")}));
  // Clears the hook in case the publication never reached a Put.
  stores_[0]->beforePut = nullptr;
  // Joins before any check, because the thread uses locals of this test.
  if (other.joinable()) other.join();
  ASSERT_TRUE(hooked);
  ASSERT_TRUE(v) << v.error().message();
  auto moved = svc_->Versions().Get("c7", "1.1.0");
  ASSERT_TRUE(moved);
  std::string row = Row("c7");
  // The first field of the row is the version id of 1.1.0, so the promotion made during the
  // publication is still in place afterwards.
  EXPECT_EQ(row.substr(0, row.find('|')), std::to_string(moved->ID));
  auto yanked = svc_->Versions().Get("c7", "1.0.0");
  ASSERT_TRUE(yanked) << yanked.error().message();
  EXPECT_TRUE(yanked->Yanked());
  // Promoting the newly published 1.2.0 succeeds at the next serial, with 1.0.0 yanked.
  Move("c7", "1.2.0");
}

}  // namespace
}  // namespace dovrane::testing
