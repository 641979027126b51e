// Reads answered from the catalogue in memory and the answer cache: which
// requests the network thread answers, that a change is seen by the next
// request (this process's at once, another process's soon after), that a
// kept page never outlives what it shows nor reaches a caller who may not
// see it, and that the cache keeps to its cap.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/answer_cache.h"
#include "serving_fixture.h"

namespace dovrane::testing {
namespace {

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class ReadPath : public ServingFixture {};

TEST_F(ReadPath, ChecksAndKeptAnswersRunOnTheNetworkThread) {
  Answer check = Do("GET", "/api/v1/check?app=bin&current=1.0.0&platform=linux-amd64");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(nlohmann::json::parse(check.body)["version"], "1.1.0");
  EXPECT_TRUE(inlineAnswered_);

  struct Case {
    std::string target;
    std::string type;
  };
  const Case kept[] = {
      {"/bin/", "text/html; charset=UTF-8"},
      {"/", "text/html; charset=UTF-8"},
      {"/bin/index.json", "application/json"},
      {"/api/v1/apps/bin", "application/json"},
      {"/bin/channels/stable.json", "application/json"},
      {"/bin/1.1.0/SHA256SUMS", "text/plain; charset=utf-8"},
      {"/bin/latest", "text/html; charset=UTF-8"},
      {"/keys.json", "application/json"},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.target);
    // Rendered once on a worker, then sent from the cache by the network
    // thread, byte for byte, with one ETag that a client can revalidate.
    Answer first = Do("GET", c.target);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(inlineAnswered_);
    Answer again = Do("GET", c.target);
    EXPECT_TRUE(inlineAnswered_);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("Content-Type"), c.type);
    const std::string etag = first.Header("ETag");
    ASSERT_EQ(etag.size(), 34u) << etag;
    EXPECT_EQ(again.Header("ETag"), etag);
    Answer same = Do("GET", c.target, {{"If-None-Match", etag}});
    EXPECT_TRUE(inlineAnswered_);
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("ETag"), etag);
    EXPECT_EQ(Do("GET", c.target, {{"If-None-Match", "\"other\""}}).status, 200);
  }

  // What the store serves, and whatever carries credentials, goes to a worker.
  EXPECT_EQ(Do("GET", "/bin/1.1.0/tool_linux.tgz").status, 200);
  EXPECT_FALSE(inlineAnswered_);
  EXPECT_EQ(Do("GET", "/api/v1/check?app=c2", {{"Authorization", Reader()}}).status, 200);
  EXPECT_FALSE(inlineAnswered_);
  // Refusals from memory are answered where they are found.
  EXPECT_EQ(Do("GET", "/nope/").status, 404);
  EXPECT_TRUE(inlineAnswered_);
}

TEST_F(ReadPath, APromotionIsSeenByTheNextRequest) {
  const std::string check = "/api/v1/check?app=bin&current=0.9.0&platform=linux-amd64";
  EXPECT_EQ(nlohmann::json::parse(Do("GET", check).body)["version"], "1.1.0");
  Answer page = Do("GET", "/bin/");
  Answer manifest = Do("GET", "/bin/channels/stable.json");
  EXPECT_TRUE(holds(page.body, "Stable: 1.1.0"));

  Move("bin", "1.0.0");
  EXPECT_EQ(nlohmann::json::parse(Do("GET", check).body)["version"], "1.0.0");
  Answer moved = Do("GET", "/bin/");
  EXPECT_TRUE(holds(moved.body, "Stable: 1.0.0"));
  EXPECT_NE(moved.Header("ETag"), page.Header("ETag"));
  // A client that held the old page gets the new one, not a 304.
  EXPECT_EQ(Do("GET", "/bin/", {{"If-None-Match", page.Header("ETag")}}).status, 200);
  Answer newManifest = Do("GET", "/bin/channels/stable.json");
  EXPECT_NE(newManifest.body, manifest.body);
  EXPECT_TRUE(holds(newManifest.body, "\"version\": \"1.0.0\"")) << newManifest.body;
  EXPECT_EQ(nlohmann::json::parse(Do("GET", "/api/v1/apps/bin").body)["channels"]["stable"], "1.0.0");
  // The apps that did not move keep their kept pages.
  Do("GET", "/c1/");
  Move("bin", "1.1.0");
  Do("GET", "/c1/");
  EXPECT_TRUE(inlineAnswered_);
}

TEST_F(ReadPath, AYankLeavesEveryKeptAnswerAtOnce) {
  const char* targets[] = {"/bin/", "/bin/index.json", "/api/v1/apps/bin"};
  for (const char* t : targets) {
    Answer a = Do("GET", t);
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(holds(a.body, "1.0.0")) << t;
  }
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "bin", "1.0.0", "broken"));
  for (const char* t : targets) {
    Answer a = Do("GET", t);
    ASSERT_EQ(a.status, 200);
    EXPECT_FALSE(holds(a.body, "1.0.0")) << t;
  }
  // Asked for, the yanked version is still listed with its reason, and its
  // files and checksums stay at their full paths.
  Answer withYanked = Do("GET", "/api/v1/apps/bin?yanked=true");
  EXPECT_TRUE(holds(withYanked.body, "broken"));
  EXPECT_EQ(Do("GET", "/bin/1.0.0/SHA256SUMS").status, 200);
  EXPECT_EQ(Do("GET", "/bin/1.0.0/app.bin").status, 200);
}

