#include "server/metrics_listener.h"

#include "server/http/engine.h"
#include "protocol/request.h"

namespace dovrane::server {

void ServeMetrics(const metrics::Registry& registry, Request& req, Response& res) {
  if (req.path != "/metrics") {
    res.Text(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  if (req.method != "GET") {
    res.Header().Set("Allow", "GET");
    res.Text(405, "text/plain; charset=utf-8", "method not allowed\n");
    return;
  }
  res.Header().Set("Cache-Control", "no-store");
  res.Text(200, metrics::kContentType, registry.Expose());
}

MetricsListener::MetricsListener(std::string host, int port, std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<Logger> log)
    : registry_(std::move(registry)) {
  http::Options opts;
  opts.host = std::move(host);
  opts.port = port;
  opts.threads = 1;
  opts.workers = 1;  // unused: every request runs inline
  opts.log = std::move(log);
  engine_ = std::make_unique<http::Engine>(
      opts, http::App{[reg = registry_](Request& q, Response& r) { ServeMetrics(*reg, q, r); },
                      [](const Request&) { return true; }, nullptr});
}

MetricsListener::~MetricsListener() { Stop(); }

Status MetricsListener::Start() {
  DOVRANE_TRY(engine_->Listen());
  thread_ = std::thread([e = engine_.get()] { e->Run(); });
  return Ok();
}

int MetricsListener::Port() const { return engine_->Port(); }

void MetricsListener::Stop() {
  if (!thread_.joinable()) return;
  engine_->Shutdown(std::chrono::milliseconds(0));
  thread_.join();
}

}  // namespace dovrane::server
