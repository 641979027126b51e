// Calendar arithmetic (days, months, weekdays) is C++20 <chrono>'s. The text
// forms are scanned and written here: each accepts exactly its own shape and
// fails with its own message, which a general parser such as date::parse
// (lenient about widths and spaces) would not keep.
#include "util/time.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "util/quote.h"

namespace dovrane {

using namespace std::chrono;

// Cast so that Time keeps nanosecond resolution whatever system_clock's own period is.
Time SystemNow() { return time_point_cast<nanoseconds>(system_clock::now()); }

CivilTime ToCivil(Time t) {
  // floor, not a truncating cast, so a time before 1970 falls on the day that holds it:
  // 1969-12-31T23:00 is day -1 plus 23 hours, not day 0 minus one hour.
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  auto rest = t - dp;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  // Removing hours, minutes and seconds in turn leaves nanos in 0..999999999.
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(h.count()), int(m.count()), int(s.count()), rest.count()};
}

Time FromCivil(const CivilTime& c) {
  // No field is checked here; the parsers in this file run validCivil before calling it.
  sys_days d = year{c.year} / month{unsigned(c.month)} / day{unsigned(c.day)};
  return Time(d) + hours{c.hour} + minutes{c.minute} + seconds{c.second} + nanoseconds{c.nanos};
}

// floor rounds toward the past: half a second before the epoch gives -1.
int64_t UnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }
Time LatestTime() { return FromCivil({kLatestYear, 12, 31, 23, 59, 59, 999999999}); }

// nanos is not limited to one second: FromUnix(1, 1500000000) is 2.5 seconds after the epoch.
Time FromUnix(int64_t s, int64_t ns) { return Time(seconds{s}) + nanoseconds{ns}; }

namespace {

// Gives the shortest fraction: 500000000 gives ".5" and 0 gives no dot at all.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string dateTime(Time t, char sep) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

// A small cursor over the text being parsed.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool digits(int n, int& out) {
    // Exactly n digits are required, and on failure out and i are left unchanged, so "7:" fails
    // digits(2).
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  // "." or "," followed by 1-9 digits.
  bool frac(int64_t& nanos) {
    nanos = 0;
    // A missing '.' counts as success with nanos 0, which makes the fraction optional.
    if (i >= s.size() || s[i] != '.') return true;
    ++i;
    int n = 0;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so ".1234567899" gives 123456789 ns.
      if (n < 9) v = v * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    if (n == 0) return false;
    // Scales the value to nanoseconds: ".5" has n 1 and becomes 500000000.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }
};

bool inRange(const CivilTime& c) { return c.year >= kEarliestYear && c.year <= kLatestYear; }

bool validCivil(const CivilTime& c) {
  // Hour, minute and second cannot be negative because digits reads only digits. ymd.ok() below
  // catches days such as April 31, or February 29 outside leap years.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return false;
  year_month_day ymd{year{c.year}, month{unsigned(c.month)}, day{unsigned(c.day)}};
  return ymd.ok();
}

}  // namespace

std::string FormatRFC3339(Time t) { return dateTime(floor<seconds>(t), 'T') + "Z"; }

std::string FormatRFC3339Nano(Time t) {
  return dateTime(t, 'T') + fraction(ToCivil(t).nanos) + "Z";
}

