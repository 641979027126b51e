// Cost of checking an access token on one core: Authenticate against a real
// SQLite database holding 1000 tokens, beside the bare row lookup it is built
// on, so the ratio shows what hashing and comparing add. Also the refusal of
// a wrong secret (it should cost the same as an accepted token) and a
// throttled Seen (no write). Prints ratios; never fails.
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "service/service.h"
#include "storage/storage.h"

using namespace dovrane;

namespace {

// Temporary catalogue with one app and 1000 tokens, built on the first call to world() and shared
// by every benchmark in this file.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<service::Service> svc;
  // Full token texts as Create returned them, in creation order; each benchmark cycles through
  // them.
  std::vector<std::string> texts;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-auth-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable tmpl buffer is
    // passed, and returns the path of the new folder.
    dir = mkdtemp(tmpl.data());
    db = *db::Open((dir / "bench.db").string());
    svc = *service::Service::New(db, storage::NewLocal((dir / "objects").string()),
                                 DiscardLogger(), config::Config{});
    service::Actor admin{.CLI = "bench"};
    (void)svc->Apps().Save(admin, "a", {.Kind = "binary", .Access = "token"});
    // Each token is created for app "a" with "read" and a distinct name, t0 to t999.
    for (int i = 0; i < 1000; ++i)
      texts.push_back(svc->Tokens().Create(admin, "t" + std::to_string(i), "read", {"a"}, {})->text);
  }
  // Runs at program exit, when the function-local static in world() is destroyed, and removes the
  // database and objects.
  ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

void BM_Authenticate(benchmark::State& state) {
  World& w = world();
  size_t i = 0;
  for (auto _ : state) {
    // i++ modulo 1000 walks through all tokens in turn, so consecutive iterations read different
    // rows rather than one hot entry.
    auto t = w.svc->Tokens().Authenticate(w.texts[i++ % w.texts.size()]);
    if (!t) state.SkipWithError("refused");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Authenticate);

void BM_AuthenticateWrongSecret(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> wrong;
  for (auto t : w.texts) {
    // Only the last character changes ('a' becomes 'b', anything else becomes 'a'), so the text
    // keeps its length and all its leading characters and is refused only on its secret.
    t.back() = t.back() == 'a' ? 'b' : 'a';
    wrong.push_back(t);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto t = w.svc->Tokens().Authenticate(wrong[i++ % wrong.size()]);
    if (t) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateWrongSecret);

// Baseline: a single SELECT by id with no hashing or comparing, the id cut from characters 4 to 11
// of each token text.
void BM_TokenRowLookup(benchmark::State& state) {
  World& w = world();
  size_t i = 0;
  for (auto _ : state) {
    std::string hash;
    (void)w.db->QueryRow("SELECT hash FROM tokens WHERE id = ?",
                         {w.texts[i++ % w.texts.size()].substr(4, 8)},
                         [&](const db::Row& r) -> Status {
                           hash = r.Text(0);
                           return Ok();
                         });
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRowLookup);

void BM_AuthenticateAndThrottledSeen(benchmark::State& state) {
  World& w = world();
  // Calls Seen once for every token before timing, so each Seen in the loop falls inside its
  // throttle; the dereference relies on Authenticate accepting every token.
  for (const auto& text : w.texts) w.svc->Tokens().Seen(*w.svc->Tokens().Authenticate(text), "a", "1.0.0");
  size_t i = 0;
  for (auto _ : state) {
    auto t = w.svc->Tokens().Authenticate(w.texts[i++ % w.texts.size()]);
    w.svc->Tokens().Seen(*t, "a", "1.0.0");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateAndThrottledSeen);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    auto at = [&](const std::string& n) { return rep.At(n); };
    // Per-iteration times, treated as nanoseconds by the printf lines: auth = 2500 prints 2.50 us
    // and 1e9 / 2500 = 400000 per second.
    double auth = at("BM_Authenticate"), row = at("BM_TokenRowLookup");
    if (auth > 0 && row > 0) {
      std::printf("\nAuthenticate: %.2f us per token, %.0f per second on one core\n", auth / 1000,
                  1e9 / auth);
      std::printf("Authenticate / bare row lookup: %.2f\n", auth / row);
      // The extra ratios print only when their own benchmark has a positive time, and only after
      // both base times passed that test.
      if (double wrong = at("BM_AuthenticateWrongSecret"); wrong > 0)
        std::printf("wrong secret / accepted token: %.2f\n", wrong / auth);
      if (double seen = at("BM_AuthenticateAndThrottledSeen"); seen > 0)
        std::printf("with throttled Seen / Authenticate alone: %.2f\n", seen / auth);
    }
  });
}
