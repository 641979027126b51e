// The verified claims of a CI job's ID token, and the rules that decide
// whether such a job may act for one trusted publisher of an app (publish a
// version, promote a channel, re-sign a channel's manifest).
// Thread-safe: value types and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::ciauth {

// Every claim-rule refusal, and the refusal of an issuer that is not trusted,
// is built on this kind; the service turns it into its forbidden kind.
inline const Sentinel ErrNotAllowed{"ci token not allowed"};

// An issuer URL in the one form used for lookups and comparisons: surrounding
// white space trimmed, then every trailing "/" removed.
std::string NormalizeIssuer(std::string_view url);

// One trusted-publisher rule as the claim rules see it (the service builds
// it from a stored publisher row).
struct Publisher {
  std::string Provider;
  std::string Issuer;
  std::string GitLabProject;    // project path, "group/project" or deeper
  std::string GitLabProjectID;  // numeric id as text; empty pins nothing
};

struct Claims {
  std::string Issuer;                // "iss"
  std::string ProjectID;             // "project_id"
  std::string ProjectPath;           // "project_path"
  std::string Ref;                   // "ref"
  std::string RefType;               // "ref_type"
  std::string RefProtected;          // "ref_protected"
  std::string PipelineID;            // "pipeline_id"
  std::string JobID;                 // "job_id"
  std::string SHA;                   // "sha"
  std::string UserLogin;             // "user_login"
  std::string Environment;           // "environment"
  std::string EnvironmentProtected;  // "environment_protected"

  // The job's audit name: "ci:<project path>@<ref>#<job id>".
  std::string Actor() const { return "ci:" + ProjectPath + "@" + Ref + "#" + JobID; }

  // Each returns Ok when this job satisfies the rule for the act, else an
  // ErrNotAllowed error saying why. All comparisons are exact.
  Status CheckProject(const Publisher& rule) const;
  // Publishing: a protected tag that starts with the (non-empty) prefix.
  Status CheckTag(const Publisher& rule, std::string_view prefix) const;
  // Publishing one version: the tag is exactly prefix + version.
  Status CheckRelease(const Publisher& rule, std::string_view prefix, std::string_view version) const;
  // Moving a channel: a job in the channel's environment, on a protected tag
  // or in a protected environment.
  Status CheckPromote(const Publisher& rule, std::string_view channel) const;
  // Re-signing a channel: a job in the channel's environment (or its
  // "-resign" one), on a protected ref or in a protected environment.
  Status CheckResign(const Publisher& rule, std::string_view channel) const;
};

// Reads the claims from a token payload (a JSON object). A claim of the
// table above whose value is not a JSON string (null aside, which counts as
// absent) fails the decoding; other members are ignored. Member names match
// exactly, or else without regard to ASCII case. Issuer is returned as
// signed, not normalized.
Result<Claims> DecodeClaims(std::string_view payloadJSON);

}  // namespace dovrane::ciauth
