// The serve command: runs the HTTP server until SIGINT or SIGTERM (which the
// transport waits for once it listens), then drains requests in flight for
// up to 30 seconds and exits with status 0.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

#include "ciauth/verifier.h"
#include "cli/command.h"
#include "cli/env.h"
#include "db/db.h"
#include "server/http/engine.h"
#include "server/metrics.h"
#include "server/metrics_instruments.h"
#include "server/metrics_listener.h"
#include "server/answer_cache.h"
#include "server/server.h"
#include "util/json_read.h"

namespace dovrane::cli {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(30);

// Thousands of keep-alive connections need more descriptors than the usual
// soft limit of 1024; the hard limit is ours to take.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// glibc's allocator keeps what a thread freed in that thread's arena (up to
// eight per core) and raises its mmap threshold to the largest block freed,
// so the memory of a burst of large answers (a listing of thousands of
// files is megabytes of text and as much again of the records it is built
// from) stays with the process for good. Fewer arenas, and blocks of 1 MiB
// and more always mapped on their own, give it back when the answers go.
// MALLOC_ARENA_MAX and the other MALLOC_ variables of the environment,
// when set, are the operator's and stay as they are.
void capArenas() {
  constexpr int kArenas = 4;
  constexpr int kMapFrom = 1 << 20;
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kArenas);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMapFrom);
  if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, kMapFrom);
}

// Holds SIGINT and SIGTERM back until the transport listens for them, so
// that one arriving while the environment opens still ends the run cleanly
// instead of killing the process.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~HeldSignals() { Release(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  void Release() {
    if (released_) return;
    released_ = true;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool released_ = false;
};

// What the process as a whole reports beside the server's own counts: the
// transport's queues and connections and the database's lock waits, read
// at every scrape.
void addProcessMetrics(server::metrics::Registry& reg, const server::http::Engine& engine) {
  using server::metrics::Sample;
  using server::metrics::Type;
  reg.AddFunc(Type::kGauge, "dovrane_build_info", "The running version.", {"version"},
              [] { return std::vector<Sample>{{{std::string(ProcessVersion())}, 1}}; });
  reg.AddFunc(Type::kGauge, "dovrane_worker_queue_depth",
              "Requests waiting for a worker thread, by pool (uploads: streamed request bodies).",
              {"pool"}, [&engine] {
                return std::vector<Sample>{{{"requests"}, static_cast<double>(engine.QueuedJobs())},
                                           {{"uploads"}, static_cast<double>(engine.QueuedUploads())}};
              });
  reg.AddFunc(Type::kGauge, "dovrane_http_open_connections", "Client connections open now.", {},
              [&engine] { return std::vector<Sample>{{{}, static_cast<double>(engine.Connections())}}; });
  reg.AddFunc(Type::kCounter, "dovrane_sqlite_busy_wait_seconds_total",
              "Time spent waiting for SQLite locks held by another connection or process.", {}, [] {
                auto b = db::Busy();
                return std::vector<Sample>{{{}, std::chrono::duration<double>(b.slept).count()}};
              });
  reg.AddFunc(Type::kCounter, "dovrane_json_depth_refusals_total",
              "JSON texts refused for nesting deeper than server.max_json_depth (request bodies, "
              "manifests, issuer documents).",
              {}, [] { return std::vector<Sample>{{{}, static_cast<double>(JsonDepthRefusals())}}; });
  reg.AddFunc(Type::kCounter, "dovrane_sqlite_busy_sleeps_total",
              "Sleeps SQLite took while waiting for a lock (a wait is several sleeps of growing length).",
              {}, [] { return std::vector<Sample>{{{}, static_cast<double>(db::Busy().sleeps)}}; });
}

// The read path's memory: the catalogue picture and the answer cache.
void addReadPathMetrics(server::metrics::Registry& reg, const server::Server& srv,
                        service::Service& svc) {
  using server::metrics::Sample;
  using server::metrics::Type;
  auto one = [](double v) { return std::vector<Sample>{{{}, v}}; };
  const server::AnswerCache& cache = srv.Answers();
  reg.AddFunc(Type::kGauge, "dovrane_catalogue_age_seconds",
              "Time since the catalogue in memory was last known to match the database.", {},
              [&svc, one] { return one(std::chrono::duration<double>(svc.Catalogue().Age()).count()); });
  reg.AddFunc(Type::kCounter, "dovrane_catalogue_builds_total",
              "Pictures of the catalogue built (after a commit of this process or another).", {},
              [&svc, one] { return one(static_cast<double>(svc.Catalogue().Builds())); });
  reg.AddFunc(Type::kGauge, "dovrane_answer_cache_bytes",
              "Bytes of rendered pages and documents kept (server.answer_cache_bytes).", {},
              [&cache, one] { return one(static_cast<double>(cache.Bytes())); });
  reg.AddFunc(Type::kGauge, "dovrane_answer_cache_entries", "Rendered pages and documents kept.", {},
              [&cache, one] { return one(static_cast<double>(cache.Entries())); });
  reg.AddFunc(Type::kCounter, "dovrane_answer_cache_hits_total",
              "Lookups of a page or document that found it kept.", {},
              [&cache, one] { return one(static_cast<double>(cache.Hits())); });
  reg.AddFunc(Type::kCounter, "dovrane_answer_cache_misses_total",
              "Lookups of a page or document that did not find it kept (it was then rendered).", {},
              [&cache, one] { return one(static_cast<double>(cache.Misses())); });
}

