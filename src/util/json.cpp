/*
 * Writes JSON text. JsonQuoteTo escapes a string byte by byte for ASCII and rune by rune for
 * everything else. JsonWriter appends to one string and keeps a stack of open objects and arrays,
 * with member counts, plus an afterKey_ flag. beforeValue uses these to decide where commas and
 * indented newlines go.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <iterator>

#include "util/encoding.h"
#include "util/quote.h"

namespace dovrane {

void JsonQuoteTo(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          HexEncodeTo(out, s.substr(i, 1));
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            HexEncodeTo(out, s.substr(i, 1));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  JsonQuoteTo(out, s);
  return out;
}

void JsonWriter::newline() {
  if (indent_ == 0) return;
  out_.push_back('\n');
  // Indents by the current depth times indent_; with indent_ 2 and one open level, a member starts
  // on a new line after two spaces.
  out_.append(stack_.size() * indent_, ' ');
}

// A value directly after a key gets no separator. At top level nothing is written. Otherwise every
// entry but the first of a level is preceded by a comma, then by a newline. In objects only keys
// reach the count, since their values return early.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_.push_back(',');
  newline();
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // The level is popped before newline so the closing brace lines up with its parent. With indent
  // 2, BeginObject().Member("a", 1).EndObject() yields "{\n  \"a\": 1\n}", while an empty object
  // stays "{}".
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  JsonQuoteTo(out_, k);
  out_ += indent_ ? ": " : ":";
  // Tells the next value call to skip the comma and newline, which Key has already written.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  JsonQuoteTo(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace dovrane
