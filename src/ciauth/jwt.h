// Reading a compact JWS (header.payload.signature) before anything of it is
// verified, and reading members of the JSON objects it carries. Nothing read
// here may be trusted until the signature over SigningInput has verified.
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

struct UnverifiedJWT {
  Json header;             // a JSON object
  Json payload;            // a JSON object
  std::string_view signingInput;  // "<header>.<payload>" as received (points into the raw token)
  std::string signature;   // raw signature bytes
};

// Splits the raw token into its three parts and decodes them: each part
// unpadded base64url, header and payload JSON objects. Errors read
// "malformed jwt: ..." and never contain the token.
Result<UnverifiedJWT> ParseJWT(std::string_view raw);

// The "iss" of the payload, unverified, for choosing the issuer to verify
// against; absent gives "". Any fault of the token's shape gives "not a JWT".
Result<std::string> UnverifiedIssuer(std::string_view raw);

// A JSON object text, or nullopt when it is not valid JSON or not an object.
std::optional<Json> ParseObject(std::string_view text);

// The value of a payload member as Go's decoder would fill a field of that
// name: a member named exactly so, or else equal without regard to ASCII
// case, the last one in the document winning. nullptr when there is none.
const Json* FindMember(const Json& obj, std::string_view name);

// A text member: nullopt when absent or null; an error naming the claim when
// the value is of another JSON type.
Result<std::optional<std::string>> MemberText(const Json& obj, std::string_view name);

// DecodeClaims for a payload already parsed.
Result<Claims> ClaimsFromPayload(const Json& payload);

}  // namespace dovrane::ciauth
