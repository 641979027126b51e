// Whether a token app's existence shows in timing: each operation that an
// outsider can reach by slug, asked for a token app the caller may not see
// and for an app that does not exist, by an anonymous reader, a token of
// another app and a CI job of a project that publishes nothing. Both answer
// "not found"; the ratio of the two times should be 1. Prints ratios; never
// fails.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "ratio_reporter.h"
#include "service/service.h"
#include "signing/documents.h"
#include "storage/storage.h"

using namespace dovrane;

namespace {

struct World {
  std::filesystem::path dir;
  std::shared_ptr<service::Service> svc;
  service::Actor anonymous, token, ci;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-hidden-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto db = *db::Open((dir / "bench.db").string());
    config::Config cfg;
    cfg.ci.issuers = {"https://gitlab.example"};
    svc = *service::Service::New(db, storage::NewLocal((dir / "objects").string()),
                                 DiscardLogger(), cfg);
    service::Actor admin{.CLI = "bench"};
    for (const char* slug : {"hidden", "other"})
      (void)svc->Apps().Save(admin, slug, {.Name = slug, .Kind = "binary", .Access = "token"});
    (void)svc->Publishers().Add(admin, {"hidden", "gitlab", "https://gitlab.example",
                                        "group/hidden", "7"});
    token.Token = models::Token{.ID = "t", .Label = "t", .Role = models::TokenRole::kPublish,
                                .Apps = "other"};
    ci.CI = ciauth::Claims{.Issuer = "https://gitlab.example", .ProjectID = "9",
                           .ProjectPath = "group/stranger", .Ref = "v1.0.0", .RefType = "tag",
                           .RefProtected = "true", .PipelineID = "1", .JobID = "1",
                           .Environment = "stable", .EnvironmentProtected = "true"};
  }
  ~World() { std::filesystem::remove_all(dir); }
  const service::Actor& actor(int64_t i) { return i == 0 ? anonymous : i == 1 ? token : ci; }
};

World& world() {
  static World w;
  return w;
}

const char* slugOf(benchmark::State& state) { return state.range(1) ? "hidden" : "missing"; }

void BM_Readable(benchmark::State& state) {
  World& w = world();
  const service::Actor& a = w.actor(state.range(0));
  std::string slug = slugOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(w.svc->Apps().Readable(a, slug));
}

void BM_AuthorizePublish(benchmark::State& state) {
  World& w = world();
  const service::Actor& a = w.actor(state.range(0));
  std::string slug = slugOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(w.svc->Versions().AuthorizePublish(a, slug));
}

void BM_Draft(benchmark::State& state) {
  World& w = world();
  const service::Actor& a = w.actor(state.range(0));
  std::string slug = slugOf(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->Channels().Draft(a, slug, "stable", "1.0.0"));
}

void BM_Promote(benchmark::State& state) {
  World& w = world();
  const service::Actor& a = w.actor(state.range(0));
  std::string slug = slugOf(state);
  std::string manifest = signing::Manifest{.App = slug, .Channel = "stable", .Serial = 1,
                                          .Issued = SystemNow(), .Version = "1.0.0"}
                             .Canonical();
  for (auto _ : state)
    benchmark::DoNotOptimize(w.svc->Channels().Promote(a, slug, "stable", manifest, "sig"));
}

// Arguments: actor (0 anonymous, 1 token of another app, 2 CI job), then
// app (0 missing, 1 the hidden token app).
void actors(benchmark::internal::Benchmark* b) {
  for (int64_t actor : {0, 1, 2})
    for (int64_t hidden : {0, 1}) b->Args({actor, hidden});
}

BENCHMARK(BM_Readable)->Apply(actors);
BENCHMARK(BM_AuthorizePublish)->Apply(actors);
BENCHMARK(BM_Draft)->Apply(actors);
BENCHMARK(BM_Promote)->Apply(actors);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    std::printf("\nhidden token app / missing app (1.00: no difference)\n");
    for (const char* op : {"BM_Readable", "BM_AuthorizePublish", "BM_Draft", "BM_Promote"})
      for (int actor : {0, 1, 2}) {
        std::string base = std::string(op) + "/" + std::to_string(actor);
        double missing = rep.At(base + "/0"), hidden = rep.At(base + "/1");
        if (missing > 0 && hidden > 0)
          std::printf("%-22s %-9s %.2f (%+.2f us)\n", op,
                      actor == 0 ? "anonymous" : actor == 1 ? "token" : "ci", hidden / missing,
                      (hidden - missing) / 1000);
      }
  });
}
