// The XML of S3 and STS answers (listings, error documents, credentials),
// read with expat into a small tree. These answers come from the network,
// so the reader is a real XML parser: entities, character references and
// CDATA sections are decoded, namespaces are read (an element is known by
// its local name), and a document that is malformed or cut short is an
// error rather than whatever a scan of it would have found. A document type
// declaration is refused (S3 sends none, and it is where entity expansion
// attacks live), and the tree is bounded in depth and in elements.
// Thread-safe: pure functions over values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrane::storage::s3 {

// The deepest nesting and the most elements a document may hold. A listing
// page of 1000 keys holds about 12,000 elements, four deep.
inline constexpr int kXmlMaxDepth = 32;
inline constexpr size_t kXmlMaxElements = 1 << 17;

// One element: its local name, the text directly inside it (character data
// and CDATA sections in order, with what its child elements hold left out),
// and its child elements in document order. Attributes are not kept.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* Child(std::string_view name) const;
  // The text of the first child of that name, or nullopt.
  std::optional<std::string> ChildText(std::string_view name) const;
  // The first element of that name below this one, depth first in document
  // order, or null.
  const XmlElement* Find(std::string_view name) const;
  // The text of Find(name), or nullopt.
  std::optional<std::string> FindText(std::string_view name) const;
};

// The root element of doc. A UTF-8 byte order mark and blanks before the
// document are skipped. Errors: "xml: <what> at line L, column C" for a
// malformed or incomplete document, and for one past the bounds above or
// with a document type declaration.
Result<XmlElement> ParseXml(std::string_view doc);

// The root of doc when it is an S3 or STS error document: well-formed XML
// with a Code element somewhere; nullopt for anything else (an HTML page of
// a proxy, plain text, a cut document).
std::optional<XmlElement> ErrorDocument(std::string_view doc);

}  // namespace dovrane::storage::s3
