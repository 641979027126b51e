// The get command's file choice, SHA256SUMS lookup and file-name rule.
#include <gtest/gtest.h>

#include "cli/get.h"

namespace dovrane::cli {
namespace {

TEST(GetPickFile, ChoosesByFlagsThenByMachine) {
  const std::vector<FileChoice> twoArches = {{"a-amd64", "linux-amd64", "bin"},
                                             {"a-arm64", "linux-arm64", "bin"}};
  const std::vector<FileChoice> threeFiles = {{"a.bin", "linux-amd64", "bin"},
                                              {"a.deb", "linux-amd64", "deb"},
                                              {"a-arm64", "linux-arm64", "bin"}};
  struct Case {
    std::vector<FileChoice> files;
    std::string platform, format, machine;
    std::string want;  // a name, or the error
  } cases[] = {
      {twoArches, "", "", "linux-amd64", "a-amd64"},
      {twoArches, "", "", "linux-arm64", "a-arm64"},
      {twoArches, "linux-arm64", "", "linux-amd64", "a-arm64"},
      // The machine narrows only when it leaves exactly one.
      {threeFiles, "", "", "linux-amd64",
       "demo 1.0.0 has several files (linux-amd64.bin, linux-amd64.deb, linux-arm64.bin): pick "
       "one with --platform/--format"},
      {threeFiles, "", "deb", "linux-arm64", "a.deb"},
      // A platform given is never replaced by the machine's.
      {twoArches, "linux-riscv64", "", "linux-amd64",
       "demo 1.0.0 has no such file; it has linux-amd64.bin, linux-arm64.bin"},
      {twoArches, "", "deb", "linux-amd64",
       "demo 1.0.0 has no such file; it has linux-amd64.bin, linux-arm64.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + "/" + c.format + " on " + c.machine);
    auto got = PickFile("demo", "1.0.0", c.files, c.platform, c.format, c.machine);
    EXPECT_EQ(got ? got->name : got.error().message(), c.want);
  }
}

TEST(GetSumsDigest, LastMatchingLineWins) {
  std::string sums = "\n aaa  x.bin\nbbb  y.bin\nccc  x.bin\nddd x.bin\n\n";
  EXPECT_EQ(SumsDigest(sums, "x.bin"), "ccc");
  EXPECT_EQ(SumsDigest(sums, "y.bin"), "bbb");
  EXPECT_EQ(SumsDigest(sums, "z.bin"), "");
  EXPECT_EQ(SumsDigest("aaa  two  blanks\n", "two  blanks"), "aaa");
}

TEST(GetPlainFileName, OnlyANameInTheCurrentDirectory) {
  for (const char* ok : {"app.bin", "..app", "a..b", ".hidden"}) EXPECT_TRUE(PlainFileName(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/etc/passwd", "../x", std::string("a\0b", 3)})
    EXPECT_FALSE(PlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace dovrane::cli
