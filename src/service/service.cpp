#include "service/service.h"

namespace dovrane::service {

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<db::DB> db,
                                              std::shared_ptr<storage::Storage> store,
                                              std::shared_ptr<Logger> log, config::Config cfg) {
  std::shared_ptr<Service> s(new Service());
  s->db_ = std::move(db);
  s->store_ = std::move(store);
  s->log_ = std::move(log);
  s->cfg_ = std::move(cfg);
  DOVRANE_TRY(s->initKeys());
  return s;
}

Status Service::event(db::Conn& tx, const Actor& actor, std::string_view action,
                      std::string_view app, std::string_view version, std::string_view detail) {
  return tx.Exec(
      "INSERT INTO events (at, actor, action, app, version, detail) VALUES (?, ?, ?, ?, ?, ?)",
      {Now(), actor.Name(), std::string(action), std::string(app), std::string(version),
       std::string(detail)});
}

}  // namespace dovrane::service
