/*
 * Helpers that read typed fields from a parsed JSON object in the style of Go's encoding/json.
 * Member finds a field, exactly or ignoring case, and treats null as absent. The Read and ForEach
 * functions leave the output untouched when the field is absent, and report a type mismatch with
 * Go's "cannot unmarshal" wording.
 */
#include "util/json_fields.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace dovrane::jsonfields {

const Json* Member(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  // Falls back to a case-insensitive scan only when no exact key exists; the loop runs to the end,
  // so the last matching key wins.
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i)
      if (EqualFold(i.key(), name)) it = i;
  }
  // A null member is reported as absent, so callers keep their defaults.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const char* TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error Mismatch(const Json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, type));
}

Status ReadString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(Mismatch(*v, name, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = Member(obj, name);
  if (!v) return Ok();
  // Only integers that fit int64 are accepted: an unsigned value above INT64_MAX and any
  // fractional number are mismatches.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return Ok();
  }
  return Fail(Mismatch(*v, name, "int64"));
}

Status ForEachObject(const Json& obj, std::string_view name, std::string_view type,
                     const std::function<Status(const Json*)>& fn) {
  const Json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(Mismatch(*v, name, fmt::format("[]{}", type)));
  for (const Json& e : *v) {
    // Null elements are passed to fn as nullptr instead of being treated as a mismatch; fn decides
    // what they mean.
    if (e.is_null()) {
      DOVRANE_TRY(fn(nullptr));
      continue;
    }
    // The first non-object element ends the walk with a mismatch naming the element's own type.
    if (!e.is_object()) return Fail(Mismatch(e, name, type));
    DOVRANE_TRY(fn(&e));
  }
  return Ok();
}

}  // namespace dovrane::jsonfields
