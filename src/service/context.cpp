#include "service/context.h"

namespace dovrane::service {

bool Unavailable(const Error& err) { return err.Is(db::kUnavailable); }

Context::Context(std::shared_ptr<db::DB> db, std::shared_ptr<storage::Storage> store,
                 std::shared_ptr<Logger> log, config::Config cfg)
    : db_(std::move(db)), store_(std::move(store)), log_(std::move(log)), cfg_(std::move(cfg)) {}

Status Context::LockApp(db::Conn& tx, std::string_view slug) {
  // A column that is no key: the foreign keys' share locks of rows being
  // inserted for the app do not wait on it.
  return tx.Exec("UPDATE apps SET name = name WHERE slug = ?", {std::string(slug)});
}

Status Context::Event(db::Conn& tx, const Actor& actor, std::string_view action,
                      std::string_view app, std::string_view version, std::string_view detail) {
  return tx.Exec(
      "INSERT INTO events (at, actor, action, app, version, detail) VALUES (?, ?, ?, ?, ?, ?)",
      {Now(), actor.Name(), std::string(action), std::string(app), std::string(version),
       std::string(detail)});
}

}  // namespace dovrane::service
