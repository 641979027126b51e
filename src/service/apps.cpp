/*
 * Answers app reads from the catalogue snapshot when Context::Snapshot gives one, and from the
 * database otherwise, so Get and List each have two paths that apply the same visibility rule.
 * FindApp reads one app as a full record even when none is stored, with an exists flag, so callers
 * can run the same checks either way. Save validates, then reads, changes and writes the app row
 * and its audit event in one transaction; Events reads audit rows back.
 */
#include <fmt/format.h>

#include "service/records.h"
#include "service/apps.h"
#include "service/catalogue.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::service {

// Example: "my-app" passes; "-app", "My-app", "my_app", an empty slug and one of 65 bytes fail.
bool ValidSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  // "api", "static" and "healthz" pass the character rule above and are refused here.
  return slug != "api" && slug != "static" && slug != "healthz" && slug != "keys.json";
}

namespace {

// A stored app, or none; inside the caller's transaction when given one.
template <typename Handle>
Result<std::optional<models::App>> readApp(Handle& h, const std::string& slug) {
  // Stays empty unless the query's row callback runs, which is how a missing app comes back as
  // nullopt.
  std::optional<models::App> app;
  DOVRANE_TRY(h.QueryRow(fmt::format("SELECT {} FROM apps WHERE slug = ?", kAppColumns), {slug},
                         [&](const db::Row& r) -> Status {
                           DOVRANE_ASSIGN(app, ScanApp(r));
                           return Ok();
                         }));
  return app;
}

// Applies a given text setting, checked against its enumeration.
template <models::Enumerated E>
Status setEnum(E& field, const std::optional<std::string>& given, std::string_view what) {
  // An unset setting leaves the field as it is; a text that does not parse fails with the field's
  // name, the quoted text and the valid choices.
  if (!given) return Ok();
  auto v = models::Parse<E>(*given);
  if (!v) return Fail(Invalid("{} {}: {}", what, Quote(*given), models::Choices<E>()));
  field = *v;
  return Ok();
}

void setText(std::string& field, const std::optional<std::string>& given) {
  // A given empty string still replaces the field.
  if (given) field = *given;
}

}  // namespace

Result<FoundApp> Context::FindApp(db::Querier& q, const std::string& slug) {
  // The stand-in's columns in the order of kAppColumns; its slug and time
  // are bound, so that they are read back like a stored row's.
  static const std::string sql = [] {
    std::string cols;
    for (const auto& c : Split(kAppColumns, ", "))
      cols += fmt::format("{}COALESCE(apps.{}, stand.{})", cols.empty() ? "" : ", ", c, c);
    return fmt::format(
        "SELECT {}, apps.slug IS NOT NULL FROM (SELECT ? AS slug, '' AS name, '{}' AS kind, "
        "'{}' AS access, '' AS tag_prefix, '' AS apk_package, '' AS apk_signer, "
        "? AS created_at) AS stand LEFT JOIN apps ON apps.slug = stand.slug",
        cols, Text(models::AppKind::kBinary), Text(models::AppAccess::kToken));
  }();
  FoundApp found;
  DOVRANE_TRY(q.QueryRow(sql, {slug, Time{}}, [&](const db::Row& r) -> Status {
    DOVRANE_ASSIGN(found.app, ScanApp(r));
    found.exists = r.Int(8) != 0;
    return Ok();
  }));
  return found;
}

Result<models::App> AppService::Get(const Actor& actor, const std::string& slug) {
  // The snapshot is built from every stored app, so a slug it lacks is not stored and no database
  // read is needed.
  if (auto cat = ctx_.Snapshot()) {
    const CatalogueApp* a = cat->Find(slug);
    if (!a || !actor.sees(a->app)) return Fail(kNotFound);
    return a->app;
  }
  DOVRANE_ASSIGN(FoundApp found, ctx_.FindApp(ctx_.DB(), slug));
  bool seen = actor.sees(found.app);
  if (!found.exists || !seen) return Fail(kNotFound);
  return std::move(found.app);
}

