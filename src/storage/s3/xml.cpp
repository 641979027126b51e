#include "storage/s3/xml.h"

#include <cstdlib>

#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == s.npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "amp") out.push_back('&');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      std::string num(ent.substr(1));
      bool hex = !num.empty() && (num[0] == 'x' || num[0] == 'X');
      unsigned long cp = std::strtoul(num.c_str() + (hex ? 1 : 0), nullptr, hex ? 16 : 10);
      appendUtf8(out, cp);
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

}  // namespace

std::optional<std::string> XmlText(std::string_view doc, std::string_view name) {
  size_t pos = 0;
  while (true) {
    size_t open = doc.find('<', pos);
    if (open == doc.npos) return std::nullopt;
    std::string_view rest = doc.substr(open + 1);
    if (rest.substr(0, name.size()) == name && rest.size() > name.size()) {
      char after = rest[name.size()];
      size_t close = doc.find('>', open);
      if (close == doc.npos) return std::nullopt;
      if (after == '/' ) return std::string();
      if (after == '>' || after == ' ' || after == '\t' || after == '\r' || after == '\n') {
        if (doc[close - 1] == '/') return std::string();
        std::string end = "</" + std::string(name) + ">";
        size_t stop = doc.find(end, close + 1);
        if (stop == doc.npos) return std::nullopt;
        return decodeEntities(doc.substr(close + 1, stop - close - 1));
      }
    }
    pos = open + 1;
  }
}

bool LooksLikeXml(std::string_view doc) {
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  doc = TrimSpace(doc);
  return !doc.empty() && doc[0] == '<' && XmlText(doc, "Code").has_value();
}

}  // namespace dovrane::storage::s3
