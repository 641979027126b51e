// Channel moves from a CI job against a stand-in service that serves drafts
// altered the ways a lying or broken server could alter them: the job must
// refuse to sign each with its reason, and sign and submit only the drafts
// that pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/ci_channel.h"
#include "cli/ci_fixture.h"
#include "signing/minisign.h"
#include "util/encoding.h"

namespace dovrane::cli::ci {
namespace {

using namespace std::chrono_literals;
using signing::Manifest;
using testing::StandIn;

// A one-line SHA256SUMS in sha256sum format: 64 hex digits, two spaces and the file name. Drafts
// must point at its digest.
const std::string kSums = std::string(64, 'a') + "  app.apk\n";

// A draft that passes every promote and release check with the default environment. Its serial 4
// is one past the current 3. It is issued at FixedNow and expires 192h later, the default max TTL.
// Its provenance matches CI_COMMIT_SHA abc and CI_COMMIT_TAG v1.2.3.
Manifest baseDraft() {
  Manifest m;
  m.App = "app";
  m.Channel = "stable";
  m.Serial = 4;
  m.Issued = FixedNow();
  m.Expires = FixedNow() + 192h;
  m.Version = "1.2.3";
  m.SumsSHA256 = signing::SHA256Hex(kSums);
  m.Yanked = {"1.0.0"};
  m.Provenance = {"abc", "77", "v1.2.3"};
  return m;
}

// The manifest in force before a re-sign: serial 3, drafted a week ago.
Manifest currentManifestValue() {
  // Differs from baseDraft only in serial, issue time and expiry, so the plain re-sign row shows
  // these are fields a re-sign may change.
  Manifest m = baseDraft();
  m.Serial = 3;
  m.Issued = FixedNow() - 168h;
  m.Expires = m.Issued + 192h;
  return m;
}

enum class Mode { kPromote, kRelease, kResign };

// A minisign signature over the bytes, made with AppKey unless another key is given, with FixedNow
// passed as its time.
std::string sign(std::string_view bytes, const signing::SecretKey& key = AppKey()) {
  return signing::Sign(key, bytes, FixedNow());
}

// A stand-in service with the version's SHA256SUMS, the current manifest
// (both signed by the given keys) and the draft to hand out.
struct Service {
  // Declared before server, which holds a reference to it: routes changed after construction, as
  // several tests do, take effect on the next request.
  Routes routes;
  StandIn server{std::ref(routes)};

