/*
 * Puts issuer URLs into comparison form and decodes a token payload, parsed as a JSON object, into
 * claims.
 */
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

}  // namespace dovrane::ciauth
