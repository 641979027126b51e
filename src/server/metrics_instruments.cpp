/*
 * Registers the server's own metrics in a Registry when an Instruments is built, and turns each
 * answered request into counts. The constructor keeps the references the registry hands back, so
 * later updates go straight to atomics with no lookup by name. Request picks every label value
 * from a bounded set before asking a family for its counter.
 */
#include "server/metrics_instruments.h"

#include <array>
#include <string>

namespace dovrane::server {

namespace {

// A request that no route took may carry any method text; counting it as
// sent would let clients add label values without end.
std::string_view methodLabel(std::string_view method, bool routed) {
  // A routed request's method is one the router matched a route for, so the routes already bound
  // its values.
  if (routed) return method;  // one the router has a route for
  // Any method outside these seven counts as "other": "PROPFIND" does, and so does "get", because
  // the comparison is case-sensitive.
  static constexpr std::array<std::string_view, 7> known = {"GET",    "HEAD",  "POST",   "PUT",
                                                            "DELETE", "PATCH", "OPTIONS"};
  for (std::string_view m : known)
    if (m == method) return m;
  return "other";
}

}  // namespace

// Registering these names a second time throws std::invalid_argument, so a second Instruments on
// the same registry fails. Expose lists the metrics in the order they are registered here.
Instruments::Instruments(metrics::Registry& r)
    : requests_(r.AddCounterFamily("dovrane_http_requests_total",
                                   "HTTP requests answered, by route pattern, method and status code.",
                                   {"route", "method", "code"})),
      bytes_(r.AddCounterFamily("dovrane_http_response_bytes_total",
                                "Response body bytes sent, by route pattern.", {"route"})),
      publications_(r.AddCounter("dovrane_publications_total", "Versions published over the API.")),
      moves_(r.AddCounter("dovrane_channel_moves_total",
                          "Channels moved (promotions, rollbacks and re-signs) over the API.")),
      uploads_(r.AddGauge("dovrane_uploads_in_progress", "Publish uploads being received or checked.")),
      uploadRefusals_(r.AddCounterFamily(
          "dovrane_upload_refusals_total",
          "Publish uploads refused: over server.max_uploads_per_token (uploads_per_token), or below "
          "server.upload_min_rate (too_slow).",
          {"reason"})),
      renderWaits_(r.AddCounter("dovrane_render_waits_total",
                                "Pages and large documents that waited for a turn (server.max_renders).")),
      renderRefusals_(r.AddCounter("dovrane_render_refusals_total",
                                   "Pages and large documents refused 503 when no turn came in time.")),
      readinessFailures_(r.AddCounterFamily(
          "dovrane_readiness_failures_total",
          "Readiness checks (/readyz) answered 503: the database gave no answer within "
          "server.ready_timeout (timeout) or answered with an error (error).",
          {"reason"})) {}

void Instruments::Request(std::string_view method, std::string_view route, int status, int64_t bytes) {
  bool routed = !route.empty();
  std::string_view r = routed ? route : kUnrouted;
  // The status becomes decimal text, so 404 counts under code "404".
  std::string code = std::to_string(status);
  // The values must follow the family's label order: route, method, code.
  requests_.With({r, methodLabel(method, routed), code}).Inc();
  // A zero or negative size adds nothing. An unrouted answer of 200 bytes adds 200 under route
  // "unrouted".
  if (bytes > 0) bytes_.With({r}).Inc(static_cast<uint64_t>(bytes));
}

}  // namespace dovrane::server
