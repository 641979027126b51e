// The serve command: runs the HTTP server until SIGINT or SIGTERM (which the
// transport waits for once it listens), then drains requests in flight for
// up to 30 seconds and exits with status 0.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "ciauth/verifier.h"
#include "cli/command.h"
#include "cli/env.h"
#include "db/db.h"
#include "server/http/engine.h"
#include "server/metrics.h"
#include "server/metrics_instruments.h"
#include "server/metrics_listener.h"
#include "server/server.h"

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
  reg.AddFunc(Type::kCounter, "dovrane_sqlite_busy_sleeps_total",
              "Sleeps SQLite took while waiting for a lock (a wait is several sleeps of growing length).",
              {}, [] { return std::vector<Sample>{{{}, static_cast<double>(db::Busy().sleeps)}}; });
}

Status serve(Command& c) {
  HeldSignals held;
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), true));
  sweepLeftovers(env);
  // The server reports an unusable keys document when it starts, not at the
  // first page that names a signer.
  env.svc->Keys().Preload();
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
  auto srv = server::New(server::Deps{cfg, env.log, env.svc, verifier, instruments});

  server::http::Options opts;
  opts.host = cfg.server.host;
  opts.port = static_cast<int>(cfg.server.port);
  opts.log = env.log;
  opts.stopOnSignals = true;
  opts.signalGrace = kShutdownGrace;
  server::http::Engine engine(
      opts, server::http::App{[&srv](server::Request& q, server::Response& r) { srv->Handle(q, r); },
                              [&srv](const server::Request& q) { return srv->Inline(q); },
                              [&srv](const server::Request& q) { return srv->BodyLimit(q); }});
  raiseFileLimit();
  DOVRANE_TRY(engine.Listen());
  // Declared after the engine, whose queues it reads: it stops first.
  std::unique_ptr<server::MetricsListener> metricsListener;
  if (registry) {
    DOVRANE_ASSIGN(config::ListenAddr addr, config::ParseListenAddr(cfg.server.metrics_addr));
    addProcessMetrics(*registry, engine);
    metricsListener = std::make_unique<server::MetricsListener>(addr.host, addr.port, registry, env.log);
    DOVRANE_TRY(metricsListener->Start());
  }
  held.Release();
  env.log->Info("listening", {{"addr", fmt::format("{}:{}", cfg.server.host, cfg.server.port)},
                              {"version", ProcessVersion()},
                              {"public_url", cfg.server.public_url}});
  if (metricsListener) env.log->Info("metrics listening", {{"addr", cfg.server.metrics_addr}});
  engine.Run();
  if (metricsListener) metricsListener->Stop();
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
