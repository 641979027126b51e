// Admin command: yank.
#include "cli/command.h"
#include "cli/env.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace {

// ArgRule::Min(3) guarantees the app, the version and at least one word of reason. Every word
// after the second argument is joined with single spaces, so "yank app 1.2 bad build" gives the
// reason "bad build".
Status yank(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  std::vector<std::string> words(args.begin() + 2, args.end());
  return env.svc->Versions().Yank(cliActor(), args[0], args[1], Join(words, " "));
}

void addYankCommand(Command& root) {
  Command& cmd =
      root.Add("yank <app> <version> <reason\u2026>", "Hide a version from channels, listings and update checks");
  cmd.group = "admin";
  cmd.args = ArgRule::Min(3);
  cmd.run = yank;
}

const RegisterCommands registeredYankCommand(addYankCommand);

}  // namespace
}  // namespace dovrane::cli
