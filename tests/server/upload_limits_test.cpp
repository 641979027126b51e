// The bounds on publish uploads: the slots each publisher may hold at once,
// the key a publisher is counted under, and the moving deadline of the
// minimum rate (on a clock the test sets).
#include <gtest/gtest.h>

#include "server/http/body_pace.h"
#include "server/upload_slots.h"

namespace dovrane::server {
namespace {

using namespace std::chrono_literals;
using http::BodyPace;

// Only the token ID and its publish role are set; the last UploadKey case reuses "42" here as a CI
// project ID, and the two actors still get different keys.
service::Actor tokenActor(std::string id) {
  models::Token t;
  t.ID = std::move(id);
  t.Role = models::TokenRole::kPublish;
  return service::Actor{.Token = t};
}

// Sets only the four claims the UploadKey cases vary: issuer, project ID, project path and job ID.
service::Actor ciActor(std::string issuer, std::string projectID, std::string path, std::string job) {
  ciauth::Claims c;
  c.Issuer = std::move(issuer);
  c.ProjectID = std::move(projectID);
  c.ProjectPath = std::move(path);
  c.JobID = std::move(job);
  return service::Actor{.CI = c};
}

TEST(UploadSlots, EachKeyHoldsAtMostItsShare) {
  // With a share of two, Take gives an empty result once a key already holds two slots, while
  // another key is counted apart.
  UploadSlots slots(2);
  auto a1 = slots.Take("a");
  auto a2 = slots.Take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Take("a")) << "a third slot for the same publisher";
  auto b1 = slots.Take("b");
  EXPECT_TRUE(b1) << "another publisher is not held back";
  // A moved slot is given back once, by its last owner.
  std::optional<UploadSlots::Slot> moved(std::move(*a1));
  // Destroying the moved-from slot gives nothing back, so the Take on the next line is still
  // refused.
  a1.reset();
  EXPECT_FALSE(slots.Take("a"));
  // Destroying the moved-to slot returns the one share, so exactly one more Take succeeds and the
  // one after it is refused.
  moved.reset();
  auto a3 = slots.Take("a");
  EXPECT_TRUE(a3);
  EXPECT_FALSE(slots.Take("a"));
}

TEST(UploadKey, OnePublisherOneKey) {
  struct Case {
    const char* what;
    service::Actor x, y;
    bool same;
  } cases[] = {
      {"one token", tokenActor("t1"), tokenActor("t1"), true},
      {"two tokens", tokenActor("t1"), tokenActor("t2"), false},
      {"two jobs of one project", ciActor("https://gitlab.com", "42", "g/app", "1"),
       ciActor("https://gitlab.com/", "42", "g/app", "2"), true},
      {"a renamed project", ciActor("https://gitlab.com", "42", "g/app", "1"),
       ciActor("https://gitlab.com", "42", "g/other", "2"), true},
      {"two projects", ciActor("https://gitlab.com", "42", "g/app", "1"),
       ciActor("https://gitlab.com", "43", "g/app", "1"), false},
      {"one project id on two issuers", ciActor("https://gitlab.com", "42", "g/app", "1"),
       ciActor("https://git.example.com", "42", "g/app", "1"), false},
      {"no project id: the path", ciActor("https://gitlab.com", "", "g/app", "1"),
       ciActor("https://gitlab.com", "", "g/other", "1"), false},
      {"a token and a job", tokenActor("42"), ciActor("https://gitlab.com", "42", "g/app", "1"), false},
  };
  for (const auto& c : cases) {
    // Each case's first actor gets a non-empty key; the cases show that an issuer's trailing slash
    // with another job, or a new path under the same project ID, keeps one key, while without a
    // project ID the path decides.
    EXPECT_FALSE(UploadKey(c.x).empty()) << c.what;
    EXPECT_EQ(UploadKey(c.x) == UploadKey(c.y), c.same) << c.what;
  }
  // An actor with neither a token nor CI claims gets the empty key.
  EXPECT_EQ(UploadKey(service::Actor{}), "");
}

// Each step: bytes received at a time (ms after the first read), then the
// time left for the next read.
TEST(BodyPace, TheDeadlineMovesWithTheBytesAndBanksNoMoreThanAWindow) {
  struct Step {
    int64_t atMs;
    uint64_t bytes;
    int64_t leftMs;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing arrives: one window, then none", {{0, 0, 1000}, {400, 0, 600}, {1500, 0, 0}}},
      {"each byte buys 1/rate s", {{500, 10, 600}, {900, 20, 400}}},
      {"at the rate the deadline keeps its distance", {{500, 50, 1000}, {1000, 50, 1000}, {1500, 50, 1000}}},
      {"a fast start banks one window only", {{10, 1000000, 1000}, {1900, 0, 0}}},
      {"a byte a while falls behind", {{900, 1, 110}, {1500, 1, 0}}},
  };
  // 100 bytes a second over 1 s.
  for (const auto& c : cases) {
    // Each case starts a fresh pace of 100 B/s with a 1000 ms window. For example, 10 bytes at 500
    // ms push the 1000 ms deadline to 1100, leaving 600. 1000000 bytes at 10 ms are capped at 10 +
    // 1000 ms, and a deadline already past reads as 0, never negative.
    BodyPace pace(100, 1000ms);
    auto t0 = BodyPace::Clock::time_point{} + 1h;
    pace.Start(t0);
    for (const Step& s : c.steps) {
      auto at = t0 + std::chrono::milliseconds(s.atMs);
      pace.Received(s.bytes, at);
      auto left = pace.Left(at);
      ASSERT_TRUE(left) << c.what;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), s.leftMs)
          << c.what << " at " << s.atMs << " ms";
    }
  }
  // A rate of zero sets no minimum, so Left gives an empty result instead of a time left.
  BodyPace off(0, 1000ms);
  off.Start(BodyPace::Clock::now());
  EXPECT_FALSE(off.Left(BodyPace::Clock::now()));
}

}  // namespace
}  // namespace dovrane::server
