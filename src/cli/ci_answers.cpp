#include "cli/ci_answers.h"

#include <fmt/format.h>

#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::cli::ci {
namespace {

using Json = nlohmann::json;

const Json* member(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i)
      if (EqualFold(i.key(), name)) it = i;
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const char* typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error mismatch(const Json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), field, type));
}

Status object(const Json& doc, std::string_view type) {
  if (doc.is_object()) return Ok();
  return Fail(Error(fmt::format("json: cannot unmarshal {} into a value of type {}", typeName(doc), type)));
}

Status readString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(mismatch(*v, name, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status readInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = member(obj, name);
  if (!v) return Ok();
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return Ok();
  }
  return Fail(mismatch(*v, name, "int64"));
}

}  // namespace

Result<RecordedVersion> DecodeVersion(const Json& doc) {
  DOVRANE_TRY(object(doc, "Version"));
  RecordedVersion v;
  DOVRANE_TRY(readString(doc, "version", v.version));
  if (const Json* files = member(doc, "files")) {
    if (!files->is_array()) return Fail(mismatch(*files, "files", "[]File"));
    for (const Json& f : *files) {
      RecordedFile rf;
      if (!f.is_null()) {
        if (!f.is_object()) return Fail(mismatch(f, "files", "File"));
        DOVRANE_TRY(readString(f, "name", rf.name));
        DOVRANE_TRY(readString(f, "sha256", rf.sha256));
        DOVRANE_TRY(readString(f, "url", rf.url));
        DOVRANE_TRY(readInt(f, "size", rf.size));
      }
      v.files.push_back(std::move(rf));
    }
  }
  return v;
}

Result<std::string> DecodeDraft(const Json& doc) {
  DOVRANE_TRY(object(doc, "ManifestDraft"));
  std::string text;
  DOVRANE_TRY(readString(doc, "manifest", text));
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(bytes.error().Wrap("manifest"));
  return bytes;
}

Result<MovedChannel> DecodeChannel(const Json& doc) {
  DOVRANE_TRY(object(doc, "Channel"));
  MovedChannel c;
  DOVRANE_TRY(readString(doc, "version", c.version));
  DOVRANE_TRY(readInt(doc, "serial", c.serial));
  std::string expires;
  DOVRANE_TRY(readString(doc, "expires_at", expires));
  if (!expires.empty()) {
    auto t = ParseRFC3339WithOffset(expires);
    if (!t) return Fail(t.error().Wrap("expires_at"));
    c.expiresAt = t->first;
    c.expiresOffset = t->second;
  }
  return c;
}

}  // namespace dovrane::cli::ci
