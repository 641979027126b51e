// What the transparency log adds to a publication, in process and without
// the network: the same admin publication (one small file, unsigned, as
// `import` publishes; its SHA256SUMS digest is logged all the same) through
// a service without a log key and through one with a key, each on a fresh
// SQLite catalogue on disk. The log's work is one leaf and the hashes it
// completes, inserted in the publishing transaction; the checkpoint is
// signed only when read, so it is timed apart (first look after a
// publication, then cached). Prints the ratio; never fails.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/db.h"
#include "ratio_reporter.h"
#include "service/service.h"
#include "signing/note.h"
#include "storage/storage.h"

using namespace dovrane;

namespace {

struct Catalogue {
  std::filesystem::path dir;
  std::shared_ptr<service::Service> svc;
  int published = 0;

  explicit Catalogue(bool logged) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-logbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    config::Config cfg;
    if (logged) cfg.signing.log_key = signing::GenerateNoteKey("bench.example")->Text();
    svc = *service::Service::New(*db::Open((dir / "catalogue.db").string()),
                                 storage::NewLocal((dir / "objects").string()), DiscardLogger(), cfg);
    (void)svc->Apps().Save(admin(), "demo", service::AppChanges{.Kind = "binary", .Access = "public"});
  }
  ~Catalogue() { std::filesystem::remove_all(dir); }
  static service::Actor admin() { return service::Actor{.CLI = "bench"}; }

  void publishOne() {
    ++published;
    std::string path = (dir / ("f" + std::to_string(published))).string();
    std::ofstream(path) << "file of version " << published << "\n";
    service::PublishInput in{.Version = "1." + std::to_string(published) + ".0",
                             .Files = {{"demo.bin", "linux-amd64", "bin", path, ""}}};
    auto v = svc->Versions().Publish(admin(), "demo", std::move(in));
    if (!v) std::abort();
  }
};

void publications(benchmark::State& state, bool logged) {
  Catalogue c(logged);
  for (int i = 0; i < 50; ++i) c.publishOne();  // warm, and a tree with some height
  for (auto _ : state) c.publishOne();
}

void BM_PublishWithoutLog(benchmark::State& state) { publications(state, false); }
void BM_PublishWithLog(benchmark::State& state) { publications(state, true); }
BENCHMARK(BM_PublishWithoutLog)->MinTime(3);
BENCHMARK(BM_PublishWithLog)->MinTime(3);
BENCHMARK(BM_PublishWithoutLog)->MinTime(3);
BENCHMARK(BM_PublishWithLog)->MinTime(3);

void BM_CheckpointAfterPublication(benchmark::State& state) {
  Catalogue c(true);
  for (int i = 0; i < 1000; ++i) c.publishOne();
  for (auto _ : state) {
    state.PauseTiming();
    c.publishOne();
    state.ResumeTiming();
    benchmark::DoNotOptimize(c.svc->Transparency().Checkpoint());
  }
}
BENCHMARK(BM_CheckpointAfterPublication);

void BM_CheckpointCached(benchmark::State& state) {
  Catalogue c(true);
  for (int i = 0; i < 1000; ++i) c.publishOne();
  (void)c.svc->Transparency().Checkpoint();
  for (auto _ : state) benchmark::DoNotOptimize(c.svc->Transparency().Checkpoint());
}
BENCHMARK(BM_CheckpointCached);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    double off = rep.At("BM_PublishWithoutLog/min_time:3.000"), on = rep.At("BM_PublishWithLog/min_time:3.000");
    if (off > 0 && on > 0)
      std::printf("publication with the log / without: %.3f (goal < 1.05)\n", on / off);
    std::printf("checkpoint after a publication (a signature over the tree of ~1000+): %.1f us, cached %.1f us\n",
                rep.At("BM_CheckpointAfterPublication") / 1000, rep.At("BM_CheckpointCached") / 1000);
  });
}
