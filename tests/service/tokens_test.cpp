// Access tokens: issue, authenticate, use record, revocation.
#include <openssl/evp.h>

#include <map>

#include <re2/re2.h>

#include "access_fixture.h"
#include "service/records.h"
#include "util/encoding.h"
#include "util/random.h"

namespace dovrane::testing {
namespace {

using service::kForbidden;
using service::kInvalid;
using service::kNotFound;
using namespace std::chrono_literals;

// Hashes with OpenSSL's one-shot EVP_Digest, which writes len bytes (32 for SHA-256), then
// hex-encodes them. This checks the stored hash independently of the service's own hashing.
std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

class TokensTest : public ServiceFixture {
 protected:
  // Issues a token as Admin with the label "ci bot" and returns its full text. A zero ttl means no
  // expiry. On failure it records a test failure and returns "".
  std::string Issue(const std::string& role = "read", std::vector<std::string> apps = {"a"},
                    Duration ttl = Duration::zero()) {
    auto r = svc_->Tokens().Create(Admin(), "ci bot", role, apps, ttl);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->text : "";
  }
  // Reads the row straight from the tokens table with the service's own column list and scanner.
  // This shows exactly what was written, bypassing the service's read paths.
  models::Token Stored(const std::string& id) {
    models::Token t;
    auto r = db_->QueryRow(
        std::string("SELECT ") + service::kTokenColumns + " FROM tokens WHERE id = ?", {id},
        [&](const db::Row& row) -> Status {
          t = service::ScanToken(row).value();
          return Ok();
        });
    EXPECT_TRUE(r && *r) << "no token " << id;
    return t;
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    // Only "a" is added with the "token" argument. The tests issue tokens for both apps.
    AddApp("a", "token");
    AddApp("b");
    // Uses are written by FlushSeen only, never behind a test's back.
    svc_->Tokens().SetFlushInterval(24h);
  }
  // A trigger on tokens, its body in each engine's dialect (SQLite's
  // statements; PostgreSQL's PL/pgSQL, run for each row).
  void TokensTrigger(const std::string& name, const std::string& when, const std::string& sqlite,
                     const std::string& plpgsql) {
    // SQLite takes the trigger's statements inline between BEGIN and END.
    if (db_->Kind() == db::Engine::kSQLite) {
      ASSERT_TRUE(db_->Exec(fmt::format("CREATE TRIGGER {} {} ON tokens BEGIN {} END", name, when, sqlite)));
      return;
    }
    // PostgreSQL needs a separate trigger function. RETURN NEW lets the row through unless the
    // body raises first.
    ASSERT_TRUE(db_->Exec(fmt::format(
        "CREATE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN {} RETURN NEW; END $$", name,
        plpgsql)));
    // {0} names both the trigger and the function it runs.
    ASSERT_TRUE(db_->Exec(
        fmt::format("CREATE TRIGGER {0} {1} ON tokens FOR EACH ROW EXECUTE FUNCTION {0}()", name, when)));
  }
  // How many times each token's last use was written.
  std::map<std::string, int64_t> SeenWrites() {
    // Ids never written are absent from the map. Callers index with [], which yields 0 for them.
    std::map<std::string, int64_t> out;
    EXPECT_TRUE(db_->Query("SELECT id, count(*) FROM seen_writes GROUP BY id", {},
                           [&](const db::Row& r) -> Status {
                             out[r.Text(0)] = r.Int(1);
                             return Ok();
                           }));
    return out;
  }
};

TEST_F(TokensTest, IssuedTextAuthenticatesAndOnlyTheHashIsStored) {
  auto r = svc_->Tokens().Create(Admin(), "ci bot", "publish", {"a", "b"}, Duration::zero());
  ASSERT_TRUE(r) << r.error().message();
  // The text is "dov_", an 8-character id, "_", and a 32-character secret, all lowercase base32
  // letters and digits 2-7.
  EXPECT_TRUE(RE2::FullMatch(r->text, "dov_[a-z2-7]{8}_[a-z2-7]{32}")) << r->text;
  // The id sits at offsets 4 to 11. The secret starts at 13, after "dov_" (4), the id (8) and the
  // separator (1). Every test below slices tokens this way.
  std::string id = r->text.substr(4, 8), secret = r->text.substr(13);

  models::Token t = Stored(id);
  // The stored hash covers the secret alone, not the whole text.
  EXPECT_EQ(t.Hash, sha256Hex(secret));
  // The apps are stored joined by single spaces.
  EXPECT_EQ(t.Apps, "a b");
  EXPECT_EQ(t.Role, models::TokenRole::kPublish);
  EXPECT_EQ(t.CreatedAt, now_);
  EXPECT_FALSE(t.ExpiresAt);
  for (const auto& col : {t.ID, t.Hash, t.Label, t.Apps})
    EXPECT_EQ(col.find(secret), std::string::npos);

  auto auth = svc_->Tokens().Authenticate(r->text);
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(auth->ID, id);
  EXPECT_TRUE(auth->Covers("b"));

  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);  // two app-create, one token-create
  EXPECT_EQ(ev[0].Action, "token-create");
  EXPECT_EQ(ev[0].Actor, "cli:tester");
  // The detail is id, role, apps and the label in parentheses, never the secret.
  EXPECT_EQ(ev[0].Detail, id + " publish a b (ci bot)");
  EXPECT_EQ(ev[0].Detail.find(secret), std::string::npos);
}

TEST_F(TokensTest, AdminTokenDropsItsApps) {
  auto r = svc_->Tokens().Create(Admin(), "ops", "admin", {"a"}, Duration::zero());
  ASSERT_TRUE(r) << r.error().message();
  // An admin token keeps no apps, which leaves two spaces in the detail where the apps would be.
  EXPECT_EQ(r->token.Apps, "");
  EXPECT_EQ(Events()[0].Detail, r->token.ID + " admin  (ops)");
}

TEST_F(TokensTest, RefusedIssuesStoreNothing) {
  struct Case {
    const char* name;
    service::Actor actor;
    std::string label, role;
    std::vector<std::string> apps;
    std::string want;
  };
  const Case cases[] = {
      {"read token actor", TokenActor("read", "a"), "x", "read", {"a"}, "forbidden"},
      {"publish token actor", TokenActor("publish", "a"), "x", "read", {"a"}, "forbidden"},
      {"ci actor", CIActor(), "x", "read", {"a"}, "forbidden"},
      {"anonymous", service::Actor{}, "x", "read", {"a"}, "forbidden"},
      {"empty label", Admin(), "", "read", {"a"}, "invalid: a token needs a label"},
      {"blank label", Admin(), " \t\n", "read", {"a"}, "invalid: a token needs a label"},
      {"read without apps", Admin(), "x", "read", {}, "invalid: a read token names its apps"},
      {"publish without apps", Admin(), "x", "publish", {},
       "invalid: a publish token names its apps"},
      {"unknown app", Admin(), "x", "read", {"a", "nope"}, "app nope: not found"},
      {"unknown role", Admin(), "x", "owner", {"a"},
       "invalid: role \"owner\": read, publish or admin"},
      {"role case", Admin(), "x", "Admin", {}, "invalid: role \"Admin\": read, publish or admin"},
  };
  const int64_t events = Count("events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->Tokens().Create(c.actor, c.label, c.role, c.apps, Duration::zero());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Count("tokens"), 0);
  EXPECT_EQ(Count("events"), events);
  // Kinds survive the wrapping.
  EXPECT_TRUE(svc_->Tokens().Create(Admin(), "x", "read", {"nope"}, {}).error().Is(kNotFound));
  EXPECT_TRUE(svc_->Tokens().Create(Admin(), "", "read", {"a"}, {}).error().Is(kInvalid));
}

TEST_F(TokensTest, EveryRefusalIsPlainForbidden) {
  std::string text = Issue("read", {"a"});
  std::string other = Issue("read", {"a"});
  std::string revoked = Issue("read", {"a"});
  // Revoke takes the 8-character id, not the full text.
  ASSERT_TRUE(svc_->Tokens().Revoke(Admin(), revoked.substr(4, 8)));
  std::string expiring = Issue("read", {"a"}, 1min);
  // Advancing exactly the one-minute ttl puts the token at its expiry, where it no longer works.
  now_ += 1min;

  std::string flipped = text;
  // The last character switches between 'a' and 'b', both in the alphabet, so only the secret's
  // value is wrong.
  flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
  // Keeps the first 13 characters (prefix, id, separator) of text and appends other's secret.
  std::string swapped = text.substr(0, 13) + other.substr(13);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no prefix", text.substr(4)},
      {"other prefix", "dvx_" + text.substr(4)},
      {"upper prefix", "DOV_" + text.substr(4)},
      {"no separator", "dov_" + text.substr(4, 8) + text.substr(13)},
      {"unknown id", "dov_aaaaaaaa_" + text.substr(13)},
      {"one secret character changed", flipped},
      {"another token's secret", swapped},
      {"empty secret", text.substr(0, 13)},
      {"secret with extra character", text + "a"},
      {"revoked", revoked},
      {"expired", expiring},
  };
  // Every case gets the same kind and text, so a caller cannot tell which part of the token
  // failed.
  for (const auto& [name, presented] : cases) {
    SCOPED_TRACE(name);
    auto r = svc_->Tokens().Authenticate(presented);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kForbidden));
    EXPECT_EQ(r.error().message(), "forbidden");
  }
  // The two real tokens still authenticate after all those refusals.
  EXPECT_TRUE(svc_->Tokens().Authenticate(text));
  EXPECT_TRUE(svc_->Tokens().Authenticate(other));
}

