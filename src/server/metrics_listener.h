// The metrics listener: a transport of its own, on its own address, that
// answers GET /metrics with the registry's text and nothing else, so the
// metrics never share a port (or a firewall rule) with the service. One
// network thread, the handler inline (reading the metrics takes no lock
// that a request holds). A request body is never read: every request is
// answered as soon as its header is in.
//
// Thread-safe: Start, then Stop, from the owner's thread; Port after Start.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "server/metrics.h"
#include "util/error.h"
#include "util/log.h"

namespace dovrane::server::http {
class Engine;
}

namespace dovrane::server {

class Request;
class Response;

class MetricsListener {
 public:
  // maxConnections and maxHeaderBytesTotal bound its clients as the main
  // listener's are bounded (http::Options).
  MetricsListener(std::string host, int port, std::shared_ptr<metrics::Registry> registry,
                  std::shared_ptr<Logger> log, int maxConnections = 1024,
                  size_t maxHeaderBytesTotal = 32 << 20);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds (errors read like "listen tcp 0.0.0.0:9090: bind: address already
  // in use") and serves on a thread of its own.
  Status Start();
  int Port() const;
  // Its transport (for its counts).
  const http::Engine& Engine() const { return *engine_; }
  // Closes the listener and waits for its thread; a second call does nothing.
  void Stop();

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::unique_ptr<http::Engine> engine_;
  std::thread thread_;
};

// The metrics listener's answer to one request (exposed for tests): GET and
// HEAD /metrics, 405 for other methods there, 404 elsewhere.
void ServeMetrics(const metrics::Registry& registry, Request& req, Response& res);

// Registers what the transports count of their clients: connections refused
// past the per-thread cap and headers refused when the shared header budget
// was spent (by listener, "api" and, when there is one, "metrics"), and the
// header bytes held from that budget now.
void AddTransportMetrics(metrics::Registry& reg, const http::Engine& api, const MetricsListener* metrics);

}  // namespace dovrane::server
