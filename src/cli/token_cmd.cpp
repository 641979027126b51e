// Admin commands: token create, token list, token revoke.
#include "cli/command.h"
#include "cli/env.h"
#include "cli/table.h"

namespace dovrane::cli {
namespace {

// Only runs once the argument rule has ensured exactly one argument, so args[0] is the label. The
// role, apps and lifetime come from the flags registered in addTokenCommands.
Status tokenCreate(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto issued, env.svc->Tokens().Create(cliActor(), args[0], c.GetString("role"),
                                                   c.GetStrings("app"), c.GetDuration("ttl")));
  // The only place the secret is ever shown.
  c.Out() << issued.text << "\n";
  return Ok();
}

// The header row goes through the same Table as the data rows, so the column widths cover both.
// The Table's destructor flushes the output when t leaves scope after the return value is made.
Status tokenList(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto tokens, env.svc->Tokens().List(cliActor()));
  Table t(c.Out());
  row(t, {"ID", "LABEL", "ROLE", "APPS", "EXPIRES", "REVOKED", "LAST SEEN", "SEEN APP",
          "SEEN VERSION"});
  for (const auto& k : tokens)
    row(t, {k.ID, k.Label, std::string(Text(k.Role)), k.Apps, ts(k.ExpiresAt), ts(k.RevokedAt),
            ts(k.LastSeenAt), k.LastSeenApp, k.LastSeenVersion});
  return Ok();
}

// Revoke's status is returned as it stands; nothing is printed on success.
Status tokenRevoke(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  return env.svc->Tokens().Revoke(cliActor(), args[0]);
}

void addTokenCommands(Command& root) {
  Command& token = root.Add("token", "Manage tokens");
  token.group = "admin";

  Command& create = token.Add("create <label>", "Issue a token; it is printed once");
  create.args = ArgRule::Exactly(1);
  // "read" is the default role, and a ttl of zero, the default, means the token never expires.
  create.StringFlag("role", 0, "read", "read, publish or admin")
      .StringSliceFlag("app", 0, "app the token covers (repeatable)")
      .DurationFlag("ttl", 0, Duration::zero(), "lifetime (0: no expiry)");
  create.run = tokenCreate;

  Command& list = token.Add("list", "List tokens");
  list.args = ArgRule::Any();
  list.run = tokenList;

  Command& revoke = token.Add("revoke <id>", "Revoke a token");
  revoke.args = ArgRule::Exactly(1);
  revoke.run = tokenRevoke;
}

// A namespace-scope constant, constructed at static initialisation with addTokenCommands, so the
// token commands are registered without main naming them.
const RegisterCommands registeredTokenCommands(addTokenCommands);

}  // namespace
}  // namespace dovrane::cli
