/*
 * Reads a compact token before anything in it is trusted. SplitJWT cuts it into views at its two
 * dots, DecodeObjectPart and ParseObject turn a part into a JSON object, and DecodeJWT adds the
 * header and signature to a payload decoded earlier, so ReadUnverifiedIssuer's decoding is not
 * repeated. Member lookups match names case-insensitively and let the last matching member win,
 * the way Go's decoder fills a struct.
 */
#include "ciauth/jwt.h"

#include "util/encoding.h"
#include "util/json_read.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::ciauth {

std::optional<JWTParts> SplitJWT(std::string_view raw) {
  auto first = raw.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = raw.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // A third dot is refused, so "a.b.c" splits into "a", "b" and "c" with signing input "a.b",
  // while "a.b.c.d" gives nullopt. All the views point into raw, which must outlive the result.
  if (raw.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return JWTParts{raw.substr(0, first), raw.substr(first + 1, second - first - 1), raw.substr(second + 1),
                  raw.substr(0, second)};
}

std::optional<Json> ParseObject(std::string_view text) {
  auto j = ParseJson<Json>(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::optional<Json> DecodeObjectPart(std::string_view part) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return std::nullopt;
  return ParseObject(*bytes);
}

Result<UnverifiedJWT> DecodeJWT(const JWTParts& parts, Json payload) {
  UnverifiedJWT jwt;
  auto header = DecodeObjectPart(parts.header);
  if (!header) return Failf("malformed jwt: header is not a base64url-encoded JSON object");
  auto sig = Base64URLDecode(parts.signature);
  if (!sig) return Failf("malformed jwt: signature is not base64url");
  jwt.header = std::move(*header);
  jwt.payload = std::move(payload);
  jwt.signature = std::move(*sig);
  return jwt;
}

Result<UnverifiedJWT> ParseJWT(std::string_view raw) {
  auto parts = SplitJWT(raw);
  if (!parts) return Failf("malformed jwt: expected 3 parts");
  auto payload = DecodeObjectPart(parts->payload);
  if (!payload) return Failf("malformed jwt: payload is not a base64url-encoded JSON object");
  return DecodeJWT(*parts, std::move(*payload));
}

Result<UnverifiedIssuerResult> ReadUnverifiedIssuer(std::string_view raw) {
  // Every failure here, an "iss" that is not text included, gives the same "not a JWT" error.
  auto notJWT = [] { return Failf("not a JWT"); };
  auto parts = SplitJWT(raw);
  if (!parts) return notJWT();
  auto payload = DecodeObjectPart(parts->payload);
  if (!payload) return notJWT();
  auto iss = MemberText(*payload, "iss");
  if (!iss) return notJWT();
  // A missing or null "iss" gives an empty issuer text rather than an error.
  return UnverifiedIssuerResult{*parts, std::move(*payload), iss->value_or("")};
}

Result<std::string> UnverifiedIssuer(std::string_view raw) {
  DOVRANE_ASSIGN(auto r, ReadUnverifiedIssuer(raw));
  return std::move(r.issuer);
}

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) found = &it.value();
  return found;
}

namespace {

// Assigns one member to a text field as Go's decoder does: null leaves the
// field as it is, any other non-text value is an error.
Status assignText(const std::string& key, const Json& v, std::optional<std::string>& field) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Failf("claim {}: JSON {} where text is expected", Quote(key), v.type_name());
  field = v.get<std::string>();
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> MemberText(const Json& obj, std::string_view name) {
  std::optional<std::string> text;
  if (!obj.is_object()) return text;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) DOVRANE_TRY(assignText(it.key(), it.value(), text));
  return text;
}

Result<Claims> ClaimsFromPayload(const Json& payload) {
  static constexpr std::pair<std::string_view, std::string Claims::*> kFields[] = {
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
  Claims c;
  if (!payload.is_object()) return Failf("id token claims: not a JSON object");
  // One pass over the members, in document order, so that the last of
  // several matching members wins.
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // The names in kFields differ even when case is ignored, so a member matches at most one field
    // and the break only ends the search.
    for (const auto& [name, field] : kFields) {
      if (!EqualFold(it.key(), name)) continue;
      std::optional<std::string> text;
      auto st = assignText(it.key(), it.value(), text);
      // A non-text value, such as a JSON boolean for ref_protected, fails the whole payload; flags
      // are kept as text and compared with "true" by the rule checks.
      if (!st) return Fail(st.error().Wrap("id token claims"));
      if (text) c.*field = std::move(*text);
      break;
    }
  }
  return c;
}

}  // namespace dovrane::ciauth
