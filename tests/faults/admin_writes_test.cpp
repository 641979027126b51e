// Admin commands writing to the database while the server writes to it:
// a CI-like caller publishes and promotes over HTTP while two operators run
// yank, domain save and token create/revoke in a loop. SQLite orders the two
// processes' writes with its busy timeout; none of them may fail with
// "database is locked", and every change that succeeded has its one audit
// event, none more.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "faults/fault_fixture.h"

namespace dovrane::testing::faults {
namespace {

TEST(AdminBesideServer, WritesOfBothProcessesAllLandWithTheirEvents) {
  constexpr int kCommandsEach = 15;
  Catalogue cat;
  ASSERT_TRUE(cat.Start());

  std::atomic<int> promotedUpTo{-1};  // versions below it are never current again
  std::atomic<int> operatorsLeft{2};
  int published = 0, promoted = 0, redrafted = 0;
  std::vector<std::string> serverFailures;
  std::thread writer([&] {
    // Releases go on as long as the operators are at work.
    for (int i = 0; operatorsLeft > 0; ++i) {
      std::string v = "2.0." + std::to_string(i);
      std::vector<Upload> files = {{"a-" + v, "linux-amd64", "bin", "amd64 bytes of " + v},
                                   {"b-" + v, "linux-arm64", "bin", "arm64 bytes of " + v}};
      auto r = cat.Publish(cat.SignedPublication(v, files));
      if (!r || r->status != 201) {
        serverFailures.push_back("publish " + v + ": " + (r ? r->body : "no answer"));
        continue;
      }
      ++published;
      // A yank between draft and promotion changes the yanked list: the
      // signed draft is refused as stale and drafted again.
      for (int attempt = 0; attempt < 20; ++attempt) {
        std::string why;
        std::string body = cat.SignedDraft(v, &why);
        if (body.empty()) {
          serverFailures.push_back("draft " + v + ": " + why);
          break;
        }
        auto p = cat.Promote(body);
        if (p && p->status == 200) {
          ++promoted;
          promotedUpTo = i;
          break;
        }
        if (p && p->status == 400 && p->body.find("is not the draft for") != std::string::npos) {
          ++redrafted;
          continue;
        }
        serverFailures.push_back("promote " + v + ": " + (p ? p->body : "no answer"));
        break;
      }
    }
  });

  std::mutex mu;
  std::map<std::string, int> succeeded;  // by audit action
  std::vector<std::string> adminFailures;
  std::atomic<int> nextYank{0}, seq{0};
  std::chrono::steady_clock::duration longest{};
  auto run = [&](const std::string& action, const std::vector<std::string>& args) -> std::string {
    auto t0 = std::chrono::steady_clock::now();
    ProcResult r = cat.CLI().Run(args);
    std::lock_guard<std::mutex> g(mu);
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    if (r.status != 0) {
      adminFailures.push_back(Join(args, " ") + ": " + r.err);
      return "";
    }
    ++succeeded[action];
    return r.out;
  };
  auto operatorLoop = [&] {
    for (int k = 0; k < kCommandsEach; ++k) {
      int n = seq++;
      switch (n % 3) {
        case 0: {
          // Only versions the channel has left behind may be yanked.
          int y = nextYank.load();
          if (y < promotedUpTo.load() && nextYank.compare_exchange_strong(y, y + 1)) {
            run("yank", {"yank", "demo", "2.0." + std::to_string(y), "withdrawn", "by", "an", "operator"});
            break;
          }
          [[fallthrough]];
        }
        case 1:
          run("domain-save", {"domain", "save", "mirror" + std::to_string(n) + ".example.com", "/", "demo"});
          break;
        case 2: {
          std::string token = run("token-create", {"token", "create", "reader" + std::to_string(n), "--app", "demo"});
          if (token.size() > 12) run("token-revoke", {"token", "revoke", token.substr(4, 8)});
          break;
        }
      }
    }
    --operatorsLeft;
  };
  std::thread op1(operatorLoop), op2(operatorLoop);
  writer.join();
  op1.join();
  op2.join();

  EXPECT_EQ(serverFailures, std::vector<std::string>{});
  EXPECT_EQ(adminFailures, std::vector<std::string>{});
  EXPECT_EQ(promoted, published);
  // The fixture's own token and nothing else before the loop.
  std::map<std::string, int> want = succeeded;
  want["publish"] = published;
  want["promote"] = promoted;
  want["token-create"] += 1;
  for (auto& [action, n] : want)
    EXPECT_EQ(cat.Count("SELECT count(*) FROM events WHERE action = '" + action + "'"), n) << action;
  EXPECT_EQ(cat.Count("SELECT count(*) FROM events WHERE action NOT IN ('publish', 'promote', 'yank', "
                      "'domain-save', 'token-create', 'token-revoke', 'keys-put', 'app-create')"),
            0);
  EXPECT_EQ(cat.Count("SELECT count(*) FROM versions WHERE yanked_at IS NOT NULL"), succeeded["yank"]);
  EXPECT_EQ(cat.Count("SELECT count(*) FROM domains"), succeeded["domain-save"]);
  EXPECT_EQ(cat.Count("SELECT count(*) FROM tokens WHERE revoked_at IS NOT NULL"), succeeded["token-revoke"]);
  auto problems = cat.Problems(2);
  EXPECT_TRUE(problems.empty()) << Join(problems, "\n");
  EXPECT_EQ(cat.Srv().Log().find("database is locked"), std::string::npos);
  std::cout << "admin beside the server: " << published << " publications, " << promoted << " promotions ("
            << redrafted << " drafted again after a yank), admin commands:";
  for (auto& [action, n] : succeeded) std::cout << " " << action << " " << n;
  std::cout << "; the longest took " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms" << std::endl;
}

}  // namespace
}  // namespace dovrane::testing::faults
