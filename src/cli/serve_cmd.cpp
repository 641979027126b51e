// The serve command: runs the HTTP server until SIGINT or SIGTERM (which the
// transport waits for once it listens), then drains requests in flight for
// up to 30 seconds and exits with status 0.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "ciauth/verifier.h"
#include "cli/command.h"
#include "cli/env.h"
#include "server/http/engine.h"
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

Status serve(Command& c) {
  HeldSignals held;
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), true));
  // The server reports an unusable keys document when it starts, not at the
  // first page that names a signer.
  env.svc->PreloadKeys();
  std::shared_ptr<ciauth::Verifier> verifier;
  if (!env.cfg.ci.issuers.empty())
    verifier = std::make_shared<ciauth::Verifier>(env.cfg.ci.issuers, env.cfg.ci.audience);
  const config::Config& cfg = env.cfg;
  auto srv = server::New(server::Deps{cfg, env.log, env.svc, verifier});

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
  held.Release();
  env.log->Info("listening", {{"addr", fmt::format("{}:{}", cfg.server.host, cfg.server.port)},
                              {"version", ProcessVersion()},
                              {"public_url", cfg.server.public_url}});
  engine.Run();
  return Ok();
}

void addServeCommand(Command& root) {
  Command& cmd = root.Add("serve", "Run the server");
  cmd.group = "server";
  cmd.args = ArgRule::None();
  cmd.run = [](Command& c, const std::vector<std::string>&) -> Status { return serve(c); };
}

const RegisterCommands reg(addServeCommand);

}  // namespace
}  // namespace dovrane::cli
