// Admin commands: app save, app list, events.
#include "cli/command.h"
#include "cli/env.h"
#include "cli/table.h"

namespace dovrane::cli {
namespace {

Status appSave(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  models::App app{.Slug = args[0], .Kind = "binary", .Access = "public"};
  auto stored = env.svc->App(args[0]);
  if (stored) {
    app = *stored;
  } else if (!stored.error().Is(service::kNotFound)) {
    return Fail(stored.error());
  }
  struct Field {
    const char* flag;
    std::string models::App::*field;
  };
  for (Field f : {Field{"name", &models::App::Name}, Field{"kind", &models::App::Kind},
                  Field{"access", &models::App::Access}, Field{"tag-prefix", &models::App::TagPrefix},
                  Field{"apk-package", &models::App::APKPackage},
                  Field{"apk-signer", &models::App::APKSigner}}) {
    if (c.Changed(f.flag)) app.*f.field = c.GetString(f.flag);
  }
  return env.svc->SaveApp(cliActor(), app);
}

// Long values are cut to their first 16 bytes and an ellipsis.
std::string shorten(const std::string& s) { return s.size() > 16 ? s.substr(0, 16) + "\u2026" : s; }

Status appList(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  models::Token all{.Role = "admin"};
  DOVRANE_ASSIGN(auto apps, env.svc->Apps(&all));
  Table t(c.Out());
  row(t, {"SLUG", "KIND", "ACCESS", "TAG PREFIX", "APK PACKAGE", "SIGNER"});
  for (const auto& a : apps)
    row(t, {a.Slug, a.Kind, a.Access, a.TagPrefix, a.APKPackage, shorten(a.APKSigner)});
  return Ok();
}

Status events(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto list, env.svc->Events(c.GetString("app"), 100));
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

const RegisterCommands reg(addAppCommands);

}  // namespace
}  // namespace dovrane::cli
