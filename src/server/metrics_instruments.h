// The metrics that the server itself updates while it answers: requests by
// route pattern, method and status, response bytes by route, publications,
// channel moves, the publish uploads in progress and refused, and the
// readiness checks that found the database unreachable. Registered once in a Registry; the server holds them
// through Deps (none when metrics are off, and then nothing is counted).
//
// Thread-safe: counting takes no lock (see metrics.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "server/metrics.h"

namespace dovrane::server {

class Instruments {
 public:
  explicit Instruments(metrics::Registry& r);

  // One answered request. route is the pattern that took it, the mode of
  // a mapped host's request ("mapped:standard", "mapped:apk-legacy",
  // "mapped:autoindex"), or "" when neither did (unknown paths, refusals
  // before routing, hosts the service does not serve).
  void Request(std::string_view method, std::string_view route, int status, int64_t bytes);
  void Published() { publications_.Inc(); }
  void ChannelMoved() { moves_.Inc(); }
  // A publish upload began or ended (whatever its outcome).
  void UploadStarted() { uploads_.Add(1); }
  void UploadEnded() { uploads_.Add(-1); }
  // A publish upload refused before its end: kUploadsPerToken when its
  // publisher already had its most uploads in progress, kUploadTooSlow when
  // it fell below the minimum rate.
  void UploadRefused(std::string_view reason) { uploadRefusals_.With({reason}).Inc(); }
  // A page or large document that waited for a turn (server.max_renders),
  // and one refused when no turn came in time.
  void RenderWaited() { renderWaits_.Inc(); }
  void RenderRefused() { renderRefusals_.Inc(); }
  // A readiness check (/readyz) that found the database unreachable:
  // kReadyTimeout when it did not answer within server.ready_timeout,
  // kReadyError when it answered with an error.
  void ReadinessFailed(std::string_view reason) { readinessFailures_.With({reason}).Inc(); }

 private:
  metrics::CounterFamily& requests_;
  metrics::CounterFamily& bytes_;
  metrics::Counter& publications_;
  metrics::Counter& moves_;
  metrics::Gauge& uploads_;
  metrics::CounterFamily& uploadRefusals_;
  metrics::Counter& renderWaits_;
  metrics::Counter& renderRefusals_;
  metrics::CounterFamily& readinessFailures_;
};

inline constexpr std::string_view kUploadsPerToken = "uploads_per_token";
inline constexpr std::string_view kUploadTooSlow = "too_slow";
inline constexpr std::string_view kReadyTimeout = "timeout";
inline constexpr std::string_view kReadyError = "error";

// The label a request without a route is counted under.
inline constexpr std::string_view kUnrouted = "unrouted";

}  // namespace dovrane::server
