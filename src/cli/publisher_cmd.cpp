// Admin commands: publisher add, publisher list, publisher remove.
#include <fmt/format.h>

#include "cli/command.h"
#include "cli/env.h"
#include "cli/table.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace {

Status publisherAdd(Command& c, const std::vector<std::string>& args) {
  if (c.GetString("gitlab-project").empty())
    return Failf("say which project: --gitlab-project and --gitlab-project-id");
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto p, env.svc->Publishers().Add(
                             cliActor(), service::PublisherInput{
                                             .App = args[0],
                                             .Provider = "gitlab",
                                             .Issuer = c.GetString("gitlab-url"),
                                             .GitLabProject = c.GetString("gitlab-project"),
                                             .GitLabProjectID = c.GetString("gitlab-project-id"),
                                         }));
  c.Out() << fmt::format("publisher {}: {} may release {}\n", p.ID, p.GitLabProject, p.App);
  return Ok();
}

Status publisherList(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(auto list, env.svc->Publishers().List(cliActor(), args[0]));
  Table t(c.Out());
  row(t, {"ID", "PROVIDER", "ISSUER", "PROJECT", "PROJECT ID", "ADDED"});
  for (const auto& p : list)
    row(t, {std::to_string(p.ID), std::string(Text(p.Provider)), p.Issuer, p.GitLabProject,
            p.GitLabProjectID, ts(p.CreatedAt)});
  return Ok();
}

Status publisherRemove(Command& c, const std::vector<std::string>& args) {
  auto id = ParseInt64(args[1]);
  if (!id) return Failf("publisher id {}", Quote(args[1]));
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  return env.svc->Publishers().Remove(cliActor(), args[0], *id);
}

void addPublisherCommands(Command& root) {
  Command& publisher =
      root.Add("publisher", "Trusted publishers: the CI identities that may release an app");
  publisher.group = "admin";

  Command& add = publisher.Add("add <app>", "Trust a CI identity to publish and promote an app");
  add.longHelp =
      "A GitLab project: --gitlab-project group/project --gitlab-project-id <id>\n"
      "(Settings \u2192 General); --gitlab-url for a self-hosted GitLab. Its jobs then\n"
      "release with their ID token, no stored secret: publish on a protected\n"
      "release tag, promote from a job in the channel's environment.";
  add.args = ArgRule::Exactly(1);
  add.StringFlag("gitlab-url", 0, config::kGitLabIssuer,
                 "the GitLab instance (its OIDC issuer; must be in ci.issuers)")
      .StringFlag("gitlab-project", 0, "", "the project path, group/project")
      .StringFlag("gitlab-project-id", 0, "",
                  "the project's numeric id, which a rename cannot take over")
      .Required("gitlab-project-id");
  add.run = publisherAdd;

  Command& list = publisher.Add("list <app>", "List an app's trusted publishers");
  list.args = ArgRule::Exactly(1);
  list.run = publisherList;

  Command& remove = publisher.Add("remove <app> <id>", "Stop trusting one of an app's publishers");
  remove.args = ArgRule::Exactly(2);
  remove.run = publisherRemove;
}

const RegisterCommands registeredPublisherCommands(addPublisherCommands);

}  // namespace
}  // namespace dovrane::cli
