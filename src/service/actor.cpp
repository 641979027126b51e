/*
 * Names an actor and decides what it may do with an app. sees also chooses which of the two
 * refusals refuse returns.
 */
#include "service/actor.h"

#include "service/errors.h"

namespace dovrane::service {

std::string Actor::Name() const {
  if (CI) return CI->Actor();
  if (Token) return "token:" + Token->Label;
  if (!CLI.empty()) return "cli:" + CLI;
  return "anonymous";
}

using models::TokenRole;

bool Actor::admin() const { return !CLI.empty() || (Token && Token->Role == TokenRole::kAdmin); }

// A CI-only actor has neither CLI nor Token and gets false here. A publish token must also cover
// the slug.
bool Actor::mayPublish(std::string_view slug) const {
  if (!CLI.empty()) return true;
  if (!Token) return false;
  if (Token->Role == TokenRole::kAdmin) return true;
  return Token->Role == TokenRole::kPublish && Token->Covers(slug);
}

// An admin token covers every app, so Covers answers for every role.
bool Actor::sees(const models::App& app) const {
  return app.Public() || !CLI.empty() || (Token && Token->Covers(app.Slug));
}

// An actor that cannot see the app gets kNotFound; one that can see it gets kForbidden.
Error refuse(const Actor& actor, const models::App& app) {
  return Error::Of(actor.sees(app) ? kForbidden : kNotFound);
}

}  // namespace dovrane::service
