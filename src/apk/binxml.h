// Android's binary XML (as in a compiled AndroidManifest.xml): a string pool,
// a map from attribute names to resource IDs, and a flat stream of element
// chunks. Decoded into a flat list of elements with their depth; values stay
// typed (they are turned into text by the reader of the manifest).
//
// The document holds views into the bytes it was parsed from: they must
// outlive it. Read-only after parsing; safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apk/string_pool.h"

namespace dovrane::apk {

inline constexpr uint32_t kNoString = 0xFFFFFFFF;

struct XmlAttribute {
  uint32_t ns = kNoString;    // string index of the namespace URI
  uint32_t name = 0;          // string index
  uint32_t resId = 0;         // the attribute's resource ID, 0 when none
  uint32_t raw = kNoString;   // string index of the raw text
  uint8_t type = 0;           // Res_value data type
  uint32_t data = 0;
};

struct XmlElement {
  uint32_t ns = kNoString;
  uint32_t name = 0;
  int depth = 0;  // 1 for the root
  size_t firstAttribute = 0;
  size_t attributeCount = 0;
};

struct XmlDocument {
  StringPool strings;
  std::vector<XmlElement> elements;  // in document order
  std::vector<XmlAttribute> attributes;
};

// Parses a compiled XML document. Every string index that an element or
// attribute holds is checked to be inside the pool.
Result<XmlDocument> ParseBinaryXml(std::string_view data);

}  // namespace dovrane::apk
