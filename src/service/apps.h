// Apps and the audit log: who sees which app (Actor::sees), saving an app's
// settings, and the audit rows of every change. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context.h"

namespace dovrane::service {

// What one `app save` gives: a set field replaces the stored value (even
// when empty), an unset one keeps it, or the default of a new app (kind
// binary, access public, the rest empty). Kind and access are the caller's
// text; Save checks them.
struct AppChanges {
  std::optional<std::string> Name, Kind, Access, TagPrefix, APKPackage, APKSigner;
};

// Slug rule: 1-64 bytes of a-z, 0-9 and "-", not starting or ending with
// "-", and not a reserved name.
bool ValidSlug(std::string_view slug);

class AppService {
 public:
  explicit AppService(Context& ctx) : ctx_(ctx) {}

  // The app with this slug when the actor sees it; "not found" when there is
  // none or the actor may not see it, so the two cannot be told apart: both
  // make the same query and the same visibility check.
  Result<models::App> Get(const Actor& actor, const std::string& slug);
  // The read paths' name for Get: the same rule, the same answer.
  Result<models::App> Readable(const Actor& actor, const std::string& slug) {
    return Get(actor, slug);
  }
  // All apps that the actor sees, by slug.
  Result<std::vector<models::App>> List(const Actor& actor);
  // Creates one app or changes the given settings of a stored one (admin
  // only). The stored row is read and changed in one transaction, so a save
  // never undoes a setting that it was not given.
  Status Save(const Actor& actor, const std::string& slug, const AppChanges& given);
  // Audit rows newest first, at most limit, of one app when slug is not
  // empty (admin only).
  Result<std::vector<models::Event>> Events(const Actor& actor, const std::string& slug,
                                            int64_t limit);

 private:
  Context& ctx_;
};

}  // namespace dovrane::service
