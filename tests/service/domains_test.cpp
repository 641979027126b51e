// Domain mappings: rules, storage, and the 15-second cache.
#include <thread>

#include "access_fixture.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using Domain = service::DomainInput;

// App "a" and app "b", the latter saved with "token" access, exist before each test.
class DomainsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    AddApp("a");
    AddApp("b", "token");
  }
  Status Save(std::string host, std::string prefix, std::string app, std::string mode = "standard",
              std::string latest = "") {
    // The argument order is host, prefix, app, mode, latest path.
    return svc_->Domains().Save(Admin(), Domain{host, prefix, app, mode, latest});
  }
  // A change made by another process: straight into the database.
  void InsertBehindTheCache(const std::string& host) {
    // Bypasses the service, so its cache is not dropped; only expiry can make this row visible.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO domains (host, prefix, app, mode, latest_path) VALUES (?, '/', 'a', "
        "'standard', '')",
        {host}));
  }
  // Returns an empty list when Cached fails, and marks the test failed.
  std::vector<std::string> CachedHosts() {
    auto list = svc_->Domains().Cached();
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> hosts;
    if (list)
      for (const auto& d : **list) hosts.push_back(d.Host);
    return hosts;
  }
};

// The host is trimmed and lower-cased before storing, so the second save hits the same host and
// prefix and replaces the first row.
TEST_F(DomainsTest, HostIsStoredTrimmedAndLowerCaseAndSavingAgainReplaces) {
  ASSERT_TRUE(Save("  Dl.Example.COM\t", "/apps/", "a"));
  ASSERT_TRUE(Save("dl.example.com", "/apps/", "b", "apk-legacy", "latest.apk"));
  auto list = svc_->Domains().List(Admin());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Host, "dl.example.com");
  EXPECT_EQ((*list)[0].App, "b");
  EXPECT_EQ((*list)[0].Mode, models::DomainMode::kAPKLegacy);
  EXPECT_EQ((*list)[0].LatestPath, "latest.apk");

  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].Action, "domain-save");
  EXPECT_EQ(ev[0].App, "b");
  // Events are newest first, and the detail is host followed by prefix and mode.
  EXPECT_EQ(ev[0].Detail, "dl.example.com/apps/ apk-legacy");
  EXPECT_EQ(ev[1].App, "a");
  EXPECT_EQ(ev[1].Detail, "dl.example.com/apps/ standard");
}

