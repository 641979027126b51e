// Admin commands: domain save, domain list, domain delete.
#include "cli/command.h"
#include "cli/env.h"
#include "cli/table.h"

namespace dovrane::cli {
namespace {

Status domainSave(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  return env.svc->Domains().Save(cliActor(),
                             service::DomainInput{.Host = args[0],
                                                  .Prefix = args[1],
                                                  .App = args[2],
                                                  .Mode = c.GetString("mode"),
                                                  .LatestPath = c.GetString("latest-path")});
}

Status domainList(Command& c, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto domains, env.svc->Domains().List(cliActor()));
  Table t(c.Out());
  row(t, {"HOST", "PREFIX", "APP", "MODE", "LATEST PATH"});
  for (const auto& d : domains)
    row(t, {d.Host, d.Prefix, d.App, std::string(Text(d.Mode)), d.LatestPath});
  return Ok();
}

Status domainDelete(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  return env.svc->Domains().Delete(cliActor(), args[0], args[1]);
}

void addDomainCommands(Command& root) {
  Command& domain = root.Add("domain", "Serve an app on another host");
  domain.group = "admin";

  Command& save = domain.Add("save <host> <prefix> <app>",
                             "Map host+prefix to an app (mode standard, apk-legacy or autoindex)");
  save.longHelp =
      "Map host+prefix to an app (mode standard, apk-legacy or autoindex).\n"
      "A running server caches the mappings: it serves a new or changed mapping\n"
      "within 15 seconds.";
  save.args = ArgRule::Exactly(3);
  save.StringFlag("mode", 0, "standard", "standard, apk-legacy or autoindex")
      .StringFlag("latest-path", 0, "",
                  "apk-legacy: the path under the prefix that serves the stable APK");
  save.run = domainSave;

  Command& list = domain.Add("list", "List domain mappings");
  list.args = ArgRule::Any();
  list.run = domainList;

  Command& del = domain.Add("delete <host> <prefix>", "Remove a domain mapping");
  del.longHelp =
      "Remove a domain mapping.\n"
      "A running server caches the mappings: it stops serving this one within 15 seconds.";
  del.args = ArgRule::Exactly(2);
  del.run = domainDelete;
}

const RegisterCommands registeredDomainCommands(addDomainCommands);

}  // namespace
}  // namespace dovrane::cli
