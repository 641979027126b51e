/*
 * Builds the shared Context and its transaction helpers: two row-lock "turns" that serialize
 * writers of one app or one channel across servers, and the audit-row insert, each run inside the
 * caller's transaction.
 */
#include "service/context.h"

namespace dovrane::service {

bool Unavailable(const Error& err) { return err.Is(db::kUnavailable); }

Context::Context(std::shared_ptr<db::DB> db, std::shared_ptr<storage::Storage> store,
                 std::shared_ptr<Logger> log, config::Config cfg)
    : db_(std::move(db)), store_(std::move(store)), log_(std::move(log)), cfg_(std::move(cfg)) {}

Status Context::TurnOnApp(db::Conn& tx, std::string_view slug) {
  // Assigning name to itself changes no data but takes the row's write lock; an unknown slug
  // matches no row and locks nothing.
  return tx.Exec("UPDATE apps SET name = name WHERE slug = ?", {std::string(slug)});
}

Status Context::TurnOnChannel(db::Conn& tx, std::string_view slug, std::string_view channel) {
  return tx.Exec("UPDATE channels SET serial = serial WHERE app = ? AND name = ?",
                 {std::string(slug), std::string(channel)});
}

Status Context::Event(db::Conn& tx, const Actor& actor, std::string_view action,
                      std::string_view app, std::string_view version, std::string_view detail) {
  // The time comes from Now(), so a clock given to SetClock is what audit rows record.
  return tx.Exec(
      "INSERT INTO events (at, actor, action, app, version, detail) VALUES (?, ?, ?, ?, ?, ?)",
      {Now(), actor.Name(), std::string(action), std::string(app), std::string(version),
       std::string(detail)});
}

}  // namespace dovrane::service