TEST_F(TokensTest, TimeToLiveEndsExactlyAtExpiry) {
  Time issued = now_;
  std::string text = Issue("read", {"a"}, 1h);
  // The expiry is the issue time plus the ttl.
  EXPECT_EQ(Stored(text.substr(4, 8)).ExpiresAt, issued + 1h);
  const std::pair<Duration, bool> cases[] = {
      {59min, true}, {1h - 1ns, true}, {1h, false}, {2h, false}};
  for (auto [after, active] : cases) {
    now_ = issued + after;
    EXPECT_EQ(bool(svc_->Tokens().Authenticate(text)), active) << FormatDuration(after);
  }
  // A negative lifetime is no expiry, as zero is.
  now_ = issued;
  auto r = svc_->Tokens().Create(Admin(), "x", "read", {"a"}, -1h);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->token.ExpiresAt);
}

// The stored use is rewritten when the app or the reported version differs from the last write, or
// when a minute has passed since it. An empty version counts as unchanged.
TEST_F(TokensTest, SeenWritesAtMostOnceAMinutePerAppAndVersion) {
  std::string text = Issue("read", {"a", "b"});
  std::string id = text.substr(4, 8);
  Time start = now_;
  // Each use authenticates afresh, as a request does, then records the use.
  struct Use {
    Duration at;
    const char* app;
    const char* version;
    bool writes;
  };
  // Tracing app b: it is written at 80s, skipped at 90s (10s later, same app), and written again
  // at 140s, exactly 60s after 80s, so a full minute is enough. 141s is only 1s after that write.
  const Use uses[] = {
      {0s, "a", "1.0.0", true},     // first use
      {30s, "a", "1.0.0", false},   // same app and version within a minute
      {45s, "a", "", false},        // no version reported: still the same use
      {50s, "a", "1.0.1", true},    // another version
      {80s, "b", "1.0.1", true},    // another app
      {90s, "b", "", false},        //
      {140s, "b", "1.0.1", true},   // a minute after the last write
      {141s, "b", "", false},       //
  };
  // The values the stored row should hold after each use.
  Time lastWrite{};
  std::string lastVersion;
  for (const auto& u : uses) {
    SCOPED_TRACE(FormatDuration(u.at));
    now_ = start + u.at;
    auto tok = svc_->Tokens().Authenticate(text);
    ASSERT_TRUE(tok);
    svc_->Tokens().Seen(*tok, u.app, u.version);
    // Flushed after every use, because SetUp's 24h interval would otherwise hold the use in
    // memory.
    svc_->Tokens().FlushSeen();
    models::Token t = Stored(id);
    if (u.writes) {
      lastWrite = now_;
      lastVersion = u.version;
    }
    EXPECT_EQ(t.LastSeenAt, lastWrite);
    EXPECT_EQ(t.LastSeenVersion, lastVersion);
  }
  // A use without a version keeps the stored version.
  now_ = start + 1h;
  // An hour later, a use with no version updates the time and the app but keeps the stored 1.0.1.
  svc_->Tokens().Seen(*svc_->Tokens().Authenticate(text), "a", "");
  svc_->Tokens().FlushSeen();
  EXPECT_EQ(Stored(id).LastSeenApp, "a");
  EXPECT_EQ(Stored(id).LastSeenVersion, "1.0.1");
  EXPECT_EQ(Stored(id).LastSeenAt, now_);
  // Recording use is not audited.
  EXPECT_EQ(Events()[0].Action, "token-create");
}