Result<std::pair<Time, std::optional<int>>> ParseRFC3339WithOffset(std::string_view s) {
  auto bad = [&] {
    return Failf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s));
  };
  Scan sc{s};
  CivilTime c{};
  // Fields must come in exactly this order and width, and the date and time separator may be 'T'
  // or 't'.
  if (!sc.digits(4, c.year) || !sc.lit('-') || !sc.digits(2, c.month) || !sc.lit('-') ||
      !sc.digits(2, c.day) || !(sc.lit('T') || sc.lit('t')) || !sc.digits(2, c.hour) ||
      !sc.lit(':') || !sc.digits(2, c.minute) || !sc.lit(':') || !sc.digits(2, c.second) ||
      !sc.frac(c.nanos))
    return bad();
  std::optional<int> offset;
  // "Z" or "z" leaves offset empty, which callers read as UTC written as Z.
  if (sc.lit('Z') || sc.lit('z')) {
  } else if (!sc.done() && (s[sc.i] == '+' || s[sc.i] == '-')) {
    int sign = s[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    int oh, om;
    // The offset needs its colon: "+0530" is rejected here, though ParseDBTime takes it.
    if (!sc.digits(2, oh) || !sc.lit(':') || !sc.digits(2, om) || oh > 23 || om > 59) return bad();
    // Seconds east of UTC: "+05:30" gives 19800 and "-01:00" gives -3600.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Nothing may follow the zone, and the date must exist.
  if (!sc.done() || !validCivil(c)) return bad();
  if (!inRange(c)) return Failf("parsing time {}: year outside the supported range", Quote(s));
  // Subtracting the offset gives UTC: 10:00 at +02:00 is 08:00Z.
  Time t = FromCivil(c) - seconds{offset.value_or(0)};
  // An offset can carry the instant over the edge of the first or last
  // year, where its UTC form could no longer be read back.
  if (!inRange(ToCivil(t))) return Failf("parsing time {}: year outside the supported range", Quote(s));
  return std::make_pair(t, offset);
}

Result<Time> ParseRFC3339(std::string_view s) {
  DOVRANE_ASSIGN(auto r, ParseRFC3339WithOffset(s));
  return r.first;
}

namespace {

// "+hh:mm" (colon true) or "+hhmm".
std::string offsetText(int off, bool colon) {
  int a = off < 0 ? -off : off;
  // Sign and magnitude are split so the parts print unsigned: -19800 gives "-05:30", or "-0530"
  // without the colon.
  return fmt::format("{}{:02}{}{:02}", off < 0 ? '-' : '+', a / 3600, colon ? ":" : "", a / 60 % 60);
}

// Shifting the instant by the offset makes ToCivil show the wall clock of that zone.
Time inZone(Time t, std::optional<int> off) { return off ? t + seconds{*off} : t; }

}  // namespace

std::string FormatRFC3339In(Time t, std::optional<int> off) {
  // A zero offset prints as "Z", the same as a time written with Z.
  if (!off || *off == 0) return FormatRFC3339(t);
  std::string local = FormatRFC3339(inZone(t, off));
  local.pop_back();  // "Z"
  return local + offsetText(*off, true);
}

std::string FormatDateIn(Time t, std::optional<int> off) { return FormatDate(inZone(t, off)); }

std::string FormatLongForm(Time t, std::optional<int> off) {
  CivilTime c = ToCivil(inZone(t, off));
  // A numeric offset fills both places, so +05:30 ends in "+0530 +0530", while nullopt ends in
  // "+0000 UTC".
  std::string numeric = off ? offsetText(*off, false) : "+0000";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction(c.nanos), numeric, off ? numeric : "UTC");
}

std::string FormatDBTime(Time t) {
  // Always written in UTC with an explicit +00:00 suffix.
  return dateTime(t, ' ') + fraction(ToCivil(t).nanos) + "+00:00";
}

Result<Time> ParseDBTime(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not a database time", Quote(s)); };
  Scan sc{s};
  CivilTime c{};
  // Only the date is required; everything after it is optional.
  if (!sc.digits(4, c.year) || !sc.lit('-') || !sc.digits(2, c.month) || !sc.lit('-') ||
      !sc.digits(2, c.day))
    return bad();
  int offset = 0;
  if (!sc.done()) {
    if (!(sc.lit(' ') || sc.lit('T'))) return bad();
    if (!sc.digits(2, c.hour) || !sc.lit(':') || !sc.digits(2, c.minute)) return bad();
    // Seconds and fraction are optional: "2025-03-01 14:05" reads as 14:05:00.
    if (sc.lit(':')) {
      if (!sc.digits(2, c.second) || !sc.frac(c.nanos)) return bad();
    }
    // Without 'Z' or a sign, the time is taken as UTC.
    if (sc.lit('Z')) {
    } else if (!sc.done() && (s[sc.i] == '+' || s[sc.i] == '-')) {
      int sign = s[sc.i] == '-' ? -1 : 1;
      ++sc.i;
      int oh, om = 0;
      if (!sc.digits(2, oh)) return bad();
      // The colon and the minutes are both optional: "+05", "+0530" and "+05:30" are all accepted.
      sc.lit(':');
      if (!sc.done() && !sc.digits(2, om)) return bad();
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  if (!sc.done() || !validCivil(c)) return bad();
  if (!inRange(c)) return Failf("parsing time {}: year outside the supported range", Quote(s));
  // With +05:30 the offset is 19800, so 14:00+05:30 becomes 08:30 UTC.
  return FromCivil(c) - seconds{offset};
}

std::string FormatDate(Time t) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string FormatMinute(Time t) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Makes an exact, case-sensitive match against the abbreviations, and 0 means no match because
// months run from 1 to 12.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i + 1;
  return 0;
}
}  // namespace

