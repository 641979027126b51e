// The import's reading of an nginx autoindex page: which links are entries,
// how names are recognised, how listing times read, and the order of the
// versions found.
#include <gtest/gtest.h>

#include "cli/import_listing.h"
#include "support/testing.h"

namespace dovrane::cli {
namespace {

std::string line(std::string_view href, std::string_view time = "07-Mar-2024 14:05") {
  return fmt::format("<a href=\"{}\">{}</a>                 {}                   5\r\n", href, href, time);
}

TEST(ImportListing, ReadsFileLinksOfARealNginxPage) {
  // Saved from nginx 1.22 with autoindex on.
  std::string page = testing::ReadFile(std::string(DOVRANE_SOURCE_DIR) +
                                       "/tests/fuzz/corpus/import_listing/nginx_linux_release.html");
  auto entries = ReadListing(page);
  ASSERT_EQ(entries.size(), 18u);  // nine files, each with its .sha256; "../" is no entry
  EXPECT_EQ(entries[0].name, "app-0.10.0-1.armv7hl.rpm");
  EXPECT_EQ(entries[0].time, "17-Dec-2026 04:33");
  EXPECT_EQ(entries[1].name, "app-0.10.0-1.armv7hl.rpm.sha256");
}

TEST(ImportListing, WhichLinksAreEntries) {
  struct Case {
    std::string page;
    std::vector<std::string> names;
  } cases[] = {
      {line("a_1.0.0_linux_amd64"), {"a_1.0.0_linux_amd64"}},
      // Folders, the parent and sort links are not files.
      {line("../") + line("sub/") + line("?C=M;O=A") + line("x?y"), {}},
      // URL escapes are kept as they stand.
      {line("a%20b_1.0.0_linux_amd64"), {"a%20b_1.0.0_linux_amd64"}},
      // ".." has no "/", so it is an entry (and recognised as nothing).
      {line(".."), {".."}},
      // Anything but the exact shape is no entry: single quotes, other
      // attributes, a tag inside the text, no time, a time of another form.
      {"<a href='a'>a</a> 07-Mar-2024 14:05\n", {}},
      {"<a class=\"x\" href=\"a\">a</a> 07-Mar-2024 14:05\n", {}},
      {"<a href=\"a\"><b>a</b></a> 07-Mar-2024 14:05\n", {}},
      {"<a href=\"a\">a</a>\n", {}},
      {"<a href=\"a\">a</a> 2024-03-07 14:05\n", {}},
      {"<a href=\"a\">a</a>07-Mar-2024 14:05\n", {}},
      // White space may be any run, line breaks included; the text may hold
      // anything but "<".
      {"<a href=\"b\">x &gt; y</a>\n\t 07-Mar-2024 14:05", {"b"}},
      // Control bytes and bytes that are not UTF-8 are read, not dropped.
      {line("\x1b[2J\xff"), {"\x1b[2J\xff"}},
      {std::string("<a href=\"n") + '\0' + "l\">x</a> 07-Mar-2024 14:05", {std::string("n\0l", 3)}},
      // Several on one line, in page order.
      {"<a href=\"b\">b</a> 01-Jan-2020 00:00<a href=\"a\">a</a> 02-Jan-2020 00:00", {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<std::string> got;
    for (auto& e : ReadListing(c.page)) got.push_back(e.name);
    EXPECT_EQ(got, c.names);
  }
}

TEST(ImportListing, ListingTimes) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339, or "" when it does not read
  } cases[] = {
      {"07-Mar-2024 14:05", "2024-03-07T14:05:00Z"},
      {"29-Feb-2024 23:59", "2024-02-29T23:59:00Z"},
      {"01-jan-1999 00:00", "1999-01-01T00:00:00Z"},  // month case is ignored
      {"31-DEC-2030 08:00", "2030-12-31T08:00:00Z"},
      {"07-Foo-2024 14:05", ""},
      {"29-Feb-2023 10:00", ""},
      {"31-Apr-2024 10:00", ""},
      {"00-Jan-2024 10:00", ""},
      {"07-Mar-2024 24:00", ""},
      {"07-Mar-2024 10:60", ""},
      {"07-Mar-0000 10:00", ""},
      {"07-Mar-2024", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseListingTime(c.text);
    EXPECT_EQ(t ? FormatRFC3339(*t) : "", c.want);
  }
}

TEST(ImportListing, Classify) {
  struct Case {
    std::string name;
    std::string want;  // "version platform format", or "" when not recognised
  } cases[] = {
      {"tool_1.0.0_linux_amd64", "1.0.0 linux-amd64 bin"},
      {"tool_1.0.0_amd64.deb", "1.0.0 linux-amd64 deb"},
      {"tool-1.0.0-1.x86_64.rpm", "1.0.0 linux-amd64 rpm"},
      {"tool_2.3.4_linux_arm64", "2.3.4 linux-arm64 bin"},
      {"tool_2.3.4_arm64.deb", "2.3.4 linux-arm64 deb"},
      {"tool-2.3.4-12.aarch64.rpm", "2.3.4 linux-arm64 rpm"},
      {"tool_0.1.0_linux_armv7", "0.1.0 linux-armv7 bin"},
      {"tool_0.1.0_armhf.deb", "0.1.0 linux-armv7 deb"},
      {"tool-0.1.0-1.armv7hl.rpm", "0.1.0 linux-armv7 rpm"},
      // The name part may hold anything, even the separators.
      {"my_tool_10.20.30_linux_amd64", "10.20.30 linux-amd64 bin"},
      {"my-tool-1.0.0-1.x86_64.rpm", "1.0.0 linux-amd64 rpm"},
      // An architecture is one word: "linux_amd64" is none.
      {"t_1.0.0_linux_amd64.deb", ""},
      // Unknown architectures, and names of no pattern.
      {"tool_1.0.0_linux_riscv64", ""},
      {"tool_1.0.0_i386.deb", ""},
      {"tool-1.0.0-1.x86_64.src.rpm", ""},
      {"tool-1.0.0-1.noarch.rpm", ""},
      {"tool_1.0.0_linux_AMD64", ""},
      {"tool_1.0_linux_amd64", ""},
      {"tool_1.0.0_linux_amd64.tar.gz", ""},
      {"_1.0.0_linux_amd64", ""},
      {"README", ""},
      {"..", ""},
      // A line break in the name part is not "any character".
      {"a\nb_1.0.0_linux_amd64", ""},
      // Leading zeros and long parts match the pattern; the service judges them.
      {"tool_01.0.0_linux_amd64", "01.0.0 linux-amd64 bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Classify(c.name);
    EXPECT_EQ(f ? f->version + " " + f->platform + " " + f->format : "", c.want);
    if (f) {
      EXPECT_EQ(f->name, c.name);
    }
  }
}

TEST(ImportListing, PlanGroupsAndOrdersVersions) {
  std::string page = line("tool_1.10.0_linux_amd64", "05-May-2024 10:00") +
                     line("tool_1.10.0_linux_amd64.sha256") +
                     line("tool_1.9.0_amd64.deb", "02-Feb-2024 10:00") +
                     line("README.md") +
                     line("tool_1.10.0_amd64.deb", "04-May-2024 09:00") +
                     line("tool_1.9.0_linux_amd64", "01-Feb-2024 10:00") +
                     line("tool_1.0.0_linux_riscv64") +
                     line("tool_2.0.0_linux_amd64", "01-Jan-2025 00:00") +
                     line("tool_2.0.0_amd64.deb", "09-Foo-2025 00:00") +
                     line("tool_1.9.10_linux_amd64") + line("tool_1.09.1_linux_amd64") +
                     line("tool_1.9.9_linux_amd64");
  ImportPlan plan = PlanImport(page);
  EXPECT_EQ(plan.skipped, (std::vector<std::string>{"README.md", "tool_1.0.0_linux_riscv64"}));
  std::vector<std::string> order, firstFiles;
  for (auto& v : plan.versions) {
    order.push_back(v.version);
    firstFiles.push_back(v.files[0].name);
  }
  // By numbers, not by text; a leading zero sits beside its value.
  EXPECT_EQ(order, (std::vector<std::string>{"1.9.0", "1.09.1", "1.9.9", "1.9.10", "1.10.0", "2.0.0"}));
  // Files keep page order within their version.
  EXPECT_EQ(firstFiles[0], "tool_1.9.0_amd64.deb");
  EXPECT_EQ(plan.versions[4].files.size(), 2u);
  EXPECT_EQ(plan.versions[4].files[0].name, "tool_1.10.0_linux_amd64");
  // The earliest time of the version's files; one that does not read is left out.
  EXPECT_EQ(FormatRFC3339(*plan.versions[0].Earliest()), "2024-02-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(*plan.versions[4].Earliest()), "2024-05-04T09:00:00Z");
  EXPECT_EQ(FormatRFC3339(*plan.versions[5].Earliest()), "2025-01-01T00:00:00Z");
}

TEST(ImportListing, NamesThatMayBeFetchedAndShown) {
  struct Case {
    std::string name;
    bool publishable;
    std::string shown;
  } cases[] = {
      {"tool_1.0.0_amd64.deb", true, "tool_1.0.0_amd64.deb"},
      {"a+b-c.d_e", true, "a+b-c.d_e"},
      {"..", false, ".."},
      {".", false, "."},
      {"a%2Fb", false, "a%2Fb"},
      {"a b", false, "a b"},
      {"a/b", false, "a/b"},
      {std::string(512, 'x'), true, std::string(512, 'x')},
      {std::string(513, 'x'), false, std::string(513, 'x')},
      {"\x1b]0;owned\a", false, "\"\\x1b]0;owned\\a\""},
      {std::string("a\0b", 3), false, "\"a\\x00b\""},
      {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(PublishableName(c.name), c.publishable);
    EXPECT_EQ(ShowName(c.name), c.shown);
  }
}

}  // namespace
}  // namespace dovrane::cli
