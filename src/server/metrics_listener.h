// The metrics listener: a transport of its own, on its own address, that
// answers GET /metrics with the registry's text and nothing else, so the
// metrics never share a port (or a firewall rule) with the service. One
// network thread, the handler inline (reading the metrics takes no lock
// that a request holds).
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
  MetricsListener(std::string host, int port, std::shared_ptr<metrics::Registry> registry,
                  std::shared_ptr<Logger> log);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds (errors read like "listen tcp 0.0.0.0:9090: bind: address already
  // in use") and serves on a thread of its own.
  Status Start();
  int Port() const;
  // Closes the listener and waits for its thread; a second call does nothing.
  void Stop();

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::unique_ptr<http::Engine> engine_;
  std::thread thread_;
};

// The metrics listener's answer to one request (exposed for tests).
void ServeMetrics(const metrics::Registry& registry, Request& req, Response& res);

}  // namespace dovrane::server
