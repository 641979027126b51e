// The claim rules, as a table: each case starts from a job on a protected
// release tag in the protected "stable" environment and changes what it needs.
#include <gtest/gtest.h>

#include <functional>

#include "ciauth/claims.h"

namespace dovrane::ciauth {
namespace {

// Baseline job that passes every rule against rule(): a protected tag v1.2.3 with the prefix "v",
// in the protected environment "stable". Flags such as RefProtected are text, and the table shows
// that only the exact text "true" counts as protected ("True", "false" and "" do not).
Claims releaseJob() {
  Claims c;
  c.Issuer = "https://gitlab.example";
  c.ProjectID = "42";
  c.ProjectPath = "group/app";
  c.Ref = "v1.2.3";
  c.RefType = "tag";
  c.RefProtected = "true";
  c.PipelineID = "1001";
  c.JobID = "5005";
  c.Environment = "stable";
  c.EnvironmentProtected = "true";
  return c;
}

// Publisher matching releaseJob. Its issuer carries a trailing slash that the claim's issuer
// lacks, so the baseline passing shows issuers are compared after normalising, though case still
// matters. Its pinned project id "42" is the one the id rows vary against.
Publisher rule() { return {"gitlab", "https://gitlab.example/", "group/app", "42"}; }

enum class Act { kProject, kTag, kRelease, kPromote, kResign };

// One table row. job and rule mutate fresh copies of the baseline claims and publisher. prefix,
// version and channel default to values that the baseline tag v1.2.3 and environment "stable"
// satisfy, so a row overrides only what it tests.
struct Case {
  const char* name;
  Act act;
  std::function<void(Claims&)> job;
  std::function<void(Publisher&)> rule;
  std::string want;  // "" passes; else the message after "ci token not allowed: "
  std::string prefix = "v";
  std::string version = "1.2.3";
  std::string channel = "stable";
};

// No-op mutators for rows that change only one side.
void keep(Claims&) {}
void keepRule(Publisher&) {}

// A protected branch: not a tag, but protected.
void protectedBranch(Claims& c) {
  // Sets only the ref fields and leaves the environment fields to the caller, so rows can pair a
  // protected branch with either environment state.
  c.Ref = "main";
  c.RefType = "branch";
  c.RefProtected = "true";
}

// Dispatches the row to the Claims check its Act names; the final return is reached only for a
// value outside the enum.
Status run(const Case& tc, const Claims& c, const Publisher& r) {
  switch (tc.act) {
    case Act::kProject: return c.CheckProject(r);
    case Act::kTag: return c.CheckTag(r, tc.prefix);
    case Act::kRelease: return c.CheckRelease(r, tc.prefix, tc.version);
    case Act::kPromote: return c.CheckPromote(r, tc.channel);
    case Act::kResign: return c.CheckResign(r, tc.channel);
  }
  return Ok();
}

TEST(ClaimRules, Table) {
  const std::vector<Case> cases = {
      // The project rule.
      {"project matches", Act::kProject, keep, keepRule, ""},
      {"rule issuer without slash", Act::kProject, keep, [](Publisher& r) { r.Issuer = " https://gitlab.example "; }, ""},
      {"other issuer", Act::kProject, [](Claims& c) { c.Issuer = "https://other.example"; }, keepRule,
       "issuer https://other.example is not this publisher's"},
      {"issuer differs in case", Act::kProject, keep, [](Publisher& r) { r.Issuer = "https://GitLab.example"; },
       "issuer https://gitlab.example is not this publisher's"},
      {"other project", Act::kProject, [](Claims& c) { c.ProjectPath = "group/other"; }, keepRule,
       "project group/other does not publish this app"},
      {"project path differs in case", Act::kProject, [](Claims& c) { c.ProjectPath = "Group/App"; }, keepRule,
       "project Group/App does not publish this app"},
      {"empty rule project matches nothing", Act::kProject, [](Claims& c) { c.ProjectPath = ""; },
       [](Publisher& r) { r.GitLabProject = ""; }, "project  does not publish this app"},
      {"empty rule project id pins nothing", Act::kProject, [](Claims& c) { c.ProjectID = "77"; },
       [](Publisher& r) { r.GitLabProjectID = ""; }, ""},
      {"pinned id differs", Act::kProject, [](Claims& c) { c.ProjectID = "43"; }, keepRule,
       "project group/app is id 43, the publisher pins 42"},
      {"pinned id, token without id", Act::kProject, [](Claims& c) { c.ProjectID = ""; }, keepRule,
       "project group/app is id , the publisher pins 42"},

      // Publishing.
      {"protected tag with prefix", Act::kTag, keep, keepRule, ""},
      {"tag rule checks the project first", Act::kTag, [](Claims& c) { c.ProjectPath = "x/y"; }, keepRule,
       "project x/y does not publish this app"},
      {"protected branch cannot publish", Act::kTag, protectedBranch, keepRule, "ref main is not a tag"},
      {"unprotected tag", Act::kTag, [](Claims& c) { c.RefProtected = "false"; }, keepRule,
       "tag v1.2.3 is not protected"},
      {"protected only when exactly true", Act::kTag, [](Claims& c) { c.RefProtected = "True"; }, keepRule,
       "tag v1.2.3 is not protected"},
      {"other prefix", Act::kTag, keep, keepRule, "tag v1.2.3 does not start with \"release-\"", "release-"},
      {"empty prefix refuses", Act::kTag, keep, keepRule, "tag v1.2.3 does not start with \"\"", ""},
      {"release names the version", Act::kRelease, keep, keepRule, ""},
      {"release of another version", Act::kRelease, keep, keepRule, "tag v1.2.3 does not name version 1.2.4",
       "v", "1.2.4"},
      {"tag with a suffix", Act::kRelease, [](Claims& c) { c.Ref = "v1.2.3-rc1"; }, keepRule,
       "tag v1.2.3-rc1 does not name version 1.2.3"},
      {"release checks the tag first", Act::kRelease, [](Claims& c) { c.RefType = "branch"; }, keepRule,
       "ref v1.2.3 is not a tag"},

      // Promoting.
      {"promote from a protected tag", Act::kPromote, [](Claims& c) { c.EnvironmentProtected = "false"; },
       keepRule, ""},
      {"promote checks the project first", Act::kPromote, [](Claims& c) { c.Issuer = "https://x"; }, keepRule,
       "issuer https://x is not this publisher's"},
      {"promote from another environment", Act::kPromote, [](Claims& c) { c.Environment = "beta"; }, keepRule,
       "promoting stable needs a job in the environment \"stable\""},
      {"resign environment cannot promote", Act::kPromote, [](Claims& c) { c.Environment = "stable-resign"; },
       keepRule, "promoting stable needs a job in the environment \"stable\""},
      {"protected branch, unprotected environment", Act::kPromote,
       [](Claims& c) {
         // The branch is protected but is not a tag, and the environment is unprotected, so
         // promote has neither of the two protections it accepts.
         protectedBranch(c);
         c.EnvironmentProtected = "false";
       },
       keepRule, "promoting stable needs a protected tag or a protected environment \"stable\""},
      {"protected branch, protected environment", Act::kPromote, protectedBranch, keepRule, ""},
      {"unprotected tag, protected environment", Act::kPromote, [](Claims& c) { c.RefProtected = "false"; },
       keepRule, ""},
      {"nothing protected", Act::kPromote,
       [](Claims& c) {
         c.RefProtected = "false";
         // An empty flag counts as unprotected, just like "false".
         c.EnvironmentProtected = "";
       },
       keepRule, "promoting stable needs a protected tag or a protected environment \"stable\""},

      // Re-signing.
      {"resign from the channel's environment", Act::kResign,
       [](Claims& c) {
         // Re-signing needs a protected ref and the channel's environment rather than a tag, so a
         // protected branch passes even with the environment unprotected.
         protectedBranch(c);
         c.EnvironmentProtected = "false";
       },
       keepRule, ""},
      {"resign from the -resign environment", Act::kResign,
       [](Claims& c) {
         protectedBranch(c);
         // The channel's "-resign" environment is accepted here, though promote refuses it.
         c.Environment = "stable-resign";
         c.EnvironmentProtected = "false";
       },
       keepRule, ""},
      {"resign from another environment", Act::kResign, [](Claims& c) { c.Environment = "beta-resign"; },
       keepRule, "re-signing stable needs a job in the environment \"stable-resign\""},
      {"resign from an unprotected ref", Act::kResign,
       [](Claims& c) {
         // Neither the ref nor the environment is protected, so the refusal names the missing
         // protected ref.
         c.RefProtected = "false";
         c.EnvironmentProtected = "false";
       },
       keepRule, "re-signing stable needs a protected ref"},
      {"resign from a protected environment", Act::kResign,
       [](Claims& c) {
         // An unprotected branch still passes because the baseline environment stays protected,
         // which stands in for a protected ref.
         c.RefType = "branch";
         c.RefProtected = "false";
       },
       keepRule, ""},
      {"resign checks the project first", Act::kResign, keep, [](Publisher& r) { r.GitLabProjectID = "1"; },
       "project group/app is id 42, the publisher pins 1"},
  };
  for (const auto& tc : cases) {
    // Labels any failure with the row's name, since every row shares this loop.
    SCOPED_TRACE(tc.name);
    // A fresh baseline per row, so one row's changes cannot leak into the next.
    Claims c = releaseJob();
    tc.job(c);
    Publisher r = rule();
    tc.rule(r);
    Status st = run(tc, c, r);
    if (tc.want.empty()) {
      // The streamed message is built only when the check fails, so error() is read only from a
      // failed status.
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // ASSERT ends the test here, so error() is never read from a passing status.
    ASSERT_FALSE(st);
    // Every refusal carries the ErrNotAllowed kind and the fixed prefix before the row's text.
    EXPECT_TRUE(st.error().Is(ErrNotAllowed));
    EXPECT_EQ(st.error().message(), "ci token not allowed: " + tc.want);
  }
}

TEST(ClaimRules, ActorName) {
  // The actor joins project path, ref and job id as ci:path@ref#job, here group/app, v1.2.3 and
  // 5005.
  EXPECT_EQ(releaseJob().Actor(), "ci:group/app@v1.2.3#5005");
}

// Normalising trims surrounding whitespace and every trailing slash but keeps inner path segments,
// so "/" and blank input both end up empty.
TEST(NormalizeIssuer, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://gitlab.com", "https://gitlab.com"},
      {"https://gitlab.com/", "https://gitlab.com"},
      {"  https://gitlab.com///\n", "https://gitlab.com"},
      {"https://gitlab.example/sub/", "https://gitlab.example/sub"},
      {"/", ""},
      {"   ", ""},
      {"", ""},
  };
  // Streams the input so that a failure names its row.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeIssuer(in), want) << in;
}

}  // namespace
}  // namespace dovrane::ciauth
