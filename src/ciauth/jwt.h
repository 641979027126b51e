// Reading a compact JWS (header.payload.signature) before anything of it is
// verified, and reading members of the JSON objects it carries. Nothing read
// here may be trusted until the signature over the signing input has verified.
// Thread-safe (pure functions).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ciauth/claims.h"
#include "util/error.h"

namespace dovrane::ciauth {

using Json = nlohmann::ordered_json;

// The three dot-separated parts of a token, as received (views into it).
struct JWTParts {
  std::string_view header, payload, signature;
  std::string_view signingInput;  // "<header>.<payload>"
};

// nullopt unless the token has exactly three parts.
std::optional<JWTParts> SplitJWT(std::string_view raw);

// One part decoded as unpadded base64url holding a JSON object.
std::optional<Json> DecodeObjectPart(std::string_view part);

struct UnverifiedJWT {
  Json header;            // a JSON object
  Json payload;           // a JSON object
  std::string signature;  // raw signature bytes
};

// Decodes the header and signature of a split token whose payload is
// already decoded. Errors read "malformed jwt: ..." and never contain the
// token.
Result<UnverifiedJWT> DecodeJWT(const JWTParts& parts, Json payload);
// Splits and decodes all three parts.
Result<UnverifiedJWT> ParseJWT(std::string_view raw);

// The payload, unverified, and its "iss" text ("" when absent), for choosing
// the issuer to verify against. Any fault of the token's shape gives
// "not a JWT".
struct UnverifiedIssuerResult {
  JWTParts parts;
  Json payload;
  std::string issuer;
};
Result<UnverifiedIssuerResult> ReadUnverifiedIssuer(std::string_view raw);
Result<std::string> UnverifiedIssuer(std::string_view raw);

// A JSON object text, or nullopt when it is not valid JSON or not an object.
std::optional<Json> ParseObject(std::string_view text);

// The value of a payload member as Go's decoder would fill a field of that
// name: the last member in the document that matches. nullptr when none.
const Json* FindMember(const Json& obj, std::string_view name);

// A text member: nullopt when absent or null; an error naming the claim when
// the value is of another JSON type.
Result<std::optional<std::string>> MemberText(const Json& obj, std::string_view name);

// DecodeClaims for a payload already parsed.
Result<Claims> ClaimsFromPayload(const Json& payload);

}  // namespace dovrane::ciauth
