// kill -9 of the server at random moments of publications and channel moves,
// round after round on one catalogue. After each kill the server starts
// again on the same database and store, the catalogue must be whole (see
// Catalogue::Problems), and the interrupted operation, sent again exactly as
// before, must succeed or be refused with the message that says it already
// happened: "already published" for a publication, the serial conflict for
// the same signed manifest. A quarter of the rounds use `ci publish` and
// `ci promote` instead of the test's own requests.
//
// DOVRANE_FAULT_SEED repeats a run (the seed is printed); DOVRANE_FAULT_ROUNDS
// changes the number of rounds (200 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "faults/fault_fixture.h"
#include "signing/note.h"
#include "signing/tlog.h"
#include "support/http_client_test_helper.h"

namespace dovrane::testing::faults {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

enum class Phase { kPublication, kPromotion };
enum class Via { kHTTP, kCLI };

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// How long an operation takes when nothing stops it: a running mean, so the
// kills spread over the whole of it (and a little after).
class Durations {
 public:
  void Add(Phase p, Via v, Clock::duration d) {
    auto& [sum, n] = seen_[{p, v}];
    sum += duration_cast<microseconds>(d).count();
    ++n;
  }
  microseconds Mean(Phase p, Via v) const {
    auto it = seen_.find({p, v});
    return it == seen_.end() || it->second.second == 0 ? microseconds(200000)
                                                       : microseconds(it->second.first / it->second.second);
  }

 private:
  std::map<std::pair<Phase, Via>, std::pair<int64_t, int64_t>> seen_;
};

// What happened to the operations that a kill interrupted, and to their retries.
struct Tally {
  std::map<std::string, int> counts;
  void Add(const std::string& what) { ++counts[what]; }
  void Print(std::ostream& out) const {
    for (auto& [k, n] : counts) out << "  " << k << ": " << n << "\n";
  }
};

// The loop's server and admin commands keep a transparency log.
signing::NoteSigner logKey() {
  static const signing::NoteSigner key = *signing::GenerateNoteKey("faults");
  return key;
}

class KillLoop : public ::testing::Test {
 protected:
  Catalogue cat_{{{"DOVRANE_SIGNING_LOG_KEY", logKey().Text()}}};
  signing::tlog::Checkpoint seen_;  // the largest checkpoint served so far
  std::mt19937_64 rng_;
  Durations durations_;
  Tally tally_;

