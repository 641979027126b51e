/*
 * Builds the Service. The constructor hands each area the shared context and the areas it calls,
 * and New then initialises the keys and the log in that order, returning the first error instead
 * of the service.
 */
#include "service/service.h"

namespace dovrane::service {

// Members are built in their declaration order in service.h, which this list follows.
Service::Service(std::shared_ptr<db::DB> db, std::shared_ptr<storage::Storage> store,
                 std::shared_ptr<Logger> log, config::Config cfg)
    : ctx_(std::move(db), std::move(store), std::move(log), std::move(cfg)),
      apps_(ctx_),
      versions_(ctx_),
      channels_(ctx_),
      keys_(ctx_),
      tokens_(ctx_, apps_),
      domains_(ctx_, apps_),
      publishers_(ctx_, apps_),
      verifier_(ctx_, versions_, channels_),
      log_(ctx_),
      catalogue_(ctx_) {}

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<db::DB> db,
                                              std::shared_ptr<storage::Storage> store,
                                              std::shared_ptr<Logger> log, config::Config cfg) {
  std::shared_ptr<Service> s(
      new Service(std::move(db), std::move(store), std::move(log), std::move(cfg)));
  DOVRANE_TRY(s->ctx_.InitKeys());
  DOVRANE_TRY(s->ctx_.InitLog());
  return s;
}

}  // namespace dovrane::service
