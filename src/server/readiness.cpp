/*
 * Runs the ping on a detached thread and shares its future, so concurrent Check calls wait on the
 * same probe. A new probe starts only once the last one has finished. The mutex guards inFlight_
 * and ready_ but is released while waiting.
 */
#include "server/readiness.h"

#include <thread>

#include "server/metrics_instruments.h"

namespace dovrane::server {

Readiness::Readiness(std::function<Status()> ping, Duration bound, Logger& log, Instruments* metrics)
    : ping_(std::move(ping)), bound_(bound), log_(log), metrics_(metrics) {}

Status Readiness::Check() {
  if (!ping_) return Ok();
  std::shared_future<Status> probe;
  {
    std::lock_guard lock(mu_);
    // A default future is not valid, so the first call always starts a probe.
    bool running = inFlight_.valid() && inFlight_.wait_for(Duration::zero()) != std::future_status::ready;
    if (!running) {
      std::promise<Status> answer;
      inFlight_ = answer.get_future().share();
      // The probe owns what it uses (the ping holds the service), so a
      // probe that outlives the server is harmless.
      std::thread([ping = ping_, answer = std::move(answer)]() mutable {
        try {
          answer.set_value(ping());
        } catch (...) {
          answer.set_value(Fail(Error("internal error")));
        }
      }).detach();
    }
    probe = inFlight_;
  }
  Status st = Ok();
  // A timeout does not stop the probe; later calls keep waiting on it until it answers.
  bool timedOut = probe.wait_for(bound_) != std::future_status::ready;
  if (timedOut) st = Failf("database unreachable: no answer within {}", FormatDuration(bound_));
  else if (Status got = probe.get(); !got) st = Failf("database unreachable: {}", got.error().message());
  if (!st && metrics_) metrics_->ReadinessFailed(timedOut ? kReadyTimeout : kReadyError);
  std::lock_guard lock(mu_);
  // Logs only when the answer flips; ready_ starts true, so a first success logs nothing.
  if (ready_ != static_cast<bool>(st)) {
    ready_ = static_cast<bool>(st);
    if (ready_) log_.Info("ready again: the database answers");
    else log_.Warn("not ready", {{"err", st.error().message()}});
  }
  return st;
}

}  // namespace dovrane::server
