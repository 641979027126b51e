// Reading members of decoded JSON objects the way the system's documents
// and answers are read everywhere (Go's decoder rules): a member matches by
// its exact name, else case-insensitively; null counts as absent; a value of
// the wrong type is "json: cannot unmarshal <type> into field <name> of type
// <want>". Thread-safe (no state).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::jsonfields {

using Json = nlohmann::json;

// The member, or null when it is absent or JSON null.
const Json* Member(const Json& obj, std::string_view name);
// Go's name of a JSON value's type: string, number, bool, array, object, null.
const char* TypeName(const Json& v);
Error Mismatch(const Json& v, std::string_view field, std::string_view type);
// Leave out unchanged when the member is absent.
Status ReadString(const Json& obj, std::string_view name, std::string& out);
Status ReadInt(const Json& obj, std::string_view name, int64_t& out);
// Calls fn for each element of the array member, in order: with the element
// when it is an object, with null for a JSON null (a zero value in Go).
// Absent: no call. type is the element's Go type, named in mismatches.
Status ForEachObject(const Json& obj, std::string_view name, std::string_view type,
                     const std::function<Status(const Json*)>& fn);

}  // namespace dovrane::jsonfields
