// The process logger: one structured record per line on standard error, as
// key=value text or as JSON. Levels sit on the scale debug -4, info 0,
// warn 4, error 8; any offset between them is allowed.
//
// Thread-safe: each record is written whole with one write.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/time.h"

namespace dovrane {

enum LogLevel : int { kLevelDebug = -4, kLevelInfo = 0, kLevelWarn = 4, kLevelError = 8 };

// One named attribute of a record. Numbers and booleans stay numbers and
// booleans in JSON output.
struct Attr {
  enum class Type { kString, kInt, kBool, kFloat };
  Attr(std::string_view k, std::string_view v) : key(k), text(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), text(v) {}
  Attr(std::string_view k, const char* v) : key(k), text(v) {}
  Attr(std::string_view k, int64_t v) : key(k), text(std::to_string(v)), type(Type::kInt) {}
  Attr(std::string_view k, int v) : key(k), text(std::to_string(v)), type(Type::kInt) {}
  Attr(std::string_view k, uint64_t v) : key(k), text(std::to_string(v)), type(Type::kInt) {}
  Attr(std::string_view k, bool v) : key(k), text(v ? "true" : "false"), type(Type::kBool) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, Duration v) : key(k), text(FormatDuration(v)) {}

  std::string key;
  std::string text;
  Type type = Type::kString;
};

// An attribute that refers to its key and text rather than holding them:
// for a record written on a hot path (the access log), whose values live
// until the call returns.
struct AttrView {
  std::string_view key;
  std::string_view text;
  Attr::Type type = Attr::Type::kString;
};

// "DEBUG", "INFO", "WARN", "ERROR", with an offset from the named level
// below ("INFO+2"); below debug the offset is negative ("DEBUG-1").
std::string LevelName(int level);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error unless a sink is given.
  Logger(int level, bool json, Sink sink = nullptr);

  bool Enabled(int level) const { return level >= level_; }
  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(int level, std::string_view msg, const std::vector<Attr>& attrs);
  void LogViews(int level, std::string_view msg, std::span<const AttrView> attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kLevelDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kLevelInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kLevelWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kLevelError, msg, attrs); }

  // Replaces the clock of the "time" field (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  template <typename It>
  void write(int level, std::string_view msg, It begin, It end);

  int level_;
  bool json_;
  Sink sink_;
  Clock clock_;
};

// newLogger: level text such as "info", "WARN" or "info+2" (unreadable text
// gives info); format "json" (any case) for JSON lines, else text.
std::shared_ptr<Logger> NewLogger(std::string_view level, std::string_view format,
                                  Logger::Sink sink = nullptr);

// A logger that discards everything (tests and library callers).
std::shared_ptr<Logger> DiscardLogger();

}  // namespace dovrane
