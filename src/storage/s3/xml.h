// Just enough XML reading for S3 and STS answers: the text of the first
// element with a given name, entities decoded. Their documents are flat and
// machine-written; no general parser is needed for a handful of fields.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrane::storage::s3 {

// The text inside the first <name>...</name> (or "" for <name/>), or nullopt.
std::optional<std::string> XmlText(std::string_view doc, std::string_view name);
// True when the text is an XML error document: it starts (after blanks and a
// BOM) with "<" and has a Code element.
bool LooksLikeXml(std::string_view doc);

}  // namespace dovrane::storage::s3