  // Runs op while a thread kills the server after delay; true when op
  // finished before the kill.
  template <typename Op>
  void underKill(microseconds delay, Op op) {
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      cat_.Kill();
    });
    op();
    killer.join();
  }

  microseconds pick(Phase p, Via v) {
    auto mean = durations_.Mean(p, v).count();
    return microseconds(std::uniform_int_distribution<int64_t>(0, mean * 5 / 4)(rng_));
  }

  std::vector<Upload> files(const std::string& version) {
    std::uniform_int_distribution<size_t> size(64 << 10, 1536 << 10);
    return {{"tool-" + version + "-amd64", "linux-amd64", "bin", RandomBytes(rng_, size(rng_))},
            {"tool-" + version + "-arm64", "linux-arm64", "bin", RandomBytes(rng_, size(rng_))}};
  }

  int64_t serial() { return cat_.Count("SELECT coalesce(max(serial), 0) FROM channels"); }
  int64_t recorded(const std::string& v) {
    return cat_.Count("SELECT count(*) FROM versions WHERE version = '" + v + "'");
  }

  // A publication nobody kills, over HTTP.
  void publish(const std::string& v) {
    auto fs = files(v);
    auto t0 = Clock::now();
    auto r = cat_.Publish(cat_.SignedPublication(v, fs));
    ASSERT_TRUE(r && r->status == 201) << v << ": " << (r ? r->body : "no answer");
    durations_.Add(Phase::kPublication, Via::kHTTP, Clock::now() - t0);
  }
  // A channel move nobody kills, over HTTP.
  void promote(const std::string& v) {
    std::string why;
    std::string body = cat_.SignedDraft(v, &why);
    ASSERT_FALSE(body.empty()) << why;
    auto t0 = Clock::now();
    auto r = cat_.Promote(body);
    ASSERT_TRUE(r && r->status == 200) << v << ": " << (r ? r->body : "no answer");
    durations_.Add(Phase::kPromotion, Via::kHTTP, Clock::now() - t0);
  }

  void publicationRound(const std::string& v, Via via) {
    auto fs = files(v);
    std::string form;
    std::vector<std::string> paths;
    if (via == Via::kHTTP) {
      form = cat_.SignedPublication(v, fs);
    } else {
      for (auto& f : fs) {
        paths.push_back(cat_.CLI().Dir() / f.name);
        WriteFile(paths.back(), f.content);
      }
    }
    bool answered = false;
    auto send = [&]() -> bool {
      if (via == Via::kHTTP) {
        auto r = cat_.Publish(form);
        return r && r->status == 201;
      }
      return cat_.CIPublish(v, paths).status == 0;
    };
    auto t0 = Clock::now();
    underKill(pick(Phase::kPublication, via), [&] { answered = send(); });
    if (answered) durations_.Add(Phase::kPublication, via, Clock::now() - t0);
    ASSERT_TRUE(cat_.Start());
    checkCatalogue(v);

    bool committed = recorded(v) == 1;
    std::string viaText = via == Via::kHTTP ? "HTTP" : "ci publish";
    tally_.Add("publication (" + viaText + ") killed " +
               (answered ? "after its answer" : committed ? "after the commit, answer lost" : "before the commit"));
    std::string conflict = "{\"error\":\"conflict: demo " + v + " is already published\"}\n";
    if (via == Via::kHTTP) {
      auto r = cat_.Publish(form);
      ASSERT_TRUE(r) << v << ": no answer to the retry";
      if (committed) {
        EXPECT_EQ(r->status, 409) << v;
        EXPECT_EQ(r->body, conflict);
      } else {
        EXPECT_EQ(r->status, 201) << v << ": " << r->body;
      }
    } else {
      ProcResult r = cat_.CIPublish(v, paths);
      if (committed) {
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_NE(r.err.find("409 Conflict: " + conflict.substr(0, conflict.size() - 1)), std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << v << ": " << r.err;
      }
      for (auto& p : paths) std::filesystem::remove(p);
    }
    tally_.Add(committed ? "publication retried: refused as already published" : "publication retried: published");
    EXPECT_EQ(recorded(v), 1);
    promote(v);
  }

  void promotionRound(const std::string& v, Via via) {
    publish(v);
    int64_t before = serial();
    std::string body;
    if (via == Via::kHTTP) {
      // Every other HTTP promotion is a staged rollout from the version
      // the channel stands on.
      std::string why;
      body = cat_.SignedDraft(v, &why, serial() > 0 && serial() % 2 == 0 ? 50 : 100);
      ASSERT_FALSE(body.empty()) << why;
    }
    bool answered = false;
    auto t0 = Clock::now();
    underKill(pick(Phase::kPromotion, via), [&] {
      if (via == Via::kHTTP) {
        auto r = cat_.Promote(body);
        answered = r && r->status == 200;
      } else {
        answered = cat_.CIPromote(v).status == 0;
      }
    });
    if (answered) durations_.Add(Phase::kPromotion, via, Clock::now() - t0);
    ASSERT_TRUE(cat_.Start());
    checkCatalogue(v);

    int64_t after = serial();
    bool committed = after == before + 1;
    EXPECT_TRUE(committed || after == before) << "serial " << before << " became " << after;
    std::string viaText = via == Via::kHTTP ? "HTTP" : "ci promote";
    tally_.Add("promotion (" + viaText + ") killed " +
               (answered ? "after its answer" : committed ? "after the commit, answer lost" : "before the commit"));
    if (via == Via::kHTTP) {
      // The same signed manifest again.
      auto r = cat_.Promote(body);
      ASSERT_TRUE(r) << v << ": no answer to the retry";
      if (committed) {
        EXPECT_EQ(r->status, 409);
        EXPECT_EQ(r->body, "{\"error\":\"conflict: manifest serial " + std::to_string(after) +
                               ", the channel expects " + std::to_string(after + 1) + "\"}\n");
        tally_.Add("promotion retried: same manifest refused by its serial");
      } else {
        EXPECT_EQ(r->status, 200) << r->body;
        tally_.Add("promotion retried: promoted");
      }
    } else {
      // The job run again drafts anew: a re-sign when the first run moved
      // the channel already.
      ProcResult r = cat_.CIPromote(v);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("demo/stable \u2192 " + v + " (serial " + std::to_string(after + 1)), std::string::npos)
          << r.out;
      tally_.Add(committed ? "promotion retried by ci promote: re-signed" : "promotion retried by ci promote: promoted");
    }
    EXPECT_EQ(cat_.Count("SELECT count(*) FROM channels c JOIN versions v ON v.id = c.version_id "
                         "WHERE v.version = '" + v + "'"),
              1);
  }

  int putFilesLeft() const {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(cat_.StoreDir()))
      if (e.path().filename().string().starts_with(".put-")) ++n;
    return n;
  }

  void checkCatalogue(const std::string& v) {
    auto problems = cat_.Problems(2);
    EXPECT_TRUE(problems.empty()) << "after the kill in the round of " << v << ":\n  " << Join(problems, "\n  ");
    checkCheckpoint(v);
  }

  // The restarted server's checkpoint verifies, covers every leaf, and
  // extends the largest one served before the kill.
  void checkCheckpoint(const std::string& v) {
    namespace tl = signing::tlog;
    auto get = [&](const std::string& path) -> Result<std::string> {
      const std::string& url = cat_.Url();
      auto r = HttpCall(std::stoi(url.substr(url.rfind(':') + 1)), "GET", path);
      if (!r || r->status != 200) return Failf("GET {}: {}", path, r ? r->status : 0);
      return r->body;
    };
    auto note = get("/log/checkpoint");
    ASSERT_TRUE(note) << v << ": " << note.error().message();
    auto cp = tl::OpenCheckpoint(*note, logKey().Verifier());
    ASSERT_TRUE(cp) << v << ": " << cp.error().message();
    EXPECT_EQ(cp->size, cat_.Count("SELECT count(*) FROM log_leaves")) << v;
    tl::TileReader reader(*cp, [&](const std::string& p) { return get("/log/" + p); });
    Status st = reader.Authenticate();
    if (st) st = reader.CheckPrefix(seen_.size, seen_.root);
    EXPECT_TRUE(st) << v << ": the checkpoint of " << cp->size << " entries after the kill: " << st.error().message();
    seen_ = *cp;
  }
};

