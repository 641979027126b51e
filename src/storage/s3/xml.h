// Just enough XML reading for S3 and STS answers: the elements of a given
// name, in document order, and their text with entities decoded. Their
// documents are machine-written, without comments, CDATA or DTDs; no general
// parser is needed for a handful of fields.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrane::storage::s3 {

// The raw content of every <name>...</name> (or "" for <name/>) in doc, in
// order, entities left as they are: the elements inside can be read with
// the functions below. An element of the same name nested in another is not
// reported separately (S3's answers have none).
std::vector<std::string_view> XmlElements(std::string_view doc, std::string_view name);
// The text inside the first <name>...</name> (or "" for <name/>), entities
// decoded, or nullopt.
std::optional<std::string> XmlText(std::string_view doc, std::string_view name);
// Decodes the five named entities and numeric character references; text
// that is not a well-formed reference stays as it is.
std::string XmlDecode(std::string_view text);
// True when the text is an XML error document: it starts (after blanks and a
// BOM) with "<" and has a Code element.
bool LooksLikeXml(std::string_view doc);

}  // namespace dovrane::storage::s3
