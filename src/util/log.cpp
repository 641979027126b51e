/*
 * Formats log records as key=value text or as JSON objects, one per line, and passes each to the
 * logger's sink or writes it to standard error. The three Log entry points all go through the
 * template write, which checks the level, stamps the time from a per-thread cached date prefix,
 * builds the line in a per-thread reused buffer, and hands it on. NewLogger turns level and format
 * text into a Logger, and DiscardLogger makes one whose level no ordinary record reaches.
 */
#include "util/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/json.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane {

Attr::Attr(std::string_view k, double v) : key(k), text(fmt::format("{}", v)), type(Type::kFloat) {}

// Picks the highest named level at or below level and appends the signed distance from it: 2 gives
// "INFO+2", 9 gives "ERROR+1", -5 gives "DEBUG-1".
std::string LevelName(int level) {
  auto named = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (level < kLevelInfo) return named("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return named("INFO", level - kLevelInfo);
  if (level < kLevelError) return named("WARN", level - kLevelWarn);
  return named("ERROR", level - kLevelError);
}

Logger::Logger(int level, bool json, Sink sink)
    : level_(level), json_(json), sink_(std::move(sink)), clock_(SystemNow) {}

namespace {

// A value is quoted when it is empty or holds a space, '=', '"', or any rune that is not
// printable; invalid UTF-8 decodes to -1, which IsPrintRune rejects. For example, "a b" is quoted
// and "a.b" is not.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    // Most values are printable ASCII: no rune to decode.
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c > 0x20 && c < 0x7F) {
      if (c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(v, i);
    if (r == ' ' || r == '=' || r == '"' || !IsPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void textValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += QuoteWhole(v);
  } else {
    out.append(v);
  }
}

// Log timestamps carry milliseconds. Every line asks for one, so the date
// and time of day are formatted once a second per thread and the
// milliseconds written by hand. Writes at most kLogTimeMax bytes to out;
// returns how many.
constexpr size_t kLogTimeMax = 40;
size_t formatLogTime(Time t, char* out) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const int64_t milli = (ms - secs).count();
  // Starting at the smallest second makes the first call on each thread fill the prefix.
  thread_local std::chrono::sys_seconds last{std::chrono::seconds::min()};
  thread_local char prefix[] = "0000-00-00T00:00:00";
  if (secs != last) {
    CivilTime c = ToCivil(secs);
    // A year outside 0..9999 does not fit the four-digit prefix, so the whole stamp goes through
    // fmt and the cache is left untouched; format_to_n reports the untruncated size, hence the
    // min.
    if (c.year < 0 || c.year > 9999) {
      auto r = fmt::format_to_n(out, kLogTimeMax, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year,
                                c.month, c.day, c.hour, c.minute, c.second, milli);
      return std::min(r.size, kLogTimeMax);
    }
    // Writes v's last width digits right to left, zero-padded: put(5, 3, 2) puts "03" at offsets 5
    // and 6.
    auto put = [](int at, int64_t v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) prefix[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, c.year, 4);
    put(5, c.month, 2);
    put(8, c.day, 2);
    put(11, c.hour, 2);
    put(14, c.minute, 2);
    put(17, c.second, 2);
    last = secs;
  }
  constexpr size_t n = sizeof prefix - 1;
  std::memcpy(out, prefix, n);
  out[n] = '.';
  // milli is 0..999 and always written as three digits: 7 gives "007".
  out[n + 1] = static_cast<char>('0' + milli / 100);
  out[n + 2] = static_cast<char>('0' + milli / 10 % 10);
  out[n + 3] = static_cast<char>('0' + milli % 10);
  out[n + 4] = 'Z';
  return n + 5;
}

}  // namespace

template <typename It>
void Logger::write(int level, std::string_view msg, It begin, It end) {
  if (!Enabled(level)) return;
  char timeText[kLogTimeMax];
  const std::string_view when(timeText, formatLogTime(clock_(), timeText));
  // The line is built in one buffer per thread, whose capacity is kept from
  // line to line (taken out while in use: a sink that logs gets another).
  thread_local std::string buffer;
  // Moving the buffer out leaves the thread_local empty while this line is built, so a sink that
  // logs on the same thread formats into a fresh string instead of this one.
  std::string line = std::move(buffer);
  line.clear();
  if (json_) {
    JsonWriter w;
    w.BeginObject().Member("time", when).Member("level", LevelName(level)).Member("msg", msg);
    for (It a = begin; a != end; ++a) {
      w.Key(a->key);
      // String values are escaped as JSON strings; int, bool and float texts are inserted raw, so
      // they stay numbers and booleans.
      if (a->type == Attr::Type::kString) {
        w.String(a->text);
      } else {
        w.Raw(a->text);
      }
    }
    w.EndObject();
    // The writer's string replaces line, so the kept capacity serves text lines only.
    line = w.Take();
  } else {
    line.reserve(256);
    line.append("time=").append(when).append(" level=").append(LevelName(level)).append(" msg=");
    textValue(line, msg);
    for (It a = begin; a != end; ++a) {
      line.push_back(' ');
      textValue(line, a->key);
      line.push_back('=');
      textValue(line, a->text);
    }
  }
  line.push_back('\n');
  if (sink_) {
    sink_(line);
  } else {
    const char* p = line.data();
    size_t left = line.size();
    // Retries after EINTR and continues after a partial write; any other error or a zero-byte
    // write drops the rest of the line without reporting it.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Returns the string, with its capacity, for this thread's next line.
  buffer = std::move(line);
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  write(level, msg, attrs.begin(), attrs.end());
}

void Logger::Log(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  write(level, msg, attrs.begin(), attrs.end());
}

void Logger::LogViews(int level, std::string_view msg, std::span<const AttrView> attrs) {
  write(level, msg, attrs.begin(), attrs.end());
}

std::shared_ptr<Logger> NewLogger(std::string_view levelText, std::string_view format,
                                  Logger::Sink sink) {
  int level = kLevelInfo;
  std::string t = ToLower(levelText);
  struct Named {
    const char* name;
    int value;
  };
  // The level text must start with a name; what follows is empty or a signed offset. "warn+2"
  // gives 6 and "info-3" gives -3; an offset that does not parse or lies outside -999..999, a
  // suffix such as "infox", or an unknown name leaves info.
  for (Named n : {Named{"debug", kLevelDebug}, Named{"info", kLevelInfo}, Named{"warn", kLevelWarn},
                  Named{"error", kLevelError}}) {
    std::string_view name = n.name;
    if (t.compare(0, name.size(), name) != 0) continue;
    std::string_view rest = std::string_view(t).substr(name.size());
    if (rest.empty()) {
      level = n.value;
    } else if (rest[0] == '+' || rest[0] == '-') {
      auto off = ParseInt64(rest);
      if (off && *off > -1000 && *off < 1000) level = n.value + static_cast<int>(*off);
    }
    break;
  }
  return std::make_shared<Logger>(level, EqualFold(format, "json"), std::move(sink));
}

std::shared_ptr<Logger> DiscardLogger() {
  // No ordinary level reaches 1 << 20, so every record is refused by Enabled before any
  // formatting.
  return std::make_shared<Logger>(1 << 20, false, [](std::string_view) {});
}

}  // namespace dovrane
