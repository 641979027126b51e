#include <fmt/format.h>

#include "service/records.h"
#include "service/service.h"
#include "util/quote.h"

namespace dovrane::service {

bool ValidSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return slug != "api" && slug != "static" && slug != "healthz" && slug != "keys.json";
}

Result<models::App> Service::App(const std::string& slug) {
  std::optional<models::App> app;
  DOVRANE_TRY(db_->QueryRow(fmt::format("SELECT {} FROM apps WHERE slug = ?", kAppColumns), {slug},
                            [&](const db::Row& r) -> Status {
                              app = ScanApp(r);
                              return Ok();
                            }));
  if (!app) return Fail(kNotFound);
  return *app;
}

Result<models::App> Service::Readable(const std::string& slug, const models::Token* token) {
  auto app = App(slug);
  if (!app) return app;
  if (app->Public() || (token && token->Covers(slug))) return app;
  return Fail(kNotFound);
}

Result<std::vector<models::App>> Service::Apps(const models::Token* token) {
  std::vector<models::App> out;
  DOVRANE_TRY(db_->Query(fmt::format("SELECT {} FROM apps ORDER BY slug", kAppColumns), {},
                         [&](const db::Row& r) -> Status {
                           models::App a = ScanApp(r);
                           if (a.Public() || (token && token->Covers(a.Slug))) out.push_back(a);
                           return Ok();
                         }));
  return out;
}

Status Service::SaveApp(const Actor& actor, models::App app) {
  if (!actor.admin()) return Fail(kForbidden);
  if (!ValidSlug(app.Slug))
    return Fail(Invalid("slug {}: lower-case letters, digits and dashes", Quote(app.Slug)));
  if (app.Kind != "apk" && app.Kind != "binary" && app.Kind != "wp-plugin")
    return Fail(Invalid("kind {}: apk, binary or wp-plugin", Quote(app.Kind)));
  if (app.Access != "public" && app.Access != "token")
    return Fail(Invalid("access {}: public or token", Quote(app.Access)));
  if (app.Name.empty()) app.Name = app.Slug;
  std::string detail = app.Kind + " " + app.Access;

  return db_->Tx([&](db::Conn& tx) -> Status {
    std::optional<models::App> stored;
    DOVRANE_TRY(tx.QueryRow(fmt::format("SELECT {} FROM apps WHERE slug = ?", kAppColumns),
                            {app.Slug}, [&](const db::Row& r) -> Status {
                              stored = ScanApp(r);
                              return Ok();
                            }));
    if (!stored) {
      app.CreatedAt = Now();
      DOVRANE_TRY(tx.Exec(
          "INSERT INTO apps (slug, name, kind, access, tag_prefix, apk_package, apk_signer, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {app.Slug, app.Name, app.Kind, app.Access, app.TagPrefix, app.APKPackage, app.APKSigner,
           app.CreatedAt}));
      return event(tx, actor, "app-create", app.Slug, "", detail);
    }
    app.CreatedAt = stored->CreatedAt;
    if (app.Kind != stored->Kind) {
      int64_t count = 0;
      DOVRANE_TRY(tx.QueryRow("SELECT COUNT(*) FROM versions WHERE app = ?", {app.Slug},
                              [&](const db::Row& r) -> Status {
                                count = r.Int(0);
                                return Ok();
                              }));
      if (count > 0)
        return Fail(KindError(kConflict, "{} has {} versions; its kind stays {}", app.Slug, count,
                              stored->Kind));
    }
    DOVRANE_TRY(tx.Exec(
        "UPDATE apps SET name = ?, kind = ?, access = ?, tag_prefix = ?, apk_package = ?, "
        "apk_signer = ?, created_at = ? WHERE slug = ?",
        {app.Name, app.Kind, app.Access, app.TagPrefix, app.APKPackage, app.APKSigner,
         app.CreatedAt, app.Slug}));
    return event(tx, actor, "app-update", app.Slug, "", detail);
  });
}

Result<std::vector<models::Event>> Service::Events(const std::string& slug, int64_t limit) {
  std::vector<models::Event> out;
  auto collect = [&](const db::Row& r) -> Status {
    out.push_back(ScanEvent(r));
    return Ok();
  };
  if (slug.empty()) {
    DOVRANE_TRY(db_->Query(
        fmt::format("SELECT {} FROM events ORDER BY id DESC LIMIT ?", kEventColumns), {limit},
        collect));
  } else {
    DOVRANE_TRY(db_->Query(
        fmt::format("SELECT {} FROM events WHERE app = ? ORDER BY id DESC LIMIT ?", kEventColumns),
        {slug, limit}, collect));
  }
  return out;
}

}  // namespace dovrane::service