TEST_F(TokensTest, SeenFailureIsOnlyLoggedWithoutTheSecret) {
  std::string text = Issue("read", {"a"});
  auto tok = svc_->Tokens().Authenticate(text);
  ASSERT_TRUE(tok);
  // The trigger aborts every update of tokens on either engine, so the flush of last use fails.
  TokensTrigger("no_seen", "BEFORE UPDATE", "SELECT RAISE(ABORT, 'disk on fire');",
                "RAISE EXCEPTION 'disk on fire';");
  svc_->Tokens().Seen(*tok, "a", "1.0.0");
  svc_->Tokens().FlushSeen();
  bool logged = false;
  for (const auto& line : LogLines()) {
    // Every log line is searched for the secret, not just the warning.
    EXPECT_EQ(line.find(text.substr(13)), std::string::npos) << line;
    if (line.find("token last-seen") != std::string::npos) {
      logged = true;
      EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
      EXPECT_NE(line.find("token=" + tok->ID), std::string::npos) << line;
      EXPECT_NE(line.find("disk on fire"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged);
  // The aborted update leaves the last use unset.
  EXPECT_FALSE(Stored(tok->ID).LastSeenAt);
}

// The read path only records in memory: however many uses arrive between
// two flushes, each token is written once, with its last use; an admin's
// listing and the service's end flush what is pending.
TEST_F(TokensTest, SeenUsesCoalesceUntilFlushed) {
  // Together with the trigger below, this counts each write of last_seen_at per token.
  ASSERT_TRUE(db_->Exec("CREATE TABLE seen_writes (id TEXT)"));
  TokensTrigger("count_seen", "AFTER UPDATE OF last_seen_at", "INSERT INTO seen_writes VALUES (NEW.id);",
                "INSERT INTO seen_writes VALUES (NEW.id);");
  const std::string texts[] = {Issue("read", {"a", "b"}), Issue("read", {"a", "b"})};
  const std::string ids[] = {texts[0].substr(4, 8), texts[1].substr(4, 8)};
  Time start = now_;
  struct Use {
    int token;
    const char* app;
    const char* version;
  };
  const Use uses[] = {
      {0, "a", "1.0.0"}, {1, "b", "2.0.0"}, {0, "a", "1.0.1"}, {0, "b", "1.0.2"},
      {1, "b", ""},      {0, "a", ""},      {1, "a", "2.0.1"}, {1, "b", ""},
  };
  // The last use of each token, by hand: an empty version keeps the one before.
  struct Last {
    Time at;
    std::string app, version;
  } want[2];
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < std::size(uses); ++i) {
      const Use& u = uses[i];
      // Minutes apart, so that no use is throttled by the one stored.
      now_ = start + std::chrono::minutes(round * 100 + static_cast<int>(i) * 2);
      auto tok = svc_->Tokens().Authenticate(texts[u.token]);
      ASSERT_TRUE(tok);
      svc_->Tokens().Seen(*tok, u.app, u.version);
      want[u.token].at = now_;
      want[u.token].app = u.app;
      // A use with an empty version keeps the version from before it.
      if (*u.version) want[u.token].version = u.version;
    }
    // Nothing written by the uses themselves.
    for (int t = 0; t < 2; ++t) EXPECT_EQ(SeenWrites()[ids[t]], round) << t;
    // Each round is flushed another way: by hand, by an admin's listing, by
    // the end of the service.
    if (round == 0) {
      svc_->Tokens().FlushSeen();
    } else if (round == 1) {
      ASSERT_TRUE(svc_->Tokens().List(Admin()));
    } else {
      // Destroying the service must flush what is pending. db_ stays open, so the rows can still
      // be read afterwards.
      svc_.reset();
    }
    std::map<std::string, int64_t> writes = SeenWrites();
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE(t);
      // Exactly one more write per token, however many uses the round had.
      EXPECT_EQ(writes[ids[t]], round + 1);
      models::Token stored = Stored(ids[t]);
      EXPECT_EQ(stored.LastSeenAt, want[t].at);
      EXPECT_EQ(stored.LastSeenApp, want[t].app);
      EXPECT_EQ(stored.LastSeenVersion, want[t].version);
    }
  }
}

