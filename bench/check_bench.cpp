// Cost of an update check on one core: Check against a real SQLite database
// whose app has 200 versions of 4 files and a stable channel on the newest,
// beside the bare channel-row lookup it cannot do without, so the ratio
// shows what reading the version and its files and picking one add. Also a
// check that finds nothing newer (the common answer). Prints ratios; never
// fails.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "ratio_reporter.h"
#include "service/service.h"
#include "storage/storage.h"

using namespace dovrane;

namespace {

// Number of versions inserted; it also fixes the newest version, 1.<kVersions>.0, which
// BM_CheckNothingNewer sends as the current one.
constexpr int kVersions = 200;

struct World {
  std::filesystem::path dir;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<service::Service> svc;
  // App row read back after Save and handed to every Check call.
  models::App app;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-check-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = *db::Open((dir / "bench.db").string());
    svc = *service::Service::New(db, storage::NewLocal((dir / "objects").string()),
                                 DiscardLogger(), config::Config{});
    service::Actor admin{.CLI = "bench"};
    (void)svc->Apps().Save(admin, "a",
                       service::AppChanges{.Name = "a", .Kind = "binary", .Access = "public"});
    app = *svc->Apps().Get(admin, "a");
    // Rows written directly: publishing signs and stores files, which is
    // not what is measured here.
    Time now = SystemNow();
    (void)db->Tx([&](db::Conn& tx) -> Status {
      for (int i = 1; i <= kVersions; ++i) {
        // Version i is 1.i.0 with minor and version_code both set to i, so for i = 37 the row is
        // 1.37.0 with minor 37 and code 37, and ordering by code matches ordering by version.
        std::string v = "1." + std::to_string(i) + ".0";
        DOVRANE_TRY(tx.Exec(
            "INSERT INTO versions (app, version, major, minor, patch, version_code, notes, "
            "commit_sha, pipeline_id, tag, published_by, published_at, sums_sha256, signed_by) "
            "VALUES ('a', ?, 1, ?, 0, ?, '', 'c', 'p', ?, 'bench', ?, '', '')",
            {v, int64_t{i}, int64_t{i}, "v" + v, now}));
        // Row id of the version just inserted, used as version_id for its four files and, on the
        // last pass, for the channel.
        int64_t id = tx.LastInsertId();
        const char* platforms[] = {"linux-amd64", "linux-arm64", "windows-amd64", "android"};
        // Four files per version, one for each platform, each 1000 bytes with the same
        // 64-character digest text and object key 'k'; Check asks for linux-amd64, so exactly one
        // of the four matches.
        for (const char* p : platforms)
          DOVRANE_TRY(tx.Exec(
              "INSERT INTO files (version_id, name, platform, format, size, sha256, object_key, "
              "created_at) VALUES (?, ?, ?, 'bin', 1000, ?, 'k', ?)",
              {id, std::string("app-") + p, std::string(p), std::string(64, 'a'), now}));
        // Only the last version, 1.200.0, gets the stable channel, with serial 1.
        if (i == kVersions)
          DOVRANE_TRY(tx.Exec(
              "INSERT INTO channels (app, name, version_id, serial, manifest_key, updated_at) "
              "VALUES ('a', 'stable', ?, 1, 'a/channels/stable/1.json', ?)",
              {id, now}));
      }
      return Ok();
    });
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

void BM_CheckOffered(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // The current version 1.1.0 is older than the channel's 1.200.0, so an answer is expected; an
    // error or an empty result stops the run as skipped.
    auto r = w.svc->Channels().Check(w.app, "stable", "1.1.0", 0, "linux-amd64", "");
    if (!r || !*r) state.SkipWithError("nothing offered");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckOffered);

void BM_CheckNothingNewer(benchmark::State& state) {
  World& w = world();
  std::string newest = "1." + std::to_string(kVersions) + ".0";
  for (auto _ : state) {
    auto r = w.svc->Channels().Check(w.app, "stable", newest, 0, "linux-amd64", "");
    // The reverse test: an answer that offers anything counts as failure here.
    if (!r || *r) state.SkipWithError("offered");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckNothingNewer);

// Baseline: the one channel-row lookup by app and name, reading only version_id.
void BM_ChannelRowLookup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    int64_t id = 0;
    (void)w.db->QueryRow("SELECT version_id FROM channels WHERE app = ? AND name = ?",
                         {std::string("a"), std::string("stable")},
                         [&](const db::Row& r) -> Status {
                           id = r.Int(0);
                           return Ok();
                         });
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelRowLookup);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    // Per-iteration times in nanoseconds: check = 8000 prints 8.00 us and 125000 per second.
    double check = rep.At("BM_CheckOffered"), row = rep.At("BM_ChannelRowLookup");
    if (check > 0 && row > 0) {
      std::printf("\nCheck: %.2f us per check, %.0f per second on one core\n", check / 1000,
                  1e9 / check);
      std::printf("Check / bare channel-row lookup: %.2f\n", check / row);
      // A ratio below 1 means answering that nothing is newer costs less than making an offer.
      if (double none = rep.At("BM_CheckNothingNewer"); none > 0)
        std::printf("nothing newer / offered: %.2f\n", none / check);
    }
  });
}