TEST_F(ReadPath, AKeptTokenAppAnswerNeverReachesAnotherCaller) {
  const char* targets[] = {"/c2/", "/c2/index.json", "/api/v1/apps/c2", "/c2/channels/stable.json",
                           "/c2/1.0.0/SHA256SUMS"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Do("GET", t, {{"Authorization", Reader()}}).status, 200);
    // Kept now; an anonymous caller still cannot tell the app exists.
    Answer anonymous = Do("GET", t);
    EXPECT_EQ(anonymous.status, 404);
    EXPECT_FALSE(holds(anonymous.body, "Secret"));
    EXPECT_FALSE(holds(anonymous.body, "secret.bin"));
  }
  Answer mine = Do("GET", "/", {{"Authorization", Reader()}});
  EXPECT_TRUE(holds(mine.body, "Secret"));
  Answer theirs = Do("GET", "/");
  EXPECT_FALSE(holds(theirs.body, "Secret"));
  EXPECT_NE(theirs.Header("ETag"), mine.Header("ETag"));
}

TEST_F(ReadPath, AnotherProcessesWriteReachesTheNextRequest) {
  Answer before = Do("GET", "/c1/");
  ASSERT_TRUE(holds(before.body, "<h1>One</h1>"));
  // Another connection to the file, as an admin command has: it writes
  // without this process's commit hook, so only the poller can see it.
  auto other = OpenCatalogue(DBPath());
  ASSERT_TRUE(other) << other.error().message();
  auto admin = OpenService(*other);
  ASSERT_TRUE(admin->Apps().Save(Admin(), "c1", {.Name = "Renamed"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = Do("GET", "/c1/").body;
    if (holds(seen, "<h1>Renamed</h1>")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(holds(seen, "<h1>Renamed</h1>"));
  // The index shows the new name as well.
  EXPECT_TRUE(holds(Do("GET", "/").body, "Renamed"));
}

std::shared_ptr<const server::KeptAnswer> keptPage(size_t bytes, char fill) {
  return server::MakeAnswer(std::string(bytes, fill), "text/html", "no-cache", false);
}

TEST(AnswerCache, KeepsToItsCapWhatever10000PagesAreAskedFor) {
  constexpr int64_t kCap = 1 << 20;
  server::AnswerCache cache(kCap);
  int builds = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string key = "page\n" + std::to_string(i);
    auto a = cache.GetOrBuild(key, [&] {
      ++builds;
      return Result<std::shared_ptr<const server::KeptAnswer>>(keptPage(1000 + i % 500, 'a' + i % 26));
    });
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->body->size(), static_cast<size_t>(1000 + i % 500));
    ASSERT_LE(cache.Bytes(), kCap) << "after page " << i;
    // A page asked for often stays while the others come and go.
    ASSERT_NE(cache.Get("page\n0"), nullptr) << "after page " << i;
  }
  EXPECT_EQ(builds, 10000);
  EXPECT_GT(cache.Entries(), 100);
  EXPECT_LT(cache.Entries(), 10000);
  EXPECT_NE(cache.Get("page\n9999"), nullptr);
  EXPECT_EQ(cache.Get("page\n1"), nullptr);

  // An answer too large to keep is still given, and pushes nothing out.
  const int64_t entries = cache.Entries();
  auto huge = cache.GetOrBuild("huge", [] {
    return Result<std::shared_ptr<const server::KeptAnswer>>(keptPage(kCap / 2, 'h'));
  });
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)->body->size(), static_cast<size_t>(kCap / 2));
  EXPECT_EQ(cache.Get("huge"), nullptr);
  EXPECT_EQ(cache.Entries(), entries);
}

TEST(AnswerCache, ConcurrentAsksOfOneKeyShareOneBuildAndFailuresAreNotKept) {
  server::AnswerCache cache(1 << 20);
  std::atomic<int> builds{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  auto build = [&] {
    ++builds;
    go.wait();
    return Result<std::shared_ptr<const server::KeptAnswer>>(keptPage(100, 'x'));
  };
  std::vector<std::future<const server::KeptAnswer*>> askers;
  for (int i = 0; i < 8; ++i) {
    askers.push_back(std::async(std::launch::async, [&] {
      auto a = cache.GetOrBuild("one", build);
      return a ? a->get() : nullptr;
    }));
  }
  while (builds.load() == 0) std::this_thread::yield();
  release.set_value();
  const server::KeptAnswer* first = askers[0].get();
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i < askers.size(); ++i) EXPECT_EQ(askers[i].get(), first);
  EXPECT_EQ(builds.load(), 1);

  auto failed = cache.GetOrBuild("bad", [] {
    return Result<std::shared_ptr<const server::KeptAnswer>>(Fail(Error("store unreachable")));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(cache.Get("bad"), nullptr);
}

}  // namespace
}  // namespace dovrane::testing
