/*
 * Tests cover the logger. Levels are named as offsets from the nearest named level below, and
 * lines are written in text and JSON against a fixed clock. Timestamps must stay right as the
 * clock crosses seconds and days or moves backwards. Attributes passed as views must match those
 * holding values, and level text must parse. Every logger writes whole lines into a Captured sink,
 * which keeps them for comparison.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/log.h"

namespace dovrane {
namespace {

TEST(LevelName, OffsetsFromTheNamedLevelBelow) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"}, {2, "INFO+2"},
               {3, "INFO+3"}, {-5, "DEBUG-1"}, {-1, "DEBUG+3"}, {10, "ERROR+2"}};
  // Named levels sit 4 apart from DEBUG at -4. Others are named from the nearest one below, so 2
  // is INFO+2 and -1 is DEBUG+3; below DEBUG the offset goes negative, so -5 is DEBUG-1.
  for (auto& c : cases) EXPECT_EQ(LevelName(c.level), c.want);
}

struct Captured {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    // The sink captures this, so the Captured object must outlive every use of the logger made
    // with it.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The time is truncated to milliseconds when shown: 123456789 ns prints as .123.
Time fixed() { return FromCivil({2026, 12, 16, 22, 4, 5, 123456789}); }

TEST(Logger, TextLinesQuoteWhatNeedsIt) {
  Captured c;
  auto log = NewLogger("info", "text", c.sink());
  log->SetClock(fixed);
  log->Info("listening", {{"addr", "0.0.0.0:8080"}, {"version", "0.1.0"}, {"n", 3}});
  log->Warn("odd values", {{"empty", ""}, {"space", "a b"}, {"eq", "a=b"}, {"nl", "x\ny"}});
  log->Debug("hidden");
  ASSERT_EQ(c.lines.size(), 2u);
  // Plain values go bare, while empty values and those with spaces, '=' or newlines are quoted and
  // escaped. Debug is below the info threshold and writes nothing.
  EXPECT_EQ(c.lines[0],
            "time=2026-12-16T22:04:05.123Z level=INFO msg=listening addr=0.0.0.0:8080 "
            "version=0.1.0 n=3\n");
  EXPECT_EQ(c.lines[1],
            "time=2026-12-16T22:04:05.123Z level=WARN msg=\"odd values\" empty=\"\" "
            "space=\"a b\" eq=\"a=b\" nl=\"x\\ny\"\n");
}

TEST(Logger, JsonLines) {
  Captured c;
  auto log = NewLogger("DEBUG", "JSON", c.sink());
  log->SetClock(fixed);
  log->Debug("http", {{"status", 200}, {"path", "/a<b"}, {"ok", true}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            R"({"time":"2026-12-16T22:04:05.123Z","level":"DEBUG","msg":"http","status":200,)"
            R"("path":"/a\u003cb","ok":true})" "\n");
}

TEST(Logger, TimesFollowTheClockAcrossSecondsAndDays) {
  // The date and time of day are kept per second: each line must still
  // show its own.
  Captured c;
  auto log = NewLogger("info", "text", c.sink());
  Time now;
  log->SetClock([&now] { return now; });
  const struct {
    CivilTime at;
    const char* want;
  } cases[] = {
      {{2026, 12, 16, 22, 4, 5, 123456789}, "2026-12-16T22:04:05.123Z"},
      {{2026, 12, 16, 22, 4, 5, 999999999}, "2026-12-16T22:04:05.999Z"},
      {{2026, 12, 16, 22, 4, 6, 0}, "2026-12-16T22:04:06.000Z"},
      {{2026, 12, 16, 23, 59, 59, 7000000}, "2026-12-16T23:59:59.007Z"},
      {{2026, 12, 17, 0, 0, 0, 50000000}, "2026-12-17T00:00:00.050Z"},
      {{2026, 12, 16, 22, 4, 5, 1000000}, "2026-12-16T22:04:05.001Z"},  // back in time
  };
  // 999999999 ns must print .999 rather than round up into the next second. The last case goes
  // back in time and must print its own time, not a later one kept from before.
  for (const auto& k : cases) {
    now = FromCivil(k.at);
    log->Info("tick");
  }
  ASSERT_EQ(c.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(c.lines[i], fmt::format("time={} level=INFO msg=tick\n", cases[i].want));

  // Attributes that refer to their values write the same line as those
  // that hold them.
  c.lines.clear();
  // A view holding the text "200" with type kInt must print exactly as the integer 200 does.
  const AttrView views[] = {{"path", "/a b"}, {"status", "200", Attr::Type::kInt}};
  log->LogViews(kLevelInfo, "http", views);
  log->Info("http", {{"path", "/a b"}, {"status", 200}});
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], c.lines[1]);
}

TEST(NewLogger, LevelTextWithOffsets) {
  struct Case {
    const char* text;
    int enabledFrom;
  } cases[] = {{"debug", -4}, {"info", 0}, {"WARN", 4}, {"error", 8}, {"info+2", 2},
               {"warn-1", 3}, {"nonsense", 0}, {"", 0}};
  // Unknown or empty level text falls back to info (0), and "warn-1" means 3.
  for (auto& c : cases) {
    auto log = NewLogger(c.text, "text", [](std::string_view) {});
    EXPECT_TRUE(log->Enabled(c.enabledFrom)) << c.text;
    // Each logger is enabled exactly from its threshold and not one below it.
    EXPECT_FALSE(log->Enabled(c.enabledFrom - 1)) << c.text;
  }
}

}  // namespace
}  // namespace dovrane