Result<std::vector<models::App>> AppService::List(const Actor& actor) {
  std::vector<models::App> out;
  if (auto cat = ctx_.Snapshot()) {
    // The catalogue keeps apps by slug, so this path gives the same order as the ORDER BY slug
    // query below.
    for (const auto& a : cat->apps)
      if (actor.sees(a->app)) out.push_back(a->app);
    return out;
  }
  DOVRANE_TRY(ctx_.DB().Query(fmt::format("SELECT {} FROM apps ORDER BY slug", kAppColumns), {},
                         [&](const db::Row& r) -> Status {
                           DOVRANE_ASSIGN(models::App a, ScanApp(r));
                           if (actor.sees(a)) out.push_back(std::move(a));
                           return Ok();
                         }));
  return out;
}

Status AppService::Save(const Actor& actor, const std::string& slug, const AppChanges& given) {
  if (!actor.admin()) return Fail(kForbidden);
  if (!ValidSlug(slug))
    return Fail(Invalid("slug {}: lower-case letters, digits and dashes", Quote(slug)));
  // Checked before the transaction, so a bad value changes nothing; applied
  // again below to the row as stored then.
  models::App checked;
  // Example: Kind "bogus" fails here with no transaction opened.
  DOVRANE_TRY(setEnum(checked.Kind, given.Kind, "kind"));
  DOVRANE_TRY(setEnum(checked.Access, given.Access, "access"));

  return ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_ASSIGN(std::optional<models::App> stored, readApp(tx, slug));
    // A new app starts from models::App's defaults with only its slug set.
    models::App app = stored ? *stored : models::App{.Slug = slug};
    setText(app.Name, given.Name);
    DOVRANE_TRY(setEnum(app.Kind, given.Kind, "kind"));
    DOVRANE_TRY(setEnum(app.Access, given.Access, "access"));
    setText(app.TagPrefix, given.TagPrefix);
    setText(app.APKPackage, given.APKPackage);
    setText(app.APKSigner, given.APKSigner);
    // Example: slug "tool" saved with no name, or an empty one, is stored with name "tool".
    if (app.Name.empty()) app.Name = app.Slug;
    std::string detail = fmt::format("{} {}", app.Kind, app.Access);

    if (!stored) {
      app.CreatedAt = ctx_.Now();
      DOVRANE_TRY(tx.Exec(
          "INSERT INTO apps (slug, name, kind, access, tag_prefix, apk_package, apk_signer, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {app.Slug, app.Name, std::string(Text(app.Kind)), std::string(Text(app.Access)),
           app.TagPrefix, app.APKPackage, app.APKSigner, app.CreatedAt}));
      // The create event goes in the same transaction, so the row and its audit entry commit
      // together.
      return ctx_.Event(tx, actor, "app-create", app.Slug, "", detail);
    }
    // Changing the kind is refused once any version is stored: with 3 versions the save fails with
    // a conflict naming the stored kind.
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
    // created_at is written back with the stored value, so updates never move it.
    DOVRANE_TRY(tx.Exec(
        "UPDATE apps SET name = ?, kind = ?, access = ?, tag_prefix = ?, apk_package = ?, "
        "apk_signer = ?, created_at = ? WHERE slug = ?",
        {app.Name, std::string(Text(app.Kind)), std::string(Text(app.Access)), app.TagPrefix,
         app.APKPackage, app.APKSigner, app.CreatedAt, app.Slug}));
    return ctx_.Event(tx, actor, "app-update", app.Slug, "", detail);
  });
}

Result<std::vector<models::Event>> AppService::Events(const Actor& actor, const std::string& slug,
                                                   int64_t limit) {
  // An empty slug reads the latest events of all apps; limit is bound as a parameter in both
  // queries.
  if (!actor.admin()) return Fail(kForbidden);
  std::vector<models::Event> out;
  auto collect = [&](const db::Row& r) -> Status {
    out.push_back(ScanEvent(r));
    return Ok();
  };
  if (slug.empty()) {
    DOVRANE_TRY(ctx_.DB().Query(
        fmt::format("SELECT {} FROM events ORDER BY id DESC LIMIT ?", kEventColumns), {limit},
        collect));
  } else {
    DOVRANE_TRY(ctx_.DB().Query(
        fmt::format("SELECT {} FROM events WHERE app = ? ORDER BY id DESC LIMIT ?", kEventColumns),
        {slug, limit}, collect));
  }
  return out;
}

}  // namespace dovrane::service
