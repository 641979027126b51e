// Reading the manifest of an APK: the few attributes the service records or
// refuses on, each in the text form the binary XML gives it, resolved through
// the resource table when it is a reference. Exposed for tests and fuzz
// targets; the service calls Inspect (apk.h).
//
// Thread-safe: values only. Attribute reads may throw DecodeFault (arsc.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apk/apk.h"
#include "apk/arsc.h"
#include "apk/binxml.h"
#include "apk/zip.h"

namespace dovrane::apk {

inline constexpr size_t kManifestLimit = 4194304;
inline constexpr size_t kResourcesLimit = 67108864;

// One attribute: its decoded text (absent when the element does not carry
// it) and the table that resolves "@0x…" references (may be null).
class Attr {
 public:
  Attr() = default;
  Attr(std::optional<std::string> text, const ResourceTable* table) : text_(std::move(text)), table_(table) {}

  bool Present() const { return text_.has_value(); }
  // Absent: "", 0, false without error.
  Result<std::string> Text() const;
  Result<int32_t> Int32() const;
  Result<bool> Bool() const;

 private:
  // The referenced resource's value, or an error when it does not resolve.
  Result<ResValue> resolve() const;

  std::optional<std::string> text_;
  const ResourceTable* table_ = nullptr;
};

// The attributes of the decoded manifest.
struct Manifest {
  Attr Package, Split, VersionCode, VersionCodeMajor, VersionName, IsSplitRequired;
  Attr MinSDK, TargetSDK;
  Attr Label, TestOnly;
};

// The decoded text form of an attribute value: strings as they are, integers
// in base 10, booleans as true/false, references as "@0x" and 8 hex digits.
std::string attributeText(const XmlDocument& doc, const XmlAttribute& a);

// Decodes the manifest document; fails when its root is not <manifest>.
Result<Manifest> decodeManifest(const XmlDocument& doc, const ResourceTable* table);

// Cleaned text of an attribute: unresolved, invalid UTF-8 or read errors give
// "", white space trimmed, control characters removed, at most n characters.
std::string text(const Attr& a, size_t n);

// Everything Inspect reads from the manifest (the signer fields stay empty).
Result<Info> readManifest(const ZipArchive& zip);

}  // namespace dovrane::apk