Status serve(Command& c) {
  capArenas();  // before any thread of ours
  HeldSignals held;
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), true));
  SetJsonDepthLimit(static_cast<int>(env.cfg.server.max_json_depth));
  sweepLeftovers(env);
  // The server reports an unusable keys document when it starts, not at the
  // first page that names a signer.
  env.svc->Keys().Preload();
  // Reads are answered from the catalogue in memory, which follows every
  // commit of this process and, within moments, of the admin commands.
  if (Status st = env.svc->KeepCatalogue(); !st) return Fail(st.error().Wrap("read the catalogue"));
  std::shared_ptr<ciauth::Verifier> verifier;
  if (!env.cfg.ci.issuers.empty())
    verifier = std::make_shared<ciauth::Verifier>(env.cfg.ci.issuers, env.cfg.ci.audience);
  const config::Config& cfg = env.cfg;
  // Metrics are off unless an address is configured: no port, no counting.
  std::shared_ptr<server::metrics::Registry> registry;
  std::shared_ptr<server::Instruments> instruments;
  if (!cfg.server.metrics_addr.empty()) {
    registry = std::make_shared<server::metrics::Registry>();
    instruments = std::make_shared<server::Instruments>(*registry);
  }
  DOVRANE_ASSIGN(std::unique_ptr<server::Server> srv,
                 server::New(server::Deps{cfg, env.log, env.svc, verifier, instruments}));

  server::http::Options opts;
  opts.host = cfg.server.host;
  opts.port = static_cast<int>(cfg.server.port);
  opts.log = env.log;
  opts.stopOnSignals = true;
  opts.signalGrace = kShutdownGrace;
  opts.minBodyRate = cfg.server.upload_min_rate;
  opts.bodyRateWindow = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.server.upload_rate_window);
  opts.maxConnectionsPerThread = static_cast<int>(cfg.server.max_connections_per_thread);
  opts.maxHeaderBytesTotal = static_cast<size_t>(cfg.server.max_header_bytes_total);
  server::http::Engine engine(opts, server::TransportApp(*srv));
  raiseFileLimit();
  DOVRANE_TRY(engine.Listen());
  // Declared after the engine, whose queues it reads: it stops first.
  std::unique_ptr<server::MetricsListener> metricsListener;
  if (registry) {
    DOVRANE_ASSIGN(config::ListenAddr addr, config::ParseListenAddr(cfg.server.metrics_addr));
    addProcessMetrics(*registry, engine);
    addReadPathMetrics(*registry, *srv, *env.svc);
    metricsListener = std::make_unique<server::MetricsListener>(
        addr.host, addr.port, registry, env.log, opts.maxConnectionsPerThread, opts.maxHeaderBytesTotal);
    server::AddTransportMetrics(*registry, engine, metricsListener.get());
    DOVRANE_TRY(metricsListener->Start());
  }
  held.Release();
  env.log->Info("listening", {{"addr", fmt::format("{}:{}", cfg.server.host, cfg.server.port)},
                              {"version", ProcessVersion()},
                              {"public_url", cfg.server.public_url}});
  if (metricsListener) env.log->Info("metrics listening", {{"addr", cfg.server.metrics_addr}});
  engine.Run();
  if (metricsListener) metricsListener->Stop();
  // The requests are over: the token uses they recorded reach the database
  // before the process ends.
  env.svc->Tokens().FlushSeen();
  return Ok();
}

void addServeCommand(Command& root) {
  Command& cmd = root.Add("serve", "Run the server");
  cmd.group = "server";
  cmd.args = ArgRule::None();
  cmd.run = [](Command& c, const std::vector<std::string>&) -> Status { return serve(c); };
}

const RegisterCommands registeredServeCommand(addServeCommand);

}  // namespace
}  // namespace dovrane::cli
