// Small text helpers shared by every module. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrane {

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of ASCII white space; no empty entries.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case only

// Go's strconv.ParseInt(s, 10, 64) and ParseBool, with their error texts.
Result<int64_t> ParseInt64(std::string_view s);
Result<bool> ParseBool(std::string_view s);

}  // namespace dovrane
