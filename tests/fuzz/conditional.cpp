// Fuzzes the conditional-request check of file responses (notModified) and
// the HTTP date reader under it:
//   line 1: 'd' (validate by date too) or any other byte (by tag alone),
//           then the file's modification time in nanoseconds since 1970
//   line 2: the If-None-Match value
//   line 3: the If-Modified-Since value
// If-None-Match is checked against a model of entity-tag lists written here;
// a date that parses is whole seconds, reads back the same from each of the
// three HTTP date forms, and decides by the modification time cut to whole
// seconds.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/conditional.h"
#include "util/time.h"

namespace {

using namespace dovrane;
using namespace dovrane::server;
using namespace std::chrono;

constexpr std::string_view kETag = "\"9b2cf1d07e\"";

[[noreturn]] void fault() { std::abort(); }

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return l;
}

bool check(std::string_view inm, std::string_view ims, Time modified, bool byDate) {
  Request req;
  if (!inm.empty()) req.headers.Add("If-None-Match", std::string(inm));
  if (!ims.empty()) req.headers.Add("If-Modified-Since", std::string(ims));
  return notModified(req, kETag, modified, byDate);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether some member of a comma-separated list of entity tags, weak or
// strong, names kETag or is "*".
bool listNames(std::string_view list) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view item = trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (item.starts_with("W/")) item = trim(item.substr(2));
    if (item == kETag || item == "*") return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The obsolete forms, written here rather than by the code under test.
std::string rfc850(Time t) {
  CivilTime c = ToCivil(t);
  weekday wd{floor<days>(t)};
  return fmt::format("{}, {:02d}-{}-{:02d} {:02d}:{:02d}:{:02d} GMT", kLongDays[wd.c_encoding()], c.day,
                     kMonths[c.month - 1], c.year % 100, c.hour, c.minute, c.second);
}

std::string asctime(Time t) {
  CivilTime c = ToCivil(t);
  weekday wd{floor<days>(t)};
  return fmt::format("{} {} {:2d} {:02d}:{:02d}:{:02d} {:04d}", kDays[wd.c_encoding()], kMonths[c.month - 1], c.day,
                     c.hour, c.minute, c.second, c.year);
}

void checkDate(std::string_view ims, Time since) {
  if (since.time_since_epoch() % seconds(1) != nanoseconds(0)) fault();
  CivilTime c = ToCivil(since);
  if (c.year < kEarliestYear || c.year > kLatestYear) fault();
  std::string imf = FormatHTTPDate(since);
  if (ParseHTTPDate(imf) != since) fault();
  // The preferred form of what was read is what was sent, past the day name.
  if (ims.size() == 29 && ims[3] == ',' && ims.substr(5) != std::string_view(imf).substr(5)) fault();
  if (ParseHTTPDate(asctime(since)) != since) fault();
  if (c.year >= 1969 && c.year <= 2068 && ParseHTTPDate(rfc850(since)) != since) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view head = line(in);
  std::string_view inm = line(in);
  std::string_view ims = line(in);
  if (head.empty()) return 0;
  bool byDate = head[0] == 'd';
  int64_t nanos = 0;
  head.remove_prefix(1);
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), nanos);
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  const Time modified{nanoseconds(nanos)};

  bool got = check(inm, ims, modified, byDate);
  if (!inm.empty()) {
    // A tag list decides alone.
    if (got != listNames(inm)) fault();
    if (got != check(inm, "", modified, !byDate)) fault();
    if (!check(std::string(inm) + ", " + std::string(kETag), ims, modified, byDate)) fault();
    if (!check(std::string(inm) + ",W/" + std::string(kETag), ims, modified, byDate)) fault();
    return 0;
  }

  std::optional<Time> since = ParseHTTPDate(ims);
  if (since) checkDate(ims, *since);
  if (!byDate || !since) {
    if (got) fault();
    return 0;
  }
  if (got != (floor<seconds>(modified) <= *since)) fault();
  // Only whole seconds count: anything within the second named is current,
  // the next second is not.
  if (!check("", ims, *since, true) || !check("", ims, *since + nanoseconds(999'999'999), true)) fault();
  if (*since < LatestTime() - seconds(1) && check("", ims, *since + seconds(1), true)) fault();
  if (check("", ims, *since, false)) fault();
  return 0;
}