TEST_F(TokensTest, RevokeIsFinalAndAuditedOnce) {
  std::string text = Issue("read", {"a"});
  std::string id = text.substr(4, 8);
  // A publish token may not revoke, and the refused revoke leaves the token working.
  EXPECT_EQ(svc_->Tokens().Revoke(TokenActor("publish", "a"), id).error().message(), "forbidden");
  EXPECT_TRUE(svc_->Tokens().Authenticate(text));

  now_ += 5min;
  ASSERT_TRUE(svc_->Tokens().Revoke(Admin(), id));
  EXPECT_EQ(Stored(id).RevokedAt, now_);
  EXPECT_FALSE(svc_->Tokens().Authenticate(text));
  const int64_t events = Count("events");

  // Revoking again is "not found" and adds no event.
  auto again = svc_->Tokens().Revoke(Admin(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found");
  auto unknown = svc_->Tokens().Revoke(Admin(), "zzzzzzzz");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kNotFound));
  EXPECT_EQ(Count("events"), events);
  EXPECT_EQ(Events()[0].Action, "token-revoke");
  // A revoke's detail is the id alone.
  EXPECT_EQ(Events()[0].Detail, id);
}

TEST_F(TokensTest, ListsNewestFirst) {
  std::string first = Issue("read", {"a"});
  // first and second share a creation time, yet second must still list before first.
  std::string second = Issue("read", {"a"});  // same clock reading
  now_ += 1s;
  std::string third = Issue("admin", {});
  auto list = svc_->Tokens().List(Admin());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, third.substr(4, 8));
  EXPECT_EQ((*list)[1].ID, second.substr(4, 8));
  EXPECT_EQ((*list)[2].ID, first.substr(4, 8));
}

