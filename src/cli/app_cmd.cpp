// Admin commands: app save, app list, events.
#include "cli/command.h"
#include "cli/env.h"
#include "cli/table.h"

namespace dovrane::cli {
namespace {

Status appSave(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  // Only the flags given on the command line (even with an empty or the
  // default value) change the app; the service applies them to the row as
  // stored when it writes, so a concurrent save of other flags is kept.
  using Given = std::optional<std::string> service::AppChanges::*;
  service::AppChanges given;
  for (auto [flag, field] : {std::pair<const char*, Given>{"name", &service::AppChanges::Name},
                             {"kind", &service::AppChanges::Kind},
                             {"access", &service::AppChanges::Access},
                             {"tag-prefix", &service::AppChanges::TagPrefix},
                             {"apk-package", &service::AppChanges::APKPackage},
                             {"apk-signer", &service::AppChanges::APKSigner}}) {
    if (c.Changed(flag)) given.*field = c.GetString(flag);
  }
  return env.svc->Apps().Save(cliActor(), args[0], given);
}

// Long values are cut to their first 16 bytes and an ellipsis.
std::string shorten(const std::string& s) { return s.size() > 16 ? s.substr(0, 16) + "\u2026" : s; }

Status appList(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto apps, env.svc->Apps().List(cliActor()));
  Table t(c.Out());
  row(t, {"SLUG", "KIND", "ACCESS", "TAG PREFIX", "APK PACKAGE", "SIGNER"});
  for (const auto& a : apps)
    row(t, {a.Slug, std::string(Text(a.Kind)), std::string(Text(a.Access)), a.TagPrefix,
            a.APKPackage, shorten(a.APKSigner)});
  return Ok();
}

Status events(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto list, env.svc->Apps().Events(cliActor(), c.GetString("app"), 100));
  Table t(c.Out());
  row(t, {"AT", "ACTOR", "ACTION", "APP", "VERSION", "DETAIL"});
  for (const auto& e : list) row(t, {ts(e.At), e.Actor, e.Action, e.App, e.Version, e.Detail});
  return Ok();
}

void addAppCommands(Command& root) {
  Command& app = root.Add("app", "Manage apps");
  app.group = "admin";

  Command& save = app.Add("save <slug>", "Create an app, or change the settings given as flags");
  save.args = ArgRule::Exactly(1);
  save.StringFlag("name", 0, "", "display name (default: the slug)")
      .StringFlag("kind", 0, "binary", "apk, binary or wp-plugin (fixed once versions exist)")
      .StringFlag("access", 0, "public", "public or token")
      .StringFlag("tag-prefix", 0, "", "what a release tag starts with before X.Y.Z")
      .StringFlag("apk-package", 0, "", "the APK's package (apk apps)")
      .StringFlag("apk-signer", 0, "",
                  "the signing certificate's SHA-256 (default: pinned by the first publish)");
  save.run = appSave;

  Command& list = app.Add("list", "List apps");
  list.args = ArgRule::Any();
  list.run = appList;

  Command& ev = root.Add("events", "Show the audit log, newest first");
  ev.group = "admin";
  ev.args = ArgRule::Any();
  ev.StringFlag("app", 0, "", "only this app");
  ev.run = events;
}

const RegisterCommands registeredAppCommands(addAppCommands);

}  // namespace
}  // namespace dovrane::cli
