#include "ciauth/claims.h"

#include "ciauth/jwt.h"
#include "util/strings.h"

namespace dovrane::ciauth {

std::string NormalizeIssuer(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<Claims> DecodeClaims(std::string_view payloadJSON) {
  auto payload = ParseObject(payloadJSON);
  if (!payload) return Failf("id token claims: not a JSON object");
  return ClaimsFromPayload(*payload);
}

Result<Claims> ClaimsFromPayload(const Json& payload) {
  Claims c;
  const std::pair<const char*, std::string Claims::*> fields[] = {
      {"iss", &Claims::Issuer},
      {"project_id", &Claims::ProjectID},
      {"project_path", &Claims::ProjectPath},
      {"ref", &Claims::Ref},
      {"ref_type", &Claims::RefType},
      {"ref_protected", &Claims::RefProtected},
      {"pipeline_id", &Claims::PipelineID},
      {"job_id", &Claims::JobID},
      {"sha", &Claims::SHA},
      {"user_login", &Claims::UserLogin},
      {"environment", &Claims::Environment},
      {"environment_protected", &Claims::EnvironmentProtected},
  };
  for (const auto& [name, field] : fields) {
    auto text = MemberText(payload, name);
    if (!text) return Fail(text.error().Wrap("id token claims"));
    if (*text) c.*field = std::move(**text);
  }
  return c;
}

}  // namespace dovrane::ciauth
