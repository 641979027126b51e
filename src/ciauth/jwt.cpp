#include "ciauth/jwt.h"

#include "util/encoding.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::ciauth {
namespace {

// The three dot-separated parts, or nullopt unless there are exactly three.
struct Parts {
  std::string_view header, payload, signature;
};
std::optional<Parts> split(std::string_view raw) {
  auto first = raw.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = raw.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (raw.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return Parts{raw.substr(0, first), raw.substr(first + 1, second - first - 1), raw.substr(second + 1)};
}

std::optional<Json> decodeObject(std::string_view part) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return std::nullopt;
  return ParseObject(*bytes);
}

}  // namespace

std::optional<Json> ParseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Result<UnverifiedJWT> ParseJWT(std::string_view raw) {
  auto parts = split(raw);
  if (!parts) return Failf("malformed jwt: expected 3 parts");
  UnverifiedJWT jwt;
  auto header = decodeObject(parts->header);
  if (!header) return Failf("malformed jwt: header is not base64url-encoded JSON object");
  auto payload = decodeObject(parts->payload);
  if (!payload) return Failf("malformed jwt: payload is not a base64url-encoded JSON object");
  auto sig = Base64URLDecode(parts->signature);
  if (!sig) return Failf("malformed jwt: signature is not base64url");
  jwt.header = std::move(*header);
  jwt.payload = std::move(*payload);
  jwt.signingInput = raw.substr(0, parts->header.size() + 1 + parts->payload.size());
  jwt.signature = std::move(*sig);
  return jwt;
}

Result<std::string> UnverifiedIssuer(std::string_view raw) {
  auto notJWT = [] { return Failf("not a JWT"); };
  auto parts = split(raw);
  if (!parts) return notJWT();
  auto payload = decodeObject(parts->payload);
  if (!payload) return notJWT();
  auto iss = MemberText(*payload, "iss");
  if (!iss) return notJWT();
  return iss->value_or("");
}

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), name)) found = &it.value();
  return found;
}

Result<std::optional<std::string>> MemberText(const Json& obj, std::string_view name) {
  std::optional<std::string> text;
  if (!obj.is_object()) return text;
  // Every member that maps to the field must be text (or null), as Go's
  // decoder checks each one it assigns.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFold(it.key(), name)) continue;
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_string()) return Failf("claim {}: JSON {} where text is expected", Quote(it.key()), v.type_name());
    text = v.get<std::string>();
  }
  return text;
}

}  // namespace dovrane::ciauth
