// Time values and their text forms: RFC 3339, the database's time text, HTTP
// dates and Go-style durations. Every Time is an instant in UTC with
// nanosecond resolution. Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
using OptTime = std::optional<Time>;

// The replaceable clock of the service and of anything that compares times.
using Clock = std::function<Time()>;
Time SystemNow();

struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
CivilTime ToCivil(Time t);
Time FromCivil(const CivilTime& c);
// Times are 64-bit nanoseconds since 1970, which reach from 1677-09-21 to
// 2262-04-11; their text forms accept the whole years inside that span. A
// time after LatestTime cannot be written and read back.
inline constexpr int kEarliestYear = 1678;
inline constexpr int kLatestYear = 2261;
// The last instant of kLatestYear.
Time LatestTime();
// Seconds since the Unix epoch, and back.
int64_t UnixSeconds(Time t);
Time FromUnix(int64_t seconds, int64_t nanos = 0);

// "2006-01-02T15:04:05Z" (no fraction).
std::string FormatRFC3339(Time t);
// The same with the fraction when non-zero, trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);
// Reads RFC 3339 with optional fraction and "Z" or a numeric offset.
// On failure: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse`.
Result<Time> ParseRFC3339(std::string_view s);
// Like ParseRFC3339 but also reports the offset in seconds that was written
// ("Z" gives nullopt), for callers that must print the time as written.
Result<std::pair<Time, std::optional<int>>> ParseRFC3339WithOffset(std::string_view s);

// A time as it was written: offset is the numeric zone offset in seconds
// east of UTC, nullopt for a time written with "Z".
// "2006-01-02T15:04:05Z07:00" in that zone ("Z" for UTC).
std::string FormatRFC3339In(Time t, std::optional<int> offset);
// "2006-01-02" in that zone.
std::string FormatDateIn(Time t, std::optional<int> offset);
// The default long form "2006-01-02 15:04:05.999999999 -0700 MST": "Z" reads
// as UTC; a numeric offset has no zone name, so it stands in its place too.
std::string FormatLongForm(Time t, std::optional<int> offset);

// The database's time text: "2025-03-01 14:05:09.5+00:00".
std::string FormatDBTime(Time t);
// Accepts that form, "T" in place of the space, no offset, no fraction,
// minutes only, or the date alone (times without an offset are UTC).
Result<Time> ParseDBTime(std::string_view s);

// "2006-01-02" and "2006-01-02 15:04" in UTC.
std::string FormatDate(Time t);
std::string FormatMinute(Time t);

// "Mon, 02 Jan 2006 15:04:05 GMT"; parsing also takes RFC 850 and asctime.
std::string FormatHTTPDate(Time t);
std::optional<Time> ParseHTTPDate(std::string_view s);

// Go's time.ParseDuration and Duration.String.
Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

}  // namespace dovrane