TEST_F(KillLoop, PublicationsAndPromotionsSurviveKillNineAtAnyMoment) {
  uint64_t seed = envNumber("DOVRANE_FAULT_SEED", std::random_device{}());
  int rounds = static_cast<int>(envNumber("DOVRANE_FAULT_ROUNDS", 200));
  std::cout << "kill loop: seed " << seed << " (DOVRANE_FAULT_SEED=" << seed << " repeats it), " << rounds
            << " rounds" << std::endl;
  rng_.seed(seed);
  auto started = Clock::now();
  ASSERT_TRUE(cat_.Start());
  seen_ = {"", 0, signing::tlog::RootFrom({})};

  // A first round nobody kills, to learn how long each operation takes.
  publish("1.0.0");
  promote("1.0.0");
  {
    auto t0 = Clock::now();
    std::vector<std::string> paths;
    for (auto& f : files("1.0.1")) {
      paths.push_back(cat_.CLI().Dir() / f.name);
      WriteFile(paths.back(), f.content);
    }
    ProcResult p = cat_.CIPublish("1.0.1", paths);
    ASSERT_EQ(p.status, 0) << p.err;
    durations_.Add(Phase::kPublication, Via::kCLI, Clock::now() - t0);
    t0 = Clock::now();
    ProcResult q = cat_.CIPromote("1.0.1");
    ASSERT_EQ(q.status, 0) << q.err;
    durations_.Add(Phase::kPromotion, Via::kCLI, Clock::now() - t0);
  }

  std::map<Phase, int> kills;
  for (int i = 0; i < rounds && !HasFatalFailure(); ++i) {
    std::string v = "1.1." + std::to_string(i);
    Phase phase = rng_() % 2 ? Phase::kPromotion : Phase::kPublication;
    Via via = rng_() % 4 == 0 ? Via::kCLI : Via::kHTTP;
    SCOPED_TRACE("round " + std::to_string(i) + ", seed " + std::to_string(seed));
    ++kills[phase];
    if (phase == Phase::kPublication) publicationRound(v, via);
    else promotionRound(v, via);
    if (HasFailure()) break;
  }

  auto wall = duration_cast<std::chrono::seconds>(Clock::now() - started);
  std::cout << "kill loop: " << kills[Phase::kPublication] + kills[Phase::kPromotion] << " rounds, "
            << kills[Phase::kPublication] << " kills during publications, " << kills[Phase::kPromotion]
            << " during promotions, " << wall.count() << " s\n";
  tally_.Print(std::cout);
  std::string log = cat_.Srv().Log();
  size_t replaced = 0;
  for (size_t at = 0; (at = log.find("replaced a left-over signature object", at)) != std::string::npos; ++at)
    ++replaced;
  std::cout << "  left-over signature objects replaced by a retry: " << replaced << "\n"
            << "  spool directories left by killed servers: " << cat_.SpoolLeft().size() << "\n"
            << "  partly written .put- files left in the store by killed servers: " << putFilesLeft() << std::endl;
}

}  // namespace
}  // namespace dovrane::testing::faults