  explicit Service(const std::string& draft, const signing::SecretKey& sumsKey = AppKey(),
                   const signing::SecretKey& manifestKey = AppKey()) {
    // The signed SHA256SUMS for 1.2.3, which promote fetches to learn the digest a draft must
    // name.
    routes.Set("GET /app/1.2.3/SHA256SUMS", {200, {}, kSums});
    routes.Set("GET /app/1.2.3/SHA256SUMS.minisig", {200, {}, sign(kSums, sumsKey)});
    // The current manifest in canonical form, which re-sign fetches to compare the draft against.
    std::string current = currentManifestValue().Canonical();
    routes.Set("GET /app/channels/stable.json", {200, {}, current});
    routes.Set("GET /app/channels/stable.json.minisig", {200, {}, sign(current, manifestKey)});
    // The draft comes back base64-encoded in the manifest member; the job checks the decoded bytes
    // and signs them unchanged.
    routes.Set("POST /api/v1/apps/app/channels/stable/draft",
               JsonAnswer(200, nlohmann::json{{"manifest", Base64Encode(draft)}}.dump() + "\n"));
    // The accept answer; the job's printed line takes serial, version and expiry from it.
    routes.Set("PUT /api/v1/apps/app/channels/stable",
               JsonAnswer(200, "{\"app\":\"app\",\"expires_at\":\"2026-03-09T12:00:00Z\",\"name\":\"stable\","
                               "\"serial\":4,\"version\":\"1.2.3\"}\n"));
  }
};

struct Outcome {
  Status status;
  std::string out;
};

// Runs one channel move against the service. The default environment is a tag pipeline on commit
// abc, and kEveryDevice asks for no staged rollout.
Outcome move(Service& svc, Mode mode, std::map<std::string, std::string> env = {{"CI_COMMIT_TAG", "v1.2.3"},
                                                                                {"CI_COMMIT_SHA", "abc"}},
             Duration maxTTL = kDefaultMaxTTL, int64_t rollout = kEveryDevice) {
  MoveRequest req;
  req.app = "app";
  req.channel = "stable";
  req.maxTTL = maxTTL;
  req.rollout = rollout;
  // Re-sign names no version. Release also supplies the digest it uploaded, so it fetches no
  // SHA256SUMS.
  if (mode != Mode::kResign) req.version = "1.2.3";
  if (mode == Mode::kRelease) req.sums = signing::SHA256Hex(kSums);
  std::ostringstream out;
  // FixedNow is the job's clock, the time the draft's issue time is checked against.
  Status st = moveChannel(ClientFor(svc.server), AppKey(), req, EnvOf(env), out, FixedNow);
  return {st, out.str()};
}

// The base draft with one change, serialised canonically.
std::string canonical(std::function<void(Manifest&)> change) {
  Manifest m = baseDraft();
  change(m);
  return m.Canonical();
}

// Inserts text right after the opening brace of the canonical form.
std::string withInserted(std::string_view after, std::string_view text) {
  std::string s = baseDraft().Canonical();
  s.insert(s.find(after) + after.size(), text);
  return s;
}

// Replaces the first occurrence of from; rows use it to write text that the Manifest type would
// never produce on its own.
std::string replaced(std::string_view from, std::string_view to) {
  std::string s = baseDraft().Canonical();
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(CIDraftCheck, EachTamperedDraftIsRefusedWithItsReason) {
  // The canonical text of the base draft's issue time. One row rewrites it as the same instant
  // with a +02:00 offset, which still fails the byte comparison.
  const std::string issued = "2026-03-01T12:00:00Z";
  struct Case {
    std::string what;
    std::string draft;
    Mode mode = Mode::kPromote;
    std::string err;  // empty: the draft is signed
    std::map<std::string, std::string> env = {{"CI_COMMIT_TAG", "v1.2.3"}, {"CI_COMMIT_SHA", "abc"}};
    Duration maxTTL = kDefaultMaxTTL;
  };
  const std::string sumsHex = signing::SHA256Hex(kSums);
  // Rows pin each rule: strict JSON without unknown members; exact canonical bytes; the right app
  // and channel; serial 0 refused; issue within 10 minutes of the job's clock (600 s passes, 601 s
  // fails); expiry after issue and at most the max TTL later, with no expiry passing even at 0;
  // the job's version, tag and commit, compared only when CI_COMMIT_TAG is set; the signed digest.
  // A re-sign must raise the serial, may add yanked names but not drop one, and must keep
  // everything else.
  const std::vector<Case> cases = {
      {"untouched", canonical([](Manifest&) {}), Mode::kPromote, ""},
      {"untouched, release", canonical([](Manifest&) {}), Mode::kRelease, ""},
      {"an extra member", withInserted("{\n", "  \"extra\": 1,\n"), Mode::kPromote,
       "draft: json: unknown field \"extra\""},
      {"an extra provenance member", withInserted("\"provenance\": {\n", "    \"runner\": \"x\",\n"),
       Mode::kPromote, "draft: json: unknown field \"runner\""},
      {"not JSON", "<html></html>", Mode::kPromote, "draft: "},
      {"compact", nlohmann::json::parse(baseDraft().Canonical()).dump(), Mode::kPromote,
       "draft is not in canonical form"},
      {"a final line feed", baseDraft().Canonical() + "\n", Mode::kPromote, "draft is not in canonical form"},
      {"issued in another zone", replaced(issued, "2026-03-01T14:00:00+02:00"), Mode::kPromote,
       "draft is not in canonical form"},
      {"members reordered", replaced("  \"app\": \"app\",\n  \"channel\": \"stable\",",
                                     "  \"channel\": \"stable\",\n  \"app\": \"app\","),
       Mode::kPromote, "draft is not in canonical form"},
      {"another app", canonical([](Manifest& m) { m.App = "other"; }), Mode::kPromote, "draft is for other/stable"},
      {"another channel", canonical([](Manifest& m) { m.Channel = "beta"; }), Mode::kPromote,
       "draft is for app/beta"},
      {"serial 0", canonical([](Manifest& m) { m.Serial = 0; }), Mode::kPromote, "draft serial 0"},
      {"issued 10 minutes before", canonical([](Manifest& m) { m.Issued -= 10min; m.Expires = m.Issued + 1h; }), Mode::kPromote, ""},
      {"issued 10 minutes after", canonical([](Manifest& m) { m.Issued += 10min; m.Expires = m.Issued + 1h; }), Mode::kPromote, ""},
      {"issued 10m1s before", canonical([](Manifest& m) { m.Issued -= 601s; m.Expires = m.Issued + 1h; }), Mode::kPromote,
       "draft issued 2026-03-01T11:49:59Z, this job's clock says 2026-03-01T12:00:00Z"},
      {"issued 10m1s after", canonical([](Manifest& m) { m.Issued += 601s; m.Expires = m.Issued + 1h; }),
       Mode::kPromote, "draft issued 2026-03-01T12:10:01Z, this job's clock says 2026-03-01T12:00:00Z"},
      {"valid 192h exactly", canonical([](Manifest& m) { m.Expires = m.Issued + 192h; }), Mode::kPromote, ""},
      {"valid 192h and 1s", canonical([](Manifest& m) { m.Expires = m.Issued + 192h + 1s; }), Mode::kPromote,
       "draft expires 2026-03-09T12:00:01Z, outside 192h0m0s"},
      {"expires when issued", canonical([](Manifest& m) { m.Expires = m.Issued; }), Mode::kPromote,
       "draft expires 2026-03-01T12:00:00Z, outside 192h0m0s"},
      {"expired before issue", canonical([](Manifest& m) { m.Expires = m.Issued - 1h; }), Mode::kPromote,
       "draft expires 2026-03-01T11:00:00Z, outside 192h0m0s"},
      {"no expiry", canonical([](Manifest& m) { m.Expires.reset(); }), Mode::kPromote, ""},
      {"past a shorter --max-ttl", canonical([](Manifest&) {}), Mode::kPromote,
       "draft expires 2026-03-09T12:00:00Z, outside 24h0m0s", {{"CI_COMMIT_TAG", "v1.2.3"}}, 24h},
      {"--max-ttl 0 refuses any expiry", canonical([](Manifest&) {}), Mode::kPromote,
       "draft expires 2026-03-09T12:00:00Z, outside 0s", {}, Duration::zero()},
      {"--max-ttl 0, no expiry", canonical([](Manifest& m) { m.Expires.reset(); }), Mode::kPromote, "", {},
       Duration::zero()},
      {"another version", canonical([](Manifest& m) { m.Version = "1.2.4"; }), Mode::kPromote,
       "draft names 1.2.4, this job promotes 1.2.3"},
      {"another tag", canonical([](Manifest& m) { m.Provenance.Tag = "v9.9.9"; }), Mode::kPromote,
       "draft's tag \"v9.9.9\" is not this job's \"v1.2.3\""},
      {"no tag", canonical([](Manifest& m) { m.Provenance.Tag = ""; }), Mode::kPromote,
       "draft's tag \"\" is not this job's \"v1.2.3\""},
      {"another commit", canonical([](Manifest& m) { m.Provenance.Commit = "evil"; }), Mode::kPromote,
       "draft's commit \"evil\" is not this job's \"abc\""},
      {"a branch pipeline compares neither tag nor commit",
       canonical([](Manifest& m) { m.Provenance = {"evil", "77", "v0"}; }), Mode::kPromote, "",
       {{"CI_COMMIT_SHA", "abc"}}},
      {"another SHA256SUMS", canonical([](Manifest& m) { m.SumsSHA256 = std::string(64, 'f'); }), Mode::kPromote,
       "draft points at SHA256SUMS " + std::string(64, 'f') + ", not the signed " + sumsHex},
      {"another SHA256SUMS, release", canonical([](Manifest& m) { m.SumsSHA256 = std::string(64, 'f'); }),
       Mode::kRelease, "draft points at SHA256SUMS " + std::string(64, 'f') + ", not the signed " + sumsHex},
      {"re-sign", canonical([](Manifest&) {}), Mode::kResign, ""},
      {"re-sign adding a yanked name", canonical([](Manifest& m) { m.Yanked.push_back("1.1.0"); }), Mode::kResign,
       ""},
      {"re-sign keeping the serial", canonical([](Manifest& m) { m.Serial = 3; }), Mode::kResign,
       "draft serial 3 is not past the current 3"},
      {"re-sign dropping a yanked name", canonical([](Manifest& m) { m.Yanked = {"1.1.0"}; }), Mode::kResign,
       "draft un-yanks 1.0.0"},
      {"re-sign to another version", canonical([](Manifest& m) { m.Version = "1.2.4"; }), Mode::kResign,
       "draft re-signs something other than the current manifest"},
      {"re-sign with another digest", canonical([](Manifest& m) { m.SumsSHA256 = std::string(64, 'f'); }),
       Mode::kResign, "draft re-signs something other than the current manifest"},
      {"re-sign with another pipeline", canonical([](Manifest& m) { m.Provenance.Pipeline = "78"; }), Mode::kResign,
       "draft re-signs something other than the current manifest"},
      {"re-sign with a version code", canonical([](Manifest& m) { m.VersionCode = 5; }), Mode::kResign,
       "draft re-signs something other than the current manifest"},
  };
  for (const Case& c : cases) {
    Service svc(c.draft);
    // Each row gets its own service, so one row's requests never show in another's.
    Outcome r = move(svc, c.mode, c.env, c.maxTTL);
    auto seen = Seen(svc.server);
    // Records whether the job submitted the draft, which must happen only after a passing check.
    bool put = std::count(seen.begin(), seen.end(), "PUT /api/v1/apps/app/channels/stable") > 0;
    if (!c.err.empty()) {
      ASSERT_FALSE(r.status) << c.what;
      // Compares the first err-length plus 13 characters, 13 being the length of "not signing: ",
      // so rows such as the parse error need give only the start.
      EXPECT_EQ(r.status.error().message().substr(0, c.err.size() + 13), "not signing: " + c.err) << c.what;
      EXPECT_FALSE(put) << c.what;
      // A refused draft prints nothing.
      EXPECT_EQ(r.out, "") << c.what;
      continue;
    }
    ASSERT_TRUE(r.status) << c.what << ": " << r.status.error().message();
    ASSERT_TRUE(put) << c.what;
    // The exact draft bytes went back with a signature over them.
    auto body = nlohmann::json::parse(svc.server.requests().back().body);
    // The submitted bytes equal the served draft exactly, not a re-serialisation of it.
    EXPECT_EQ(Base64Decode(body["manifest"].get<std::string>()).value_or(""), c.draft) << c.what;
    EXPECT_TRUE(signing::Verify({AppKey().Public()}, c.draft, body["signature"].get<std::string>())) << c.what;
    // The printed line comes from the service's PUT answer.
    EXPECT_EQ(r.out, "app/stable \u2192 1.2.3 (serial 4, expires 2026-03-09T12:00:00Z)\n") << c.what;
  }
}

// A staged rollout of 1.2.3 at percent, the rest keeping 1.2.2.
void rollOut122(Manifest& m, int64_t percent) {
  // From is the version the other devices keep, with version code 0 and a digest of 64 b's.
  m.Rollout = percent;
  m.From = {"1.2.2", 0, std::string(64, 'b')};
}

TEST(CIDraftCheck, TheRolloutIsTheOneTheJobAskedForOrTheOneInForce) {
  struct Case {
    std::string what;
    Mode mode;
    int64_t asked;                             // --rollout
    std::function<void(Manifest&)> draft;      // applied to the base draft
    std::function<void(Manifest&)> current;    // applied to the manifest in force (a re-sign)
    std::string err;                           // empty: signed, and out is the line printed
    std::string out;
  };
  const auto none = [](Manifest&) {};
  // at(p) gives a mutator that stages 1.2.3 to p percent of devices from 1.2.2.
  const auto at = [](int64_t p) { return [p](Manifest& m) { rollOut122(m, p); }; };
  const std::string moved = "app/stable \u2192 1.2.3 (serial 4, expires 2026-03-09T12:00:00Z)\n";
  const std::string movedAt30 =
      "app/stable \u2192 1.2.3 to 30% of devices, 1.2.2 for the rest (serial 4, expires 2026-03-09T12:00:00Z)\n";
  const std::string other = "draft re-signs something other than the current manifest";
  // A promote or release draft must roll out exactly what was asked, where asking 100 or
  // kEveryDevice means no rollout. A written rollout must be 1 to 99 and must come from a named
  // version other than 1.2.3. A re-sign must keep the current manifest's rollout and from-version
  // fields as they are.
  const std::vector<Case> cases = {
      {"asked 30, got 30", Mode::kPromote, 30, at(30), none, "", movedAt30},
      {"asked 30, got 30, release", Mode::kRelease, 30, at(30), none, "", movedAt30},
      {"asked 30, got none", Mode::kPromote, 30, none, none, "draft rolls out to 100%, this job asked 30%"},
      {"asked none, got 30", Mode::kPromote, kEveryDevice, at(30), none, "draft rolls out to 30%, this job asked 100%"},
      {"asked 30, got 60, release", Mode::kRelease, 30, at(60), none, "draft rolls out to 60%, this job asked 30%"},
      {"asked 100, got none", Mode::kPromote, 100, none, none, "", moved},
      {"100 written out", Mode::kPromote, 100, at(100), none, "draft's rollout 100 is not a percentage from 1 to 99"},
      {"a negative rollout", Mode::kPromote, 100, at(-1), none, "draft's rollout -1 is not a percentage from 1 to 99"},
      {"rolled out from itself", Mode::kPromote, 30, [](Manifest& m) { rollOut122(m, 30); m.From.Version = "1.2.3"; },
       none, "draft rolls 1.2.3 out from \"1.2.3\""},
      {"rolled out from no version", Mode::kPromote, 30, [](Manifest& m) { rollOut122(m, 30); m.From.Version = ""; },
       none, "draft rolls 1.2.3 out from \"\""},
      {"re-sign keeps the rollout", Mode::kResign, kEveryDevice, at(30), at(30), "", movedAt30},
      {"re-sign keeps a from-version code", Mode::kResign, kEveryDevice,
       [](Manifest& m) { rollOut122(m, 30); m.From.VersionCode = 7; },
       [](Manifest& m) { rollOut122(m, 30); m.From.VersionCode = 7; }, "", movedAt30},
      {"re-sign widens", Mode::kResign, kEveryDevice, at(60), at(30), other},
      {"re-sign ends the rollout", Mode::kResign, kEveryDevice, none, at(30), other},
      {"re-sign starts a rollout", Mode::kResign, kEveryDevice, at(30), none, other},
      {"re-sign from another version", Mode::kResign, kEveryDevice,
       [](Manifest& m) { rollOut122(m, 30); m.From.Version = "1.1.0"; }, at(30), other},
      {"re-sign from another SHA256SUMS", Mode::kResign, kEveryDevice,
       [](Manifest& m) { rollOut122(m, 30); m.From.SumsSHA256 = std::string(64, 'c'); }, at(30), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc(canonical(c.draft));
    Manifest current = currentManifestValue();
    c.current(current);
    // The row's current manifest replaces the default one and is signed with AppKey, so a re-sign
    // accepts it.
    svc.routes.Set("GET /app/channels/stable.json", {200, {}, current.Canonical()});
    svc.routes.Set("GET /app/channels/stable.json.minisig", {200, {}, sign(current.Canonical())});
    Outcome r = move(svc, c.mode, {{"CI_COMMIT_TAG", "v1.2.3"}, {"CI_COMMIT_SHA", "abc"}}, kDefaultMaxTTL, c.asked);
    auto seen = Seen(svc.server);
    bool put = std::count(seen.begin(), seen.end(), "PUT /api/v1/apps/app/channels/stable") > 0;
    if (!c.err.empty()) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), "not signing: " + c.err);
      EXPECT_FALSE(put);
      continue;
    }
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(put);
    EXPECT_EQ(r.out, c.out);
    // The percentage is asked for only below 100, and never by a re-sign.
    std::string ask = c.mode == Mode::kResign ? "{}"
                      : c.asked < 100        ? "{\"version\":\"1.2.3\",\"rollout\":" + std::to_string(c.asked) + "}"
                                             : "{\"version\":\"1.2.3\"}";
    // Only the draft request is a POST, so this checks just that body.
    for (auto& ex : svc.server.requests()) {
      if (ex.method == "POST") {
        EXPECT_EQ(ex.body, ask);
      }
    }
  }
}

TEST(CIMoveChannel, ARolloutOutsideOneToHundredIsRefusedBeforeAnythingIsSent) {
  // 0, -5 and 101 fall outside 1 to 100; the job may ask for 100 itself, unlike a draft.
  for (int64_t bad : {0, -5, 101}) {
    Service svc(canonical([](Manifest& m) { rollOut122(m, 30); }));
    Outcome r = move(svc, Mode::kPromote, {}, kDefaultMaxTTL, bad);
    ASSERT_FALSE(r.status) << bad;
    EXPECT_EQ(r.status.error().message(),
              "--rollout " + std::to_string(bad) + ": want a percentage of devices from 1 to 100");
    // The check runs before any request is made.
    EXPECT_TRUE(Seen(svc.server).empty()) << bad;
  }
}

TEST(CIMoveChannel, WhatEachCommandAsksForBeforeTheDraft) {
  std::string draft = baseDraft().Canonical();
  struct Case {
    Mode mode;
    std::vector<std::string> requests;
    std::string askBody;
  };
  // Promote learns the digest from the signed SHA256SUMS, release already has it, and re-sign
  // reads the signed current manifest; each command then asks for a draft and submits it.
  const Case cases[] = {
      {Mode::kPromote,
       {"GET /app/1.2.3/SHA256SUMS", "GET /app/1.2.3/SHA256SUMS.minisig",
        "POST /api/v1/apps/app/channels/stable/draft", "PUT /api/v1/apps/app/channels/stable"},
       "{\"version\":\"1.2.3\"}"},
      // release compares with the digest it uploaded, without fetching it back
      {Mode::kRelease,
       {"POST /api/v1/apps/app/channels/stable/draft", "PUT /api/v1/apps/app/channels/stable"},
       "{\"version\":\"1.2.3\"}"},
      {Mode::kResign,
       {"GET /app/channels/stable.json", "GET /app/channels/stable.json.minisig",
        "POST /api/v1/apps/app/channels/stable/draft", "PUT /api/v1/apps/app/channels/stable"},
       "{}"},
  };
  for (const Case& c : cases) {
    Service svc(draft);
    Outcome r = move(svc, c.mode);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(Seen(svc.server), c.requests);
    for (auto& ex : svc.server.requests()) {
      // Only the JSON API calls must send a JSON content type.
      if (ex.method == "GET") continue;
      EXPECT_EQ(ex.headers["content-type"], "application/json");
      if (ex.method == "POST") EXPECT_EQ(ex.body, c.askBody);
    }
  }
}

TEST(CIMoveChannel, DocumentsNotSignedByTheJobsKeyStopItBeforeTheDraft) {
  std::string draft = baseDraft().Canonical();
  {
    // SHA256SUMS signed by another key: promote stops after fetching it and its signature, before
    // asking for a draft.
    Service svc(draft, OtherKey(), AppKey());
    Outcome r = move(svc, Mode::kPromote);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "app 1.2.3's SHA256SUMS is not signed by this job's key");
    EXPECT_EQ(Seen(svc.server).size(), 2u);
  }
  {
    // A manifest signed by another key stops a re-sign the same way, and the message points to
    // promoting explicitly.
    Service svc(draft, AppKey(), OtherKey());
    Outcome r = move(svc, Mode::kResign);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(),
              "the current app/stable manifest is not signed by this job's key; promote a version explicitly");
    EXPECT_EQ(Seen(svc.server).size(), 2u);
  }
  {
    Service svc(draft);
    // A missing signature is reported as the version not being signed, along with the failed
    // request.
    svc.routes.Set("GET /app/1.2.3/SHA256SUMS.minisig", {404, {}, "{\"error\":\"not found\"}"});
    Outcome r = move(svc, Mode::kPromote);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "app 1.2.3 is not signed: GET /app/1.2.3/SHA256SUMS.minisig: 404 Not Found");
  }
  {
    Service svc(draft);
    // A missing current manifest surfaces the failed GET as it is.
    svc.routes.Set("GET /app/channels/stable.json", {404, {}, "{\"error\":\"not found\"}"});
    Outcome r = move(svc, Mode::kResign);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "GET /app/channels/stable.json: 404 Not Found");
  }
}

