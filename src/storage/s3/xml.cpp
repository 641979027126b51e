#include "storage/s3/xml.h"

#include <charconv>

#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character of a numeric reference ("#65", "#x41"), or nullopt when it
// is not one XML allows.
std::optional<uint32_t> numericRef(std::string_view ent) {
  if (ent.size() < 2 || ent[0] != '#') return std::nullopt;
  ent.remove_prefix(1);
  int base = 10;
  if (ent[0] == 'x') {
    base = 16;
    ent.remove_prefix(1);
  }
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(ent.data(), ent.data() + ent.size(), cp, base);
  if (ent.empty() || ec != std::errc() || end != ent.data() + ent.size()) return std::nullopt;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

struct Tag {
  size_t open;      // position of '<'
  size_t close;     // position of the '>' that ends the start tag
  bool selfClosing;
};

// The next start tag <name ...> or <name/> at or after pos.
std::optional<Tag> findStart(std::string_view doc, std::string_view name, size_t pos) {
  while (true) {
    size_t open = doc.find('<', pos);
    if (open == doc.npos) return std::nullopt;
    std::string_view rest = doc.substr(open + 1);
    if (rest.substr(0, name.size()) == name && rest.size() > name.size()) {
      char after = rest[name.size()];
      if (after == '/' || after == '>' || after == ' ' || after == '\t' || after == '\r' || after == '\n') {
        size_t close = doc.find('>', open);
        if (close == doc.npos) return std::nullopt;
        return Tag{open, close, doc[close - 1] == '/'};
      }
    }
    pos = open + 1;
  }
}

}  // namespace

std::string XmlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : s.npos;
    if (semi == s.npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "amp") out.push_back('&');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (auto cp = numericRef(ent)) appendUtf8(out, *cp);
    else {
      out.push_back('&');
      continue;
    }
    i = semi;
  }
  return out;
}

std::vector<std::string_view> XmlElements(std::string_view doc, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string end = "</" + std::string(name) + ">";
  size_t pos = 0;
  while (auto tag = findStart(doc, name, pos)) {
    if (tag->selfClosing) {
      out.emplace_back();
      pos = tag->close + 1;
      continue;
    }
    size_t stop = doc.find(end, tag->close + 1);
    if (stop == doc.npos) break;
    out.push_back(doc.substr(tag->close + 1, stop - tag->close - 1));
    pos = stop + end.size();
  }
  return out;
}

std::optional<std::string> XmlText(std::string_view doc, std::string_view name) {
  auto tag = findStart(doc, name, 0);
  if (!tag) return std::nullopt;
  if (tag->selfClosing) return std::string();
  const std::string end = "</" + std::string(name) + ">";
  size_t stop = doc.find(end, tag->close + 1);
  if (stop == doc.npos) return std::nullopt;
  return XmlDecode(doc.substr(tag->close + 1, stop - tag->close - 1));
}

bool LooksLikeXml(std::string_view doc) {
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  doc = TrimSpace(doc);
  return !doc.empty() && doc[0] == '<' && XmlText(doc, "Code").has_value();
}

}  // namespace dovrane::storage::s3
