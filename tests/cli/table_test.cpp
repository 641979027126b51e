#include <gtest/gtest.h>

#include <sstream>

#include "cli/table.h"

namespace dovrane::cli {
namespace {

std::string render(const std::vector<std::string>& lines) {
  std::ostringstream out;
  {
    Table t(out);
    for (auto& l : lines) t.Write(l);
  }
  return out.str();
}

TEST(Table, ElasticColumns) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      // Header alone.
      {{"SLUG\tKIND"}, "SLUG  KIND\n"},
      // Widths from the widest cell plus two spaces; the last cell unpadded.
      {{"SLUG\tKIND\tACCESS", "my-app\tbinary\ttoken", "a\tapk\tpublic"},
       "SLUG    KIND    ACCESS\nmy-app  binary  token\na       apk     public\n"},
      // Widths count code points, not bytes.
      {{"\xC3\xA9t\xC3\xA9\tx", "ab\ty"}, "\xC3\xA9t\xC3\xA9  x\nab   y\n"},
      // Empty cells still take their column.
      {{"A\tB\tC", "\t\tz"}, "A  B  C\n      z\n"},
      // A line without that column ends the block; the next block aligns alone.
      {{"long-cell\tx", "no tabs here", "s\ty"}, "long-cell  x\nno tabs here\ns  y\n"},
  };
  for (auto& c : cases) EXPECT_EQ(render(c.lines), c.want);
}

TEST(Table, RowAndTs) {
  std::ostringstream out;
  {
    Table t(out);
    row(t, {"AT", "WHO"});
    row(t, {ts(FromCivil({2025, 3, 1, 14, 5, 59, 999})), "me"});
    row(t, {ts(std::nullopt), "-"});
  }
  EXPECT_EQ(out.str(), "AT                WHO\n2025-03-01 14:05  me\n-                 -\n");
}

}  // namespace
}  // namespace dovrane::cli
