/*
 * Checks the time helpers against exact strings and instants: database timestamps, RFC 3339 with
 * and without a kept offset, HTTP dates, Go-style durations, and the long and minute display
 * forms. Inputs are built with at() from civil fields. Other tests pin the edges of the supported
 * year range, where the offset decides whether an instant is accepted, and the exact error
 * messages the parsers return.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/time.h"

namespace dovrane {
namespace {

using namespace std::chrono;

// Hour through nanosecond default to zero; the formats below show the fields are read as UTC.
Time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return FromCivil({y, mo, d, h, mi, s, ns});
}

// Fractions print only the digits they need. Reading accepts a space or T, a missing time or
// seconds, Z, or an offset; +02:00 turns 14:05 into 12:05 UTC. Month 13, February 30 and hour 25
// are refused.
TEST(DBTime, WritesAndReadsEveryAcceptedForm) {
  EXPECT_EQ(FormatDBTime(at(2025, 3, 1, 14, 5, 9, 500000000)), "2025-03-01 14:05:09.5+00:00");
  EXPECT_EQ(FormatDBTime(at(2025, 3, 1, 14, 5, 9)), "2025-03-01 14:05:09+00:00");
  EXPECT_EQ(FormatDBTime(at(2025, 3, 1, 14, 5, 9, 123456789)), "2025-03-01 14:05:09.123456789+00:00");
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2025-03-01 14:05:09.5+00:00", at(2025, 3, 1, 14, 5, 9, 500000000)},
      {"2025-03-01T14:05:09.5+00:00", at(2025, 3, 1, 14, 5, 9, 500000000)},
      {"2025-03-01 14:05:09+02:00", at(2025, 3, 1, 12, 5, 9)},
      {"2025-03-01 14:05:09", at(2025, 3, 1, 14, 5, 9)},  // what CURRENT_TIMESTAMP writes
      {"2025-03-01 14:05", at(2025, 3, 1, 14, 5)},
      {"2025-03-01", at(2025, 3, 1)},
      {"2025-03-01 14:05:09Z", at(2025, 3, 1, 14, 5, 9)},
  };
  for (auto& c : cases) {
    auto t = ParseDBTime(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
  }
  for (auto bad : {"", "2025-13-01", "2025-02-30", "yesterday", "2025-03-01 25:00"})
    EXPECT_FALSE(ParseDBTime(bad)) << bad;
}

TEST(RFC3339, FormatAndParse) {
  Time t = at(2024, 5, 1, 10, 20, 30, 500000000);
  // The plain form drops the fraction, while the Nano form trims trailing zeros and omits an
  // all-zero fraction.
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatRFC3339Nano(at(2024, 5, 1)), "2024-05-01T00:00:00Z");
  EXPECT_EQ(ParseRFC3339("2024-05-01T12:20:30.5+02:00").value(), t);
  // The offset comes back in seconds, 7200 for +02:00; Z gives no offset rather than 0.
  auto withOffset = ParseRFC3339WithOffset("2026-03-01T12:00:00+02:00").value();
  EXPECT_EQ(withOffset.second, 7200);
  EXPECT_FALSE(ParseRFC3339WithOffset("2026-03-01T12:00:00Z").value().second.has_value());
  for (auto bad : {"2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30+0200"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // Beyond what 64-bit nanoseconds hold: refused, never wrapped around.
  EXPECT_EQ(ParseRFC3339("5026-01-01T00:00:00Z").error().message(),
            R"(parsing time "5026-01-01T00:00:00Z": year outside the supported range)");
  // The same year range binds every parser: 1600 here and 2994 below are refused, and
  // 2261-12-31T23:59:59 UTC is the last second read.
  EXPECT_FALSE(ParseDBTime("1600-01-01"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 2994 08:49:37 GMT"));
  EXPECT_EQ(ParseRFC3339("2261-12-31T23:59:59Z").value(), at(2261, 12, 31, 23, 59, 59));
  // At the edges the offset decides: an instant whose UTC year is outside
  // is refused like any other, so that whatever is read writes back and
  // reads again (a manifest's canonical form depends on it).
  for (auto outside : {"1678-01-01T00:00:00+00:01", "2261-12-31T23:59:59-00:01", "1678-01-01T23:58:00+23:59"}) {
    // Each local year is inside but its UTC instant is not: 00:00 at +00:01 is 1677-12-31 23:59
    // UTC, and 23:59:59 at -00:01 is 2262-01-01 00:00:59.
    auto t = ParseRFC3339(outside);
    ASSERT_FALSE(t) << outside << " read as " << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().message(), fmt::format("parsing time \"{}\": year outside the supported range", outside));
  }
  for (auto inside : {"1678-01-01T00:00:00-00:01", "2261-12-31T23:59:59+23:59", "1678-01-01T23:59:00+23:59"}) {
    // 23:59 at +23:59 is exactly 1678-01-01 00:00 UTC; formatting and reparsing must return the
    // same instant.
    auto t = ParseRFC3339(inside);
    ASSERT_TRUE(t) << inside << ": " << t.error().message();
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)).value(), *t) << inside;
  }
  EXPECT_EQ(ParseRFC3339("x").error().message(),
            R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse)");
}

TEST(HTTPDate, ThreeFormsRead) {
  Time t = at(1994, 11, 6, 8, 49, 37);
  // Only the first form is written. Reading also takes the dashed long-weekday form, with 94 read
  // as 1994, and the comma-less form with a space-padded day.
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(ParseHTTPDate("06 Nov 1994"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 PST"));
}

TEST(Duration, ParseLikeGo) {
  struct Case {
    const char* in;
    int64_t ns;
  } ok[] = {
      {"0", 0},           {"1h30m", 5400000000000},  {"720h", 2592000000000000},
      {"1.5h", 5400000000000}, {"-2m", -120000000000}, {"+5s", 5000000000},
      {"100\xC2\xB5s", 100000}, {"3\xCE\xBCs", 3000}, {"1us", 1000}, {"2ms", 2000000},
      {".5s", 500000000}, {"1.s", 1000000000}, {"59m", 3540000000000},
  };
  // 1.5h equals 1h30m, 5400000000000 ns; a dot needs a digit on one side, so .5s and 1.s work but
  // .s does not.
  for (auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"x", R"(time: invalid duration "x")"},
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
  };
  // Only 0 may omit a unit; an overflowing value is reported as invalid, not out of range.
  for (auto& b : bad) EXPECT_EQ(ParseDuration(b.in).error().message(), b.msg) << b.in;
}

TEST(Duration, FormatLikeGo) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {192LL * 3600 * 1000000000, "192h0m0s"},
      {5400000000000, "1h30m0s"},
      {60000000000, "1m0s"},
      {2500000000, "2.5s"},
      {1500000, "1.5ms"},
      {100000, "100\xC2\xB5s"},
      {500, "500ns"},
      {-120000000000, "-2m0s"},
      {3601500000000, "1h0m1.5s"},
  };
  // Hours never fold into days (192h0m0s). Once a larger unit appears, smaller ones print even at
  // zero: 3601.5 s gives 1h0m1.5s.
  for (auto& c : cases) EXPECT_EQ(FormatDuration(Duration{c.ns}), c.want);
}

TEST(WrittenZone, TimesPrintAsTheirAuthorWroteThem) {
  // An offset shows the same instant on a local clock: -16200 s, -4.5 h, turns noon into 07:30,
  // and 23:00 UTC at +2h falls on the next date. The long form names UTC only when no offset is
  // given.
  Time noon = at(2026, 3, 1, 12, 0, 0);
  EXPECT_EQ(FormatRFC3339In(noon, std::nullopt), "2026-03-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339In(noon, 0), "2026-03-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339In(noon, 7200), "2026-03-01T14:00:00+02:00");
  EXPECT_EQ(FormatRFC3339In(noon, -16200), "2026-03-01T07:30:00-04:30");
  EXPECT_EQ(FormatDateIn(at(2026, 3, 1, 23, 0, 0), 7200), "2026-03-02");
  EXPECT_EQ(FormatLongForm(noon, std::nullopt), "2026-03-01 12:00:00 +0000 UTC");
  EXPECT_EQ(FormatLongForm(noon - std::chrono::hours(2), 7200), "2026-03-01 12:00:00 +0200 +0200");
  EXPECT_EQ(FormatLongForm(noon + std::chrono::milliseconds(500), std::nullopt),
            "2026-03-01 12:00:00.5 +0000 UTC");
}

// Seconds are dropped, not rounded.
TEST(Minute, TableForm) { EXPECT_EQ(FormatMinute(at(2025, 3, 1, 14, 5, 59)), "2025-03-01 14:05"); }

}  // namespace
}  // namespace dovrane