TEST(CIMoveChannel, TheServicesRefusalsAndBrokenAnswers) {
  std::string draft = baseDraft().Canonical();
  struct Case {
    std::string route;
    testing::HttpAnswer answer;
    std::string err;
  };
  // Service refusals quote the status and body. A draft whose base64 does not decode, a PUT
  // conflict, and a success answer that is not JSON are each reported.
  const Case cases[] = {
      {"POST /api/v1/apps/app/channels/stable/draft",
       JsonAnswer(409, "{\"error\":\"conflict: 1.2.3 is yanked\"}\n"),
       "POST /api/v1/apps/app/channels/stable/draft: 409 Conflict: {\"error\":\"conflict: 1.2.3 is yanked\"}"},
      {"POST /api/v1/apps/app/channels/stable/draft", JsonAnswer(200, "{\"manifest\":\"%%%\"}"),
       "manifest: illegal base64 data at input byte 0"},
      {"PUT /api/v1/apps/app/channels/stable",
       JsonAnswer(409, "{\"error\":\"conflict: manifest serial 4, the channel expects 5\"}"),
       "PUT /api/v1/apps/app/channels/stable: 409 Conflict: {\"error\":\"conflict: manifest serial 4, the channel "
       "expects 5\"}"},
      {"PUT /api/v1/apps/app/channels/stable", {200, {{"Content-Type", "text/html"}}, "<p>ok</p>"},
       "PUT /api/v1/apps/app/channels/stable: the answer (text/html) is not JSON: "},
  };
  for (const Case& c : cases) {
    Service svc(draft);
    svc.routes.Set(c.route, c.answer);
    // Release skips the GETs, so the POST and PUT are the only requests a row can break.
    Outcome r = move(svc, Mode::kRelease);
    ASSERT_FALSE(r.status) << c.err;
    // Compared by prefix, because the non-JSON row's message continues with the parser's detail.
    EXPECT_EQ(r.status.error().message().substr(0, c.err.size()), c.err);
    // A failed move prints nothing.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CIMoveChannel, AnAnswerWithoutExpiry) {
  // Both the draft and the service's answer lack an expiry, and the printed line says so.
  Service svc(canonical([](Manifest& m) { m.Expires.reset(); }));
  svc.routes.Set("PUT /api/v1/apps/app/channels/stable",
                 JsonAnswer(200, "{\"app\":\"app\",\"name\":\"stable\",\"serial\":4,\"version\":\"1.2.3\"}\n"));
  Outcome r = move(svc, Mode::kRelease);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "app/stable \u2192 1.2.3 (serial 4, no expiry)\n");
}

}  // namespace
}  // namespace dovrane::cli::ci
