// JSON output: one escaper for every JSON text the system writes (<, >, &,
// U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD), and a small
// streaming writer that keeps keys in the order they are written.
// Not thread-safe: one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrane {

// The quoted, escaped JSON string for s.
std::string JsonQuote(std::string_view s);
void JsonQuoteTo(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // indent 0: compact; otherwise that many spaces per level and "key": value.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value that is already JSON text.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for a member.
  JsonWriter& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, bool v) { return Key(k).Bool(v); }

  // Room for n bytes of output, when the caller knows about how many.
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  int indent_;
  struct Level {
    bool array;
    int count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace dovrane
