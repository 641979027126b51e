// The serve command: runs the HTTP server until SIGINT or SIGTERM, then
// drains requests in flight for up to 30 seconds and exits with status 0.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ciauth/verifier.h"
#include "cli/command.h"
#include "cli/env.h"
#include "server/http/engine.h"
#include "server/server.h"

namespace dovrane::cli {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(30);

// SIGINT and SIGTERM, blocked in every thread of the process (so it must be
// built before any thread starts) and received by one waiting thread of its
// own, which runs the handler set by OnSignal. Later signals are swallowed:
// a second signal during the drain changes nothing.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] { wait(); });
  }
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Runs fn on the first signal, or now when one has already arrived.
  void OnSignal(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    handler_ = std::move(fn);
    if (fired_) {
      auto h = handler_;
      lock.unlock();
      h();
    }
  }

  // Stops waiting and restores the signal mask.
  void Release() {
    if (!waiter_.joinable()) return;
    released_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  void wait() {
    while (true) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (released_) return;
      std::function<void()> h;
      {
        std::lock_guard lock(mu_);
        if (fired_) continue;
        fired_ = true;
        h = handler_;
      }
      if (h) h();
    }
  }

  sigset_t set_, old_;
  std::thread waiter_;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  bool fired_ = false;
  std::function<void()> handler_;
};

// Thousands of keep-alive connections need more descriptors than the usual
// soft limit of 1024; the hard limit is ours to take.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Status serve(Command& c) {
  SignalContext signals;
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
  server::http::Engine engine(
      opts, server::http::App{[&srv](server::Request& q, server::Response& r) { srv->Handle(q, r); },
                              [&srv](const server::Request& q) { return srv->Inline(q); }});
  raiseFileLimit();
  DOVRANE_TRY(engine.Listen());
  env.log->Info("listening", {{"addr", fmt::format("{}:{}", cfg.server.host, cfg.server.port)},
                              {"version", ProcessVersion()},
                              {"public_url", cfg.server.public_url}});
  signals.OnSignal([&engine] { engine.Shutdown(kShutdownGrace); });
  engine.Run();
  signals.Release();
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
