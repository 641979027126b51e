/*
 * Turns the service's JSON answers into the structs the CI commands use. Each decoder first
 * requires a JSON object, then reads members through the shared jsonfields readers, and returns at
 * the first failure through DOVRANE_TRY. DecodeVersion collects every entry of "files",
 * DecodeDraft base64-decodes the manifest text, and DecodeChannel parses an optional RFC 3339
 * expiry together with its written offset.
 */
#include "cli/ci_answers.h"

#include <fmt/format.h>

#include "util/encoding.h"
#include "util/json_fields.h"
#include "util/strings.h"

namespace dovrane::cli::ci {
namespace {

using Json = nlohmann::json;

using jsonfields::ForEachObject;
using jsonfields::Member;
using jsonfields::Mismatch;
using jsonfields::TypeName;
constexpr auto readString = jsonfields::ReadString;
constexpr auto readInt = jsonfields::ReadInt;

// Refuses any non-object value with a message that names both the JSON type found and the expected
// type, for example an array where "Version" was wanted.
Status object(const Json& doc, std::string_view type) {
  if (doc.is_object()) return Ok();
  return Fail(Error(fmt::format("json: cannot unmarshal {} into a value of type {}", TypeName(doc), type)));
}

}  // namespace

Result<RecordedVersion> DecodeVersion(const Json& doc) {
  DOVRANE_TRY(object(doc, "Version"));
  RecordedVersion v;
  DOVRANE_TRY(readString(doc, "version", v.version));
  DOVRANE_TRY(ForEachObject(doc, "files", "File", [&](const Json* f) -> Status {
    RecordedFile rf;
    // When f is null, the entry is still appended with empty strings and size 0, so the list keeps
    // one element per entry of "files".
    if (f) {
      DOVRANE_TRY(readString(*f, "name", rf.name));
      DOVRANE_TRY(readString(*f, "sha256", rf.sha256));
      DOVRANE_TRY(readString(*f, "url", rf.url));
      DOVRANE_TRY(readInt(*f, "size", rf.size));
    }
    v.files.push_back(std::move(rf));
    return Ok();
  }));
  return v;
}

Result<std::string> DecodeDraft(const Json& doc) {
  DOVRANE_TRY(object(doc, "ManifestDraft"));
  std::string text;
  DOVRANE_TRY(readString(doc, "manifest", text));
  auto bytes = Base64Decode(text);
  // A bad base64 text is reported under "manifest", so the message names the member it came from.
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
  // An empty expires_at leaves both expiresAt and expiresOffset unset, which the caller prints as
  // no expiry.
  if (!expires.empty()) {
    auto t = ParseRFC3339WithOffset(expires);
    if (!t) return Fail(t.error().Wrap("expires_at"));
    c.expiresAt = t->first;
    c.expiresOffset = t->second;
  }
  return c;
}

}  // namespace dovrane::cli::ci
