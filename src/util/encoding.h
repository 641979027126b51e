// Byte encodings: standard and URL base64, base32, hex. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane {

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; '\r' and '\n' anywhere are skipped. Errors
// read "illegal base64 data at input byte N" (N counts the input as given).
Result<std::string> Base64Decode(std::string_view text);
// URL alphabet without padding (JWT parts).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

// RFC 4648 base32, upper-case alphabet, no padding.
std::string Base32Encode(std::string_view bytes);

std::string HexEncode(std::string_view bytes);  // lower-case
std::string HexEncodeUpper(std::string_view bytes);
// The same, appended to out (escapes such as "%2F" or "\u003c").
void HexEncodeTo(std::string& out, std::string_view bytes);
void HexEncodeUpperTo(std::string& out, std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace dovrane
