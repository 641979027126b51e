// The get command's choice of version from a channel manifest, file choice,
// SHA256SUMS lookup and file-name rule.
#include <gtest/gtest.h>

#include "cli/get.h"

namespace dovrane::cli {
namespace {

TEST(GetChooseFromManifest, TheDevicesSideOfARollout) {
  signing::Manifest m;
  m.App = "demo";
  m.Channel = "stable";
  m.Version = "1.4.0";
  m.SumsSHA256 = std::string(64, 'a');
  // The rolling manifest adds From, naming the previous version and its own SUMS digest, to fall
  // back to.
  signing::Manifest rolling = m;
  rolling.From = {"1.3.2", 0, std::string(64, 'b')};
  // The devices' places, from SHA-256 of "demo/stable/1.4.0/<device>" (first
  // four bytes, big-endian, modulo 100): device-9 1 (20 for 1.3.2),
  // device-102 10, device-1 41.
  const std::string rolling10 = "rollout in progress: 1.4.0 to 10% of devices; ";
  struct Case {
    int64_t rollout;
    std::string device;
    std::string version, sums, note;
  } cases[] = {
      {0, "", "1.4.0", m.SumsSHA256, ""},
      {0, "device-1", "1.4.0", m.SumsSHA256, ""},
      {10, "", "1.3.2", rolling.From.SumsSHA256,
       rolling10 + "taking 1.3.2 (give --device to take this device's side)"},
      {10, "device-9", "1.4.0", m.SumsSHA256, rolling10 + "device \"device-9\" is inside: taking 1.4.0"},
      {10, "device-102", "1.3.2", rolling.From.SumsSHA256,
       rolling10 + "device \"device-102\" is outside: taking 1.3.2"},
      {11, "device-102", "1.4.0", m.SumsSHA256,
       "rollout in progress: 1.4.0 to 11% of devices; device \"device-102\" is inside: taking 1.4.0"},
      {10, "device-1", "1.3.2", rolling.From.SumsSHA256,
       rolling10 + "device \"device-1\" is outside: taking 1.3.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rollout) + "% " + c.device);
    // A zero rollout uses the manifest without From, and the device is then ignored.
    signing::Manifest in = c.rollout ? rolling : m;
    in.Rollout = c.rollout;
    ChannelChoice got = ChooseFromManifest(in, c.device);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.sumsSHA256, c.sums);
    EXPECT_EQ(got.note, c.note);
  }
}

TEST(GetPickFile, ChoosesByFlagsThenByMachine) {
  const std::vector<FileChoice> twoArches = {{"a-amd64", "linux-amd64", "bin"},
                                             {"a-arm64", "linux-arm64", "bin"}};
  // Two amd64 files differing only by format, so the machine alone cannot settle which to take.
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
  // Each case checks either the chosen file's name or the exact error, whose list gives every file
  // as platform.format.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + "/" + c.format + " on " + c.machine);
    auto got = PickFile("demo", "1.0.0", c.files, c.platform, c.format, c.machine);
    EXPECT_EQ(got ? got->name : got.error().message(), c.want);
  }
}

TEST(GetSumsDigest, LastMatchingLineWins) {
  // Only lines with two spaces between digest and name count: "ddd x.bin" has one, so the last
  // match for x.bin is "ccc"; an absent name gives "".
  std::string sums = "\n aaa  x.bin\nbbb  y.bin\nccc  x.bin\nddd x.bin\n\n";
  EXPECT_EQ(SumsDigest(sums, "x.bin"), "ccc");
  EXPECT_EQ(SumsDigest(sums, "y.bin"), "bbb");
  EXPECT_EQ(SumsDigest(sums, "z.bin"), "");
  // The name is everything after the first double space, so names may themselves contain two
  // spaces.
  EXPECT_EQ(SumsDigest("aaa  two  blanks\n", "two  blanks"), "aaa");
}

TEST(GetPlainFileName, OnlyANameInTheCurrentDirectory) {
  for (const char* ok : {"app.bin", "..app", "a..b", ".hidden"}) EXPECT_TRUE(PlainFileName(ok)) << ok;
  // The length-taking constructor keeps the embedded NUL, which must be rejected along with empty,
  // ".", "..", and any name with a slash.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/etc/passwd", "../x", std::string("a\0b", 3)})
    EXPECT_FALSE(PlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace dovrane::cli
