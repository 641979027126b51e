/*
 * Claims methods that decide whether a verified job may act for a publisher rule. CheckProject
 * runs first in every other check. CheckTag adds a protected tag that starts with the rule's
 * prefix, CheckRelease adds that the tag names the exact version, and CheckPromote and CheckResign
 * look at the job's environment. Every refusal carries ErrNotAllowed.
 */
#include "ciauth/claims.h"

#include "util/quote.h"

namespace dovrane::ciauth {
namespace {

template <typename... Args>
tl::unexpected<Error> refuse(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::Of(ErrNotAllowed, fmt::format(f, std::forward<Args>(args)...)));
}

// Only the exact text "true" counts; "True" or "1" do not.
bool isTrue(const std::string& claim) { return claim == "true"; }

}  // namespace

Status Claims::CheckProject(const Publisher& rule) const {
  if (NormalizeIssuer(rule.Issuer) != Issuer) return refuse("issuer {} is not this publisher's", Issuer);
  // An empty project path in a rule must never match a token that lacks the claim.
  if (rule.GitLabProject.empty() || rule.GitLabProject != ProjectPath)
    return refuse("project {} does not publish this app", ProjectPath);
  if (!rule.GitLabProjectID.empty() && rule.GitLabProjectID != ProjectID)
    return refuse("project {} is id {}, the publisher pins {}", ProjectPath, ProjectID, rule.GitLabProjectID);
  return Ok();
}

Status Claims::CheckTag(const Publisher& rule, std::string_view prefix) const {
  DOVRANE_TRY(CheckProject(rule));
  if (RefType != "tag") return refuse("ref {} is not a tag", Ref);
  if (!isTrue(RefProtected)) return refuse("tag {} is not protected", Ref);
  // An empty prefix refuses every tag rather than matching all of them.
  if (prefix.empty() || !Ref.starts_with(prefix))
    return refuse("tag {} does not start with {}", Ref, Quote(prefix));
  return Ok();
}

Status Claims::CheckRelease(const Publisher& rule, std::string_view prefix,
                            std::string_view version) const {
  DOVRANE_TRY(CheckTag(rule, prefix));
  // The tag must be the prefix followed by the version with nothing after: prefix "v" and version
  // "1.2.3" need the tag "v1.2.3".
  if (Ref != fmt::format("{}{}", prefix, version))
    return refuse("tag {} does not name version {}", Ref, version);
  return Ok();
}

Status Claims::CheckPromote(const Publisher& rule, std::string_view channel) const {
  DOVRANE_TRY(CheckProject(rule));
  if (Environment != channel)
    return refuse("promoting {} needs a job in the environment {}", channel, Quote(channel));
  bool protectedTag = RefType == "tag" && isTrue(RefProtected);
  if (!protectedTag && !isTrue(EnvironmentProtected))
    return refuse("promoting {} needs a protected tag or a protected environment {}", channel,
                  Quote(channel));
  return Ok();
}

Status Claims::CheckResign(const Publisher& rule, std::string_view channel) const {
  DOVRANE_TRY(CheckProject(rule));
  // For channel "stable" the job may run in "stable" or "stable-resign". Either a protected ref of
  // any type or a protected environment is enough.
  std::string resignEnv = std::string(channel) + "-resign";
  if (Environment != channel && Environment != resignEnv)
    return refuse("re-signing {} needs a job in the environment {}", channel, Quote(resignEnv));
  if (!isTrue(RefProtected) && !isTrue(EnvironmentProtected))
    return refuse("re-signing {} needs a protected ref", channel);
  return Ok();
}

}  // namespace dovrane::ciauth
