/*
 * Tests the app catalogue service through its public calls. They cover how saves create and update
 * apps, how bad input and missing rights are refused, when the kind is locked, which actor sees
 * which app, and the order and limits of the event log. Most tests build an Env, call Save through
 * Apps(), and read results back with Get and Events, so one fixed clock gives exact timestamps.
 * One test uses two services on a shared file to check that concurrent saves keep both changes.
 * The last test shows that a stored value outside the known set is reported as an error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/db.h"
#include "service/service.h"
#include "storage/storage.h"
#include "support/pg_server.h"
#include "support/service_probe.h"
#include "support/testing.h"

namespace dovrane::service {
namespace {

// Each Env has its own catalogue opened from ":memory:", objects in a temporary directory, a
// logger that drops lines, default config and a clock fixed at one instant, so CreatedAt can be
// compared exactly.
struct Env {
  dovrane::testing::TempDir dir;
  std::shared_ptr<Service> svc;
  Env() {
    auto db = dovrane::testing::OpenCatalogue(":memory:").value();
    svc = Service::New(db, storage::NewLocal(dir.path().string()), DiscardLogger(), {}).value();
    svc->SetClock([] { return FromCivil({2025, 3, 1, 14, 5, 9, 0}); });
  }
  // Reads as command-line actor alice, up to 100 events, newest first; an empty app means events
  // of all apps.
  std::vector<models::Event> events(const std::string& app = "") {
    return svc->Apps().Events(Actor{.CLI = "alice"}, app, 100).value();
  }
};

// The command-line actor acts as an admin in these tests: it sees every app, may publish and may
// read the admin lists.
Actor cli(const std::string& name = "alice") { return Actor{.CLI = name}; }
// Parse(...).value() throws on an unknown role name; apps is a text of slugs, and the visibility
// cases show that space-separated slugs each count and a mere prefix such as "hi" does not.
Actor token(const std::string& role, const std::string& apps) {
  return Actor{.Token = models::Token{
                   .Label = "t", .Role = models::Parse<models::TokenRole>(role).value(), .Apps = apps}};
}

TEST(SaveApp, CreatesWithDefaultsAndAudits) {
  Env e;
  // The event detail is the kind and access texts joined by a space, and the actor is named "cli:"
  // plus the name.
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "my-app", {.Kind = "binary", .Access = "public"}));
  auto app = e.svc->Apps().Get(cli(), "my-app").value();
  EXPECT_EQ(app.Name, "my-app");
  EXPECT_EQ(app.CreatedAt, FromCivil({2025, 3, 1, 14, 5, 9, 0}));
  auto ev = e.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Action, "app-create");
  EXPECT_EQ(ev[0].Actor, "cli:alice");
  EXPECT_EQ(ev[0].App, "my-app");
  EXPECT_EQ(ev[0].Detail, "binary public");
}

TEST(SaveApp, UpdateKeepsCreationTime) {
  Env e;
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", {.Name = "A", .Kind = "binary", .Access = "public", .TagPrefix = "v"}));
  e.svc->SetClock([] { return FromCivil({2026, 1, 1, 0, 0, 0, 0}); });
  // Only Access is given, yet the event detail still reports the stored kind "binary", so unset
  // fields keep their stored values.
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", {.Access = "token"}));
  auto after = e.svc->Apps().Get(cli(), "a").value();
  EXPECT_EQ(after.Access, models::AppAccess::kToken);
  EXPECT_EQ(after.Name, "A");
  EXPECT_EQ(after.TagPrefix, "v");
  // The clock was moved before this update, but CreatedAt still holds the first save's instant.
  EXPECT_EQ(after.CreatedAt, FromCivil({2025, 3, 1, 14, 5, 9, 0}));
  EXPECT_EQ(e.events()[0].Action, "app-update");
  EXPECT_EQ(e.events()[0].Detail, "binary token");
}

TEST(SaveApp, RefusalsChangeNothing) {
  Env e;
  struct Case {
    Actor actor;
    std::string slug;
    AppChanges app;
    std::string want;
  } cases[] = {
      {token("publish", "a"), "a", {.Kind = "binary", .Access = "public"}, "forbidden"},
      {Actor{}, "a", {.Kind = "binary", .Access = "public"}, "forbidden"},
      {cli(), "A", {.Kind = "binary", .Access = "public"},
       R"(invalid: slug "A": lower-case letters, digits and dashes)"},
      {cli(), "a", {.Kind = "deb", .Access = "public"},
       R"(invalid: kind "deb": apk, binary or wp-plugin)"},
      {cli(), "a", {.Kind = "apk", .Access = "secret"},
       R"(invalid: access "secret": public or token)"},
      // A 40 KB name comes back as its first KiB and a mark.
      {cli(), std::string(40000, 'A'), {.Kind = "binary", .Access = "public"},
       "invalid: slug \"" + std::string(1024, 'A') + "\"... (38976 more bytes): lower-case letters, digits and dashes"},
  };
  // Every case must fail with exactly its message; the 40000-byte slug is quoted as its first 1024
  // bytes plus the 38976 bytes left, 40000 - 1024.
  for (auto& c : cases) {
    Status s = e.svc->Apps().Save(c.actor, c.slug, c.app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // No refused save left an event or created "a".
  EXPECT_TRUE(e.events().empty());
  EXPECT_TRUE(e.svc->Apps().Get(cli(), "a").error().Is(kNotFound));
  // An admin token may save.
  EXPECT_TRUE(e.svc->Apps().Save(token("admin", ""), "a", {.Kind = "binary", .Access = "public"}));
  // A token actor is named "token:" plus its Label "t".
  EXPECT_EQ(e.events()[0].Actor, "token:t");
}

TEST(ValidSlug, Table) {
  // Slugs are lower-case letters, digits and dashes, 1 to 64 long, with no dash at either end;
  // "api", "static", "healthz" and "keys.json" are refused, and so are spaces, underscores and
  // non-ASCII bytes.
  for (std::string ok : std::vector<std::string>{"a", "1x", "my-app-2", std::string(64, 'a')}) EXPECT_TRUE(ValidSlug(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-a", "a-", "A", "my_app", "api", "static", "healthz", "keys.json",
                          std::string(65, 'a'), "a b", "\xC3\xA9"})
    EXPECT_FALSE(ValidSlug(bad)) << bad;
}

TEST(SaveApp, KindIsFixedOnceVersionsExist) {
  Env e;
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", {.Kind = "binary", .Access = "public"}));
  // With no versions stored, the kind may still switch from binary to apk.
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", {.Kind = "apk", .Access = "public"}));  // no versions yet
  // The version row is written straight to the service's own database; it is yanked, and it still
  // counts toward the conflict below.
  ASSERT_TRUE(dovrane::testing::ServiceProbe::DB(*e.svc).Exec(
      "INSERT INTO versions (app, version, major, minor, patch, published_by, published_at, "
      "yanked_at) VALUES ('a', '1.0.0', 1, 0, 0, 'x', ?, ?)",
      {FromCivil({2025, 1, 1}), FromCivil({2025, 1, 2})}));
  size_t before = e.events().size();
  // Changing the kind now fails with kConflict, and the message gives the version count and the
  // kind that stays; the event count taken just above shows that no event was written.
  Status s = e.svc->Apps().Save(cli(), "a", {.Kind = "binary", .Access = "public"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kConflict));
  EXPECT_EQ(s.error().message(), "conflict: a has 1 versions; its kind stays apk");
  EXPECT_EQ(e.events().size(), before);
  // Other settings may still change.
  EXPECT_TRUE(e.svc->Apps().Save(cli(), "a", {.Kind = "apk", .Access = "token"}));
}

TEST(Visibility, AppsReadableAndActorPredicates) {
  Env e;
  for (auto [slug, access] : {std::pair{"pub", "public"}, {"a", "token"}, {"b", "token"}})
    ASSERT_TRUE(e.svc->Apps().Save(cli(), slug, {.Kind = "binary", .Access = access}));
  Actor readA = token("read", "a");
  std::vector<std::string> seen;
  // A read token of "a" lists "a" and the public "pub" in slug order, but not "b"; anonymous lists
  // only "pub".
  auto visible = e.svc->Apps().List(readA).value();
  for (auto& app : visible) seen.push_back(app.Slug);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "pub"}));
  EXPECT_EQ(e.svc->Apps().List(Actor{}).value().size(), 1u);
  EXPECT_TRUE(e.svc->Apps().Readable(readA, "a"));
  auto hidden = e.svc->Apps().Readable(readA, "b");
  auto missing = e.svc->Apps().Readable(readA, "zzz");
  ASSERT_FALSE(hidden);
  ASSERT_FALSE(missing);
  // A hidden app and one that does not exist give the same message, so the answer does not show
  // which of the two it is.
  EXPECT_EQ(hidden.error().message(), missing.error().message());
  EXPECT_FALSE(e.svc->Apps().Readable(Actor{}, "a"));

  models::App b = e.svc->Apps().Get(cli(), "b").value(), pub = e.svc->Apps().Get(cli(), "pub").value();
  // refuse answers "not found" to an actor that cannot see the app and "forbidden" to one that
  // sees it; anonymous sees the public app, so it gets "forbidden".
  EXPECT_EQ(refuse(token("read", "a"), b).message(), "not found");
  EXPECT_EQ(refuse(token("read", "b"), b).message(), "forbidden");
  EXPECT_EQ(refuse(Actor{}, pub).message(), "forbidden");
  EXPECT_TRUE(cli().mayPublish("b"));
  EXPECT_TRUE(token("publish", "b").mayPublish("b"));
  EXPECT_FALSE(token("publish", "a").mayPublish("b"));
  EXPECT_FALSE(token("read", "b").mayPublish("b"));
  EXPECT_TRUE(token("admin", "").mayPublish("b"));
  // A CI job may not publish, is not an admin and cannot see a token-access app; its name is "ci:"
  // path "@" ref "#" job.
  Actor ci{.CI = ciauth::Claims{.ProjectPath = "g/p", .Ref = "v1.0.0", .JobID = "9"}};
  EXPECT_FALSE(ci.mayPublish("b"));
  EXPECT_FALSE(ci.admin());
  EXPECT_FALSE(ci.sees(b));
  EXPECT_EQ(ci.Name(), "ci:g/p@v1.0.0#9");
  EXPECT_EQ(Actor{}.Name(), "anonymous");
}

TEST(Events, NewestFirstFilteredAndLimited) {
  Env e;
  // Saves at i = 0, 2, 4 go to "even" (one create, two updates) and at i = 1, 3 to "odd", so "odd"
  // has 2 events and there are 5 in all, cut to 3 by the limit.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(e.svc->Apps().Save(cli(), i % 2 ? "odd" : "even", {.Kind = "binary", .Access = "public"}));
  auto odd = e.svc->Apps().Events(cli(), "odd", 100).value();
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_GT(odd[0].ID, odd[1].ID);
  EXPECT_EQ(e.svc->Apps().Events(cli(), "", 3).value().size(), 3u);
}

// Each save changes exactly the settings it was given, on the row as it is
// stored when the save writes.
TEST(SaveApp, OnlyTheGivenSettingsChange) {
  Env e;
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a",
                             {.Name = "Tool", .Kind = "apk", .Access = "token", .TagPrefix = "v",
                              .APKPackage = "org.tool", .APKSigner = "ab12"}));
  // Cases run in order on the same row, so each want keeps the earlier cases' changes; "rel-" from
  // the second case is still expected in the last.
  struct Case {
    const char* name;
    AppChanges given;
    models::App want;  // Slug and CreatedAt are not compared
  } cases[] = {
      {"nothing given", {}, {"", "Tool", models::AppKind::kAPK, models::AppAccess::kToken, "v", "org.tool", "ab12"}},
      {"tag prefix", {.TagPrefix = "rel-"},
       {"", "Tool", models::AppKind::kAPK, models::AppAccess::kToken, "rel-", "org.tool", "ab12"}},
      {"access", {.Access = "public"},
       {"", "Tool", models::AppKind::kAPK, models::AppAccess::kPublic, "rel-", "org.tool", "ab12"}},
      {"empty name is the slug", {.Name = ""},
       {"", "a", models::AppKind::kAPK, models::AppAccess::kPublic, "rel-", "org.tool", "ab12"}},
      {"signer cleared", {.APKSigner = ""},
       {"", "a", models::AppKind::kAPK, models::AppAccess::kPublic, "rel-", "org.tool", ""}},
      {"default values given", {.Kind = "binary", .Access = "public"},
       {"", "a", models::AppKind::kBinary, models::AppAccess::kPublic, "rel-", "org.tool", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", c.given));
    auto got = e.svc->Apps().Get(cli(), "a").value();
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Kind, c.want.Kind);
    EXPECT_EQ(got.Access, c.want.Access);
    EXPECT_EQ(got.TagPrefix, c.want.TagPrefix);
    EXPECT_EQ(got.APKPackage, c.want.APKPackage);
    EXPECT_EQ(got.APKSigner, c.want.APKSigner);
    // The newest event's detail is built from the row after the save, not from the fields given.
    EXPECT_EQ(e.events()[0].Detail,
              fmt::format("{} {}", models::Text(c.want.Kind), models::Text(c.want.Access)));
  }
}

// Two admin processes on one database, each saving a different setting of
// one app over and over: every save reads the row inside its own write
// transaction, so neither undoes the other's change (an app set to token
// access never silently returns to public).
TEST(SaveApp, ConcurrentSavesOfDifferentSettingsKeepBoth) {
  dovrane::testing::TempDir dir;
  auto open = [&] {
    auto db = dovrane::testing::OpenCatalogue((dir.path() / "shared.db").string()).value();
    auto svc = Service::New(db, storage::NewLocal((dir.path() / "objects").string()),
                            DiscardLogger(), {});
    return svc.value();
  };
  // Two services opened on one file act as two admin processes; the first save with no settings
  // creates "a" with defaults.
  auto first = open(), second = open();
  ASSERT_TRUE(first->Apps().Save(cli(), "a", {}));
  constexpr int kRounds = 25;  // odd: the last access written is "token"
  auto saves = [&](Service& svc, auto changes) {
    for (int i = 0; i < kRounds; ++i) {
      Status st = svc.Apps().Save(cli(), "a", changes(i));
      EXPECT_TRUE(st) << st.error().message();
    }
  };
  std::thread access([&] {
    saves(*first, [](int i) { return AppChanges{.Access = i % 2 ? "public" : "token"}; });
  });
  std::thread prefix([&] {
    saves(*second, [](int i) { return AppChanges{.TagPrefix = "v" + std::to_string(i)}; });
  });
  access.join();
  prefix.join();
  auto app = second->Apps().Get(cli(), "a").value();
  EXPECT_EQ(app.Access, models::AppAccess::kToken);
  EXPECT_EQ(app.TagPrefix, "v" + std::to_string(kRounds - 1));
  // One create plus one update event for each save of each thread, 1 + 2 × 25 = 51, so no save was
  // lost.
  EXPECT_EQ(first->Apps().Events(cli(), "a", 1000).value().size(), size_t{1 + 2 * kRounds});
}

// Who sees which app, asked through every query that decides it.
TEST(Visibility, OneRuleForEveryQuery) {
  Env e;
  // "pub" takes the default access, which the anonymous case shows is public; "hid" and "other"
  // need a token.
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "pub", {}));
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "hid", {.Access = "token"}));
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "other", {.Access = "token"}));
  Actor ci{.CI = ciauth::Claims{.ProjectPath = "g/p"}};
  struct Case {
    const char* name;
    Actor actor;
    std::vector<std::string> sees;  // of hid, other, pub in slug order
  } cases[] = {
      {"command line", cli(), {"hid", "other", "pub"}},
      {"admin token", token("admin", ""), {"hid", "other", "pub"}},
      {"read token of hid", token("read", "hid"), {"hid", "pub"}},
      {"publish token of hid and other", token("publish", "hid other"), {"hid", "other", "pub"}},
      {"read token of a word inside a slug", token("read", "hi"), {"pub"}},
      {"ci job", ci, {"pub"}},
      {"anonymous", Actor{}, {"pub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listed;
    auto apps = e.svc->Apps().List(c.actor).value();
    for (const auto& a : apps) listed.push_back(a.Slug);
    EXPECT_EQ(listed, c.sees);
    // For each slug, sees, Get, Readable and the message from refuse must all agree with the
    // expected list.
    for (const char* slug : {"hid", "other", "pub"}) {
      bool seen = std::find(c.sees.begin(), c.sees.end(), slug) != c.sees.end();
      models::App app = e.svc->Apps().Get(cli(), slug).value();
      EXPECT_EQ(c.actor.sees(app), seen) << slug;
      EXPECT_EQ(bool(e.svc->Apps().Get(c.actor, slug)), seen) << slug;
      EXPECT_EQ(bool(e.svc->Apps().Readable(c.actor, slug)), seen) << slug;
      EXPECT_EQ(refuse(c.actor, app).message(), seen ? "forbidden" : "not found") << slug;
    }
  }
}

TEST(Visibility, AdminListsAnswerOnlyAdmins) {
  Env e;
  ASSERT_TRUE(e.svc->Apps().Save(cli(), "a", {}));
  // Events, token, domain and publisher lists answer "forbidden" to read and publish tokens, CI
  // jobs and anonymous; the command line and an admin token are served, and see the one create
  // event.
  for (const Actor& actor : {token("read", "a"), token("publish", "a"),
                             Actor{.CI = ciauth::Claims{.ProjectPath = "g/p"}}, Actor{}}) {
    SCOPED_TRACE(actor.Name());
    EXPECT_EQ(e.svc->Apps().Events(actor, "", 10).error().message(), "forbidden");
    EXPECT_EQ(e.svc->Tokens().List(actor).error().message(), "forbidden");
    EXPECT_EQ(e.svc->Domains().List(actor).error().message(), "forbidden");
    EXPECT_EQ(e.svc->Publishers().List(actor, "a").error().message(), "forbidden");
  }
  for (const Actor& actor : {cli(), token("admin", "")}) {
    SCOPED_TRACE(actor.Name());
    EXPECT_EQ(e.svc->Apps().Events(actor, "", 10).value().size(), 1u);
    EXPECT_TRUE(e.svc->Tokens().List(actor));
    EXPECT_TRUE(e.svc->Domains().List(actor));
    EXPECT_TRUE(e.svc->Publishers().List(actor, "a"));
  }
}

// The schema admits only the known texts; a row changed behind its back is
// reported, never read as some other value.
TEST(Records, UnknownStoredTextIsAnError) {
  Env e;
  auto& db = dovrane::testing::ServiceProbe::DB(*e.svc);
  // The check constraints are switched off only so that a kind outside the known set can be
  // stored.
  if (db.Kind() == db::Engine::kSQLite) {
    ASSERT_TRUE(db.Exec("PRAGMA ignore_check_constraints = ON"));
  } else {
    // PostgreSQL has no such switch: the table's checks are dropped.
    Status dropped = db.Exec(
        "DO $$ DECLARE c text; BEGIN FOR c IN SELECT conname FROM pg_constraint "
        "WHERE conrelid = 'apps'::regclass AND contype = 'c' LOOP "
        "EXECUTE format('ALTER TABLE apps DROP CONSTRAINT %I', c); END LOOP; END $$");
    ASSERT_TRUE(dropped) << dropped.error().message();
  }
  ASSERT_TRUE(db.Exec(
      "INSERT INTO apps (slug, name, kind, access, created_at) VALUES ('x', 'x', 'deb', 'public', ?)",
      {FromCivil({2025, 1, 1})}));
  // Get reports the column, the stored text and the allowed values, and List fails as a whole
  // instead of skipping the row.
  auto app = e.svc->Apps().Get(cli(), "x");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), R"(stored apps.kind "deb": apk, binary or wp-plugin)");
  EXPECT_FALSE(e.svc->Apps().List(cli()));
}

}  // namespace
}  // namespace dovrane::service
