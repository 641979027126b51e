#include "service/actor.h"

#include "service/errors.h"

namespace dovrane::service {

std::string Actor::Name() const {
  if (CI) return CI->Actor();
  if (Token) return "token:" + Token->Label;
  if (!CLI.empty()) return "cli:" + CLI;
  return "anonymous";
}

bool Actor::admin() const { return !CLI.empty() || (Token && Token->Role == "admin"); }

bool Actor::mayPublish(std::string_view slug) const {
  if (!CLI.empty()) return true;
  if (!Token) return false;
  if (Token->Role == "admin") return true;
  return Token->Role == "publish" && Token->Covers(slug);
}

bool Actor::sees(const models::App& app) const {
  if (app.Public()) return true;
  if (!CLI.empty()) return true;
  if (!Token) return false;
  if (Token->Role == "admin") return true;
  return Token->Covers(app.Slug);
}

Error refuse(const Actor& actor, const models::App& app) {
  return Error::Of(actor.sees(app) ? kForbidden : kNotFound);
}

}  // namespace dovrane::service