std::string FormatHTTPDate(Time t) {
  CivilTime c = ToCivil(t);
  // weekday's C encoding counts Sunday as 0, matching the order of kDays.
  weekday wd{floor<days>(t)};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  CivilTime c{};
  auto finish = [&](Scan& sc) -> std::optional<Time> {
    if (!sc.done() || !validCivil(c) || !inRange(c)) return std::nullopt;
    return FromCivil(c);
  };
  auto hms = [&](Scan& sc) {
    return sc.digits(2, c.hour) && sc.lit(':') && sc.digits(2, c.minute) && sc.lit(':') &&
           sc.digits(2, c.second);
  };
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (s.size() == 29 && s[3] == ',') {
    // Scanning starts after "Sun, ", and the weekday name is not checked in this layout, which is
    // fixed at 29 characters with the month at 8 to 10.
    Scan sc{s, 5};
    c.month = monthIndex(s.substr(8, 3));
    // The month was read up front, so the scan skips its three letters and only checks that it was
    // known.
    if (sc.digits(2, c.day) && sc.lit(' ') && (sc.i += 3, c.month) && sc.lit(' ') &&
        sc.digits(4, c.year) && sc.lit(' ') && hms(sc) && s.substr(sc.i) == " GMT") {
      sc.i = s.size();
      return finish(sc);
    }
    return std::nullopt;
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  size_t comma = s.find(", ");
  if (comma != std::string_view::npos) {
    bool known = false;
    // The full weekday name before ", " must be one of kLongDays, matched case-sensitively.
    for (auto d : kLongDays) known = known || s.substr(0, comma) == d;
    if (!known) return std::nullopt;
    Scan sc{s, comma + 2};
    int yy;
    if (!sc.digits(2, c.day) || !sc.lit('-')) return std::nullopt;
    c.month = monthIndex(s.substr(sc.i, 3));
    sc.i += 3;
    if (!c.month || !sc.lit('-') || !sc.digits(2, yy) || !sc.lit(' ') || !hms(sc) ||
        !sc.lit(' '))
      return std::nullopt;
    // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s, so "94" is 1994 and
    // "05" is 2005.
    c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    while (!sc.done() && std::isalpha(static_cast<unsigned char>(s[sc.i]))) ++sc.i;
    return finish(sc);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
    c.month = monthIndex(s.substr(4, 3));
    Scan sc{s, 8};
    // asctime pads a one-digit day with a space, as in "Nov  6".
    if (s[8] == ' ') {
      sc.i = 9;
      if (!sc.digits(1, c.day)) return std::nullopt;
    } else if (!sc.digits(2, c.day)) {
      return std::nullopt;
    }
    if (!c.month || !sc.lit(' ') || !hms(sc) || !sc.lit(' ') || !sc.digits(4, c.year))
      return std::nullopt;
    return finish(sc);
  }
  return std::nullopt;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" needs no unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // 2^63 is the magnitude of the most negative Duration, so sums are kept unsigned and checked
  // against it before the sign is applied.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Testing before the multiply keeps v * 10 from wrapping. Digits are still consumed after an
      // overflow, and the whole text then fails.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits that no longer fit in f are skipped without changing scale, so f / scale
        // stays the kept fraction.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // "1.", ".5" and "1.5" are accepted, but "." alone is not.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Failf("time: missing unit in duration {}", Quote(orig));
    std::string_view unit = s.substr(0, u);
    uint64_t mult;
    // Unit names match exactly, so upper-case forms such as "MS" fail with the unknown-unit
    // message.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    s.remove_prefix(u);
    // Checked before multiplying so that v * mult cannot wrap.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // The fraction is scaled through a double: "1.5h" has f 5 and scale 10, which adds 5 *
      // 3600e9 / 10 = 1800e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration{-static_cast<int64_t>(total)};
  // A negative total may reach 2^63, but a positive one only 2^63 - 1.
  if (total > kMax - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value from overflowing.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v has prec digits of fraction; returns "int[.frac]" without trailing zeros.
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    // frac(1500, 3) gives "1.5" and frac(2000, 3) gives "2".
    std::string s = fmt::format("{}", v / p);
    uint64_t r = v % p;
    if (r) {
      std::string f = fmt::format("{:0{}d}", r, prec);
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  // Below one second a single unit is used: under 1000 as ns, then the microsecond unit with up to
  // three fraction digits, then ms with up to six.
  if (u < 1000000000ULL) {
    if (u < 1000) out = fmt::format("{}ns", u);
    else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t ns = u % 1000000000ULL;
    // Hours are not folded into days, so 90000 s prints as "25h0m0s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = frac(s * 1000000000ULL + ns, 9) + "s";
    // Zero minutes are still printed once hours are: 3600 s is "1h0m0s".
    if (h > 0) out = fmt::format("{}h{}m{}", h, m, sec);
    else if (m > 0) out = fmt::format("{}m{}", m, sec);
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace dovrane