TEST_F(TokensTest, ARepeatedIdIsRefusedByTheDatabase) {
  // Every random byte becomes 7, so both creates produce the same id and secret.
  SetRandomSource([](uint8_t* out, size_t n) { std::fill(out, out + n, uint8_t{7}); });
  auto first = svc_->Tokens().Create(Admin(), "x", "read", {"a"}, {});
  auto second = svc_->Tokens().Create(Admin(), "y", "read", {"a"}, {});
  // Restored before any ASSERT can return early, so later tests get real randomness.
  SetRandomSource(nullptr);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(db::kConstraint)) << second.error().message();
  // The database's constraint error must not carry the secret.
  EXPECT_EQ(second.error().message().find(first->text.substr(13)), std::string::npos);
  EXPECT_EQ(Count("tokens"), 1);
  EXPECT_EQ(Events()[0].Detail, first->token.ID + " read a (x)");
}

// Times reach only to the end of 2261 (and 64-bit nanoseconds wrap in
// 2262): a lifetime ending later is refused instead of storing an expiry
// that reads back as long past and printing a token that never works.
TEST_F(TokensTest, ALifetimePastTheTimeRangeIsRefused) {
  // The time left until LatestTime. A ttl of exactly this is accepted; one nanosecond more is
  // refused.
  const Duration room = LatestTime() - now_;
  struct Case {
    const char* name;
    Duration ttl;
    std::string want;  // "" when issued
  };
  const Case cases[] = {
      {"wraps past 2262", std::chrono::hours(2100000),
       "invalid: ttl 2100000h0m0s ends after 2261-12-31T23:59:59Z, the latest expiry a token can "
       "have; 0 means no expiry"},
      {"one nanosecond too long", room + 1ns,
       "invalid: ttl " + FormatDuration(room + 1ns) +
           " ends after 2261-12-31T23:59:59Z, the latest expiry a token can have; 0 means no "
           "expiry"},
      {"ends on the last instant", room, ""},
      {"negative: no expiry", -std::chrono::hours(2100000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are taken per case, because accepted cases add rows and events.
    const int64_t tokens = Count("tokens"), events = Count("events");
    auto r = svc_->Tokens().Create(Admin(), "x", "read", {"a"}, c.ttl);
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kInvalid));
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(Count("tokens"), tokens);
      EXPECT_EQ(Count("events"), events);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // What was stored reads back as issued, and the token works now.
    EXPECT_EQ(Stored(r->token.ID).ExpiresAt, r->token.ExpiresAt);
    EXPECT_TRUE(svc_->Tokens().Authenticate(r->text)) << "a token that never works was issued";
  }
}

}  // namespace
}  // namespace dovrane::testing
