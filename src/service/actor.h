// Who performs an operation: a CI job (its verified claims), the holder of
// an access token, or a command-line user; at most one is set, none means
// anonymous. Thread-safe: a value type with pure predicates.
#pragma once

#include <optional>
#include <string>

#include "ciauth/claims.h"
#include "models/models.h"
#include "util/error.h"

namespace dovrane::service {

struct Actor {
  std::optional<ciauth::Claims> CI;
  std::optional<models::Token> Token;
  std::string CLI;

  // The audit log's and access log's name of the actor.
  std::string Name() const;
  // A command-line user or an admin token (never a CI job).
  bool admin() const;
  // May publish to the app by role (CI jobs are judged by publisher rules).
  bool mayPublish(std::string_view slug) const;
  // May see the app at all: the one rule behind every app query of the
  // service and every refusal (refuse). Public apps are seen by everyone;
  // token apps by command-line users and the tokens that cover them. CI
  // claims alone do not make a token app visible.
  bool sees(const models::App& app) const;
};

// The refusal for an actor on an app: "not found" when the actor may not
// see the app (so it cannot tell it from a missing one), else "forbidden".
Error refuse(const Actor& actor, const models::App& app);

}  // namespace dovrane::service