TEST_F(DomainsTest, RefusedSavesChangeNothing) {
  struct Case {
    const char* name;
    service::Actor actor;
    Domain d;
    std::string want;
  };
  // Only the admin may save. A prefix must start and end with "/". Modes are matched exactly, so
  // "Standard" and an empty mode are refused.
  const Case cases[] = {
      {"read token", TokenActor("read", "a"), {"h", "/", "a", "standard", ""}, "forbidden"},
      {"publish token", TokenActor("publish", "a"), {"h", "/", "a", "standard", ""}, "forbidden"},
      {"ci job", CIActor(), {"h", "/", "a", "standard", ""}, "forbidden"},
      {"anonymous", {}, {"h", "/", "a", "standard", ""}, "forbidden"},
      {"blank host", Admin(), {" \t ", "/", "a", "standard", ""}, "invalid: a domain needs a host"},
      {"empty prefix", Admin(), {"h", "", "a", "standard", ""},
       "invalid: prefix \"\" must start and end with /"},
      {"no slashes", Admin(), {"h", "apps", "a", "standard", ""},
       "invalid: prefix \"apps\" must start and end with /"},
      {"no trailing slash", Admin(), {"h", "/apps", "a", "standard", ""},
       "invalid: prefix \"/apps\" must start and end with /"},
      {"no leading slash", Admin(), {"h", "apps/", "a", "standard", ""},
       "invalid: prefix \"apps/\" must start and end with /"},
      {"apk-legacy without path", Admin(), {"h", "/", "a", "apk-legacy", ""},
       "invalid: apk-legacy needs latest_path"},
      {"unknown mode", Admin(), {"h", "/", "a", "Standard", ""},
       "invalid: mode \"Standard\": standard, apk-legacy or autoindex"},
      {"empty mode", Admin(), {"h", "/", "a", "", ""},
       "invalid: mode \"\": standard, apk-legacy or autoindex"},
      {"unknown app", Admin(), {"h", "/", "nope", "standard", ""}, "not found"},
  };
  // Every refused save leaves both the domains table and the event count unchanged.
  const int64_t events = Count("events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = svc_->Domains().Save(c.actor, c.d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("domains"), 0);
  EXPECT_EQ(Count("events"), events);
}

TEST_F(DomainsTest, AcceptedForms) {
  ASSERT_TRUE(Save("root.example", "/", "a"));
  // Autoindex keeps a latest path even though only apk-legacy requires one.
  ASSERT_TRUE(Save("files.example", "/Pub Lic/", "a", "autoindex", "kept.apk"));
  ASSERT_TRUE(Save("old.example", "/app/", "b", "apk-legacy", "app-latest.apk"));
  auto list = svc_->Domains().List(Admin());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Ordered by host.
  EXPECT_EQ((*list)[0].Host, "files.example");
  EXPECT_EQ((*list)[0].Prefix, "/Pub Lic/");  // the prefix is not folded or trimmed
  EXPECT_EQ((*list)[0].LatestPath, "kept.apk");
  EXPECT_EQ((*list)[1].Host, "old.example");
  EXPECT_EQ((*list)[2].Prefix, "/");
}

// Delete matches host and prefix exactly: unlike Save, it neither trims nor lower-cases.
TEST_F(DomainsTest, DeleteMatchesExactly) {
  ASSERT_TRUE(Save("h.example", "/x/", "a"));
  const int64_t events = Count("events");
  struct Case {
    service::Actor actor;
    std::string host, prefix, want;
  };
  const Case refused[] = {
      {TokenActor("publish", "a"), "h.example", "/x/", "forbidden"},
      {Admin(), "H.example", "/x/", "not found"},
      {Admin(), " h.example", "/x/", "not found"},
      {Admin(), "h.example", "/X/", "not found"},
      {Admin(), "h.example", "/", "not found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host + c.prefix);
    auto st = svc_->Domains().Delete(c.actor, c.host, c.prefix);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("events"), events);
  EXPECT_EQ(Count("domains"), 1);

  ASSERT_TRUE(svc_->Domains().Delete(Admin(), "h.example", "/x/"));
  EXPECT_EQ(Count("domains"), 0);
  auto ev = Events();
  EXPECT_EQ(ev[0].Action, "domain-delete");
  // A domain deletion records no app.
  EXPECT_EQ(ev[0].App, "");
  EXPECT_EQ(ev[0].Detail, "h.example/x/");
  EXPECT_EQ(svc_->Domains().Delete(Admin(), "h.example", "/x/").error().message(), "not found");
}

TEST_F(DomainsTest, CacheServesForFifteenSecondsIncludingAnEmptyList) {
  // The first call caches an empty list, and that empty list is served for 15 seconds like any
  // other.
  Time start = now_;
  auto first = svc_->Domains().Cached();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->empty());

  InsertBehindTheCache("other.example");
  now_ = start + 15s - 1ns;
  auto again = svc_->Domains().Cached();
  ASSERT_TRUE(again);
  // Pointer equality shows the cached list is handed out again without a new query.
  EXPECT_EQ(again->get(), first->get());  // the very same list, not a re-read
  EXPECT_TRUE((*again)->empty());

  // At exactly 15 s the cache refills and picks up the row inserted behind it.
  now_ = start + 15s;
  EXPECT_EQ(CachedHosts(), std::vector<std::string>{"other.example"});
  // The refill restarts the 15 seconds.
  InsertBehindTheCache("third.example");
  // The refill at start + 15s starts a new window, so the next refill comes at start + 30s.
  now_ = start + 29s;
  EXPECT_EQ(CachedHosts(), std::vector<std::string>{"other.example"});
  now_ = start + 30s;
  EXPECT_EQ(CachedHosts(), (std::vector<std::string>{"other.example", "third.example"}));
}

TEST_F(DomainsTest, ChangesThroughThisServiceDropTheCache) {
  EXPECT_TRUE(CachedHosts().empty());
  // Saves and deletes made through the service drop the cache, so their results show at once.
  ASSERT_TRUE(Save("a.example", "/", "a"));
  EXPECT_EQ(CachedHosts(), std::vector<std::string>{"a.example"});
  ASSERT_TRUE(svc_->Domains().Delete(Admin(), "a.example", "/"));
  EXPECT_TRUE(CachedHosts().empty());
  // A refused change leaves the cache alone.
  InsertBehindTheCache("behind.example");
  // The refused delete does not drop the cache, so the row inserted behind it stays hidden.
  EXPECT_FALSE(svc_->Domains().Delete(Admin(), "nothing.example", "/"));
  EXPECT_TRUE(CachedHosts().empty());
}

TEST_F(DomainsTest, AFailedRefillIsReturnedAndNotCached) {
  ASSERT_TRUE(Save("a.example", "/", "a"));
  EXPECT_EQ(CachedHosts(), std::vector<std::string>{"a.example"});
  now_ += 20s;
  // With the table renamed, the refill query fails; the error is returned instead of the old list.
  ASSERT_TRUE(db_->Exec("ALTER TABLE domains RENAME TO domains_away"));
  auto failed = svc_->Domains().Cached();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("domains"), std::string::npos)
      << failed.error().message();
  ASSERT_TRUE(db_->Exec("ALTER TABLE domains_away RENAME TO domains"));
  InsertBehindTheCache("b.example");
  // The failure was not cached: the next call queries again and sees both rows.
  EXPECT_EQ(CachedHosts(), (std::vector<std::string>{"a.example", "b.example"}));
}

TEST_F(DomainsTest, ConcurrentCallersShareOneRefill) {
  ASSERT_TRUE(Save("a.example", "/", "a"));
  std::vector<service::DomainList> got(8);
  std::vector<std::thread> threads;
  // Eight threads ask at once; a thread whose call fails leaves its entry null, which the ASSERT
  // below catches.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = svc_->Domains().Cached();
      if (r) got[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (const auto& list : got) {
    ASSERT_TRUE(list);
    // All eight lists are the same object, so the callers were served by one refill.
    EXPECT_EQ(list.get(), got[0].get());
  }
}

}  // namespace
}  // namespace dovrane::testing
