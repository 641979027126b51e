// The readiness check behind "/readyz": whether the catalogue database
// answers a trivial query within a bound (server.ready_timeout). A server
// that is not ready still serves what it holds in memory; the check tells a
// load balancer or Kubernetes to send traffic to the others meanwhile.
//
// One probe runs at a time, on a thread of its own; requests that come
// while it runs wait for the same answer. A database that hangs (a
// connection to a host that went away answers nothing until TCP gives up)
// so holds one thread, however often the check is asked, and each request
// still gets its answer within the bound.
//
// Thread-safe.
#pragma once

#include <functional>
#include <future>
#include <mutex>

#include "util/error.h"
#include "util/log.h"
#include "util/time.h"

namespace dovrane::server {

class Instruments;

class Readiness {
 public:
  // ping asks the database (it may block as long as the database does);
  // empty: always ready (a server without a service, in tests).
  // metrics may be null.
  Readiness(std::function<Status()> ping, Duration bound, Logger& log, Instruments* metrics);

  // Ok when the database answered within the bound; else "database
  // unreachable: <why>", counted and, when the answer changes, logged.
  Status Check();

 private:
  std::function<Status()> ping_;
  Duration bound_;
  Logger& log_;
  Instruments* metrics_;
  std::mutex mu_;
  std::shared_future<Status> inFlight_;  // the last probe, running or done
  bool ready_ = true;                    // the last answer, to log changes only
};

}  // namespace dovrane::server
