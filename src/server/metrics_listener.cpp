/*
 * Serves the registry's text on a listener of its own, and registers the transports' refusal and
 * header-budget counts as metrics read at each scrape. MetricsListener builds an http::Engine in
 * which every path, inline or admitted, ends in ServeMetrics. Start binds and then runs the engine
 * on one thread; Stop shuts the engine down and joins that thread. AddTransportMetrics adds two
 * function metrics that read the engines each time Expose runs.
 */
#include "server/metrics_listener.h"

#include "server/http/engine.h"
#include "protocol/request.h"

namespace dovrane::server {

void ServeMetrics(const metrics::Registry& registry, Request& req, Response& res) {
  // Only this exact path is served; every other path gets 404.
  if (req.path != "/metrics") {
    res.Text(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  // The 405 answer carries Allow, naming the methods this path takes.
  if (req.method != "GET" && req.method != "HEAD") {
    res.Header().Set("Allow", "GET, HEAD");
    res.Text(405, "text/plain; charset=utf-8", "method not allowed\n");
    return;
  }
  // no-store keeps caches from replaying an old scrape.
  res.Header().Set("Cache-Control", "no-store");
  res.Text(200, metrics::kContentType, registry.Expose());
}

MetricsListener::MetricsListener(std::string host, int port, std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<Logger> log, int maxConnections,
                                 size_t maxHeaderBytesTotal)
    : registry_(std::move(registry)) {
  http::Options opts;
  opts.host = std::move(host);
  opts.port = port;
  opts.threads = 1;
  opts.workers = 1;  // unused: every request runs inline
  opts.log = std::move(log);
  opts.maxConnectionsPerThread = maxConnections;
  opts.maxHeaderBytesTotal = maxHeaderBytesTotal;
  // The lambda holds its own shared_ptr to the registry, so the registry outlives every handler
  // the engine keeps.
  auto serve = [reg = registry_](Request& q, Response& r) { ServeMetrics(*reg, q, r); };
  // Every request counts as inline, so each one is answered through admit on the network thread.
  auto always = [](const Request&) { return true; };
  engine_ = std::make_unique<http::Engine>(
      opts, http::App{.handle = serve,
                      .handleInline =
                          [serve](Request& q, Response& r) {
                            serve(q, r);
                            return true;
                          },
                      .bodyLimit = nullptr,
                      // No request here has a body to read: answered at once.
                      .admit = [serve](Request& q, Response& r) {
                        // The answer is given at admission, so a request body is never read.
                        serve(q, r);
                        return http::Admission::kAnswered;
                      },
                      .admitsInline = always});
}

// A std::thread that is still joinable calls std::terminate when destroyed; Stop joins it first.
MetricsListener::~MetricsListener() { Stop(); }

Status MetricsListener::Start() {
  // If binding fails, no thread starts, and a later Stop does nothing.
  DOVRANE_TRY(engine_->Listen());
  thread_ = std::thread([e = engine_.get()] { e->Run(); });
  return Ok();
}

int MetricsListener::Port() const { return engine_->Port(); }

void MetricsListener::Stop() {
  // The thread is not joinable if Start never ran or failed, or if Stop already ran.
  if (!thread_.joinable()) return;
  engine_->Shutdown(std::chrono::milliseconds(0));
  thread_.join();
}

}  // namespace dovrane::server

namespace dovrane::server {

void AddTransportMetrics(metrics::Registry& reg, const http::Engine& api, const MetricsListener* ml) {
  using metrics::Sample;
  // The lambda holds api by reference and ml as a pointer, so both must outlive every scrape of
  // reg.
  reg.AddFunc(metrics::Type::kCounter, "dovrane_http_refused_connections_total",
              "Connections answered 503 and closed: past the per-thread connection cap (connections), "
              "or holding a large header when the shared header budget was spent (header_bytes).",
              {"listener", "reason"}, [&api, ml] {
                std::vector<Sample> out;
                auto add = [&out](const char* listener, const http::Engine& e) {
                  http::Refusals r = e.Refused();
                  // If api refused 3 connections and no headers, this adds {api,connections}=3 and
                  // {api,header_bytes}=0.
                  out.push_back({{listener, "connections"}, static_cast<double>(r.connections)});
                  out.push_back({{listener, "header_bytes"}, static_cast<double>(r.headerBytes)});
                };
                add("api", api);
                // When ml is null, only the api listener's two samples are reported.
                if (ml) add("metrics", ml->Engine());
                return out;
              });
  // The gauge has no labels and reports one sample, for the api engine only.
  reg.AddFunc(metrics::Type::kGauge, "dovrane_http_header_budget_bytes",
              "Bytes of request headers held now beyond each connection's allowance, from the shared budget.",
              {}, [&api] { return std::vector<Sample>{{{}, static_cast<double>(api.HeaderBytes())}}; });
}

}  // namespace dovrane::server
