/*
 * Tests cover the File wrapper and the FileReader stream. They check that positional reads leave
 * the current offset alone, and they cover writing with sync and size. Errors must read "op path:
 * reason" and carry their sentinel kinds, and every call after Close must be refused. CreateTemp
 * must give fresh private names, and a reader can be bounded to a byte range. Each test writes its
 * input into its own TempDir. readAt and readSome fold a result or an error into one string, so
 * case tables compare them directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/testing.h"
#include "util/file.h"
#include "util/stream.h"

namespace dovrane::testing {
namespace {

// The buffer is sized n and then cut to the count returned, so a short read shows as a shorter
// string. For example, offset 8 with n 5 on a 10-byte file gives "89".
std::string readAt(const File& f, int64_t off, size_t n) {
  std::string buf(n, '\0');
  auto got = f.ReadAt(off, buf.data(), n);
  if (!got) return "<error: " + got.error().message() + ">";
  buf.resize(*got);
  return buf;
}

// Unlike ReadAt, Read takes bytes from the file's own position and moves it.
std::string readSome(File& f, size_t n) {
  std::string buf(n, '\0');
  auto got = f.Read(buf.data(), n);
  if (!got) return "<error: " + got.error().message() + ">";
  buf.resize(*got);
  return buf;
}

TEST(File, ReadAtIsShortOnlyAtTheEnd) {
  TempDir dir;
  WriteFile(dir.path() / "f", "0123456789");
  auto f = OpenRead(dir / "f");
  ASSERT_TRUE(f) << f.error().message();
  struct Case {
    int64_t off;
    size_t n;
    std::string want;
  } cases[] = {
      {0, 4, "0123"}, {8, 5, "89"}, {0, 10, "0123456789"}, {0, 64, "0123456789"},
      {9, 1, "9"},    {10, 3, ""},  {1000, 3, ""},         {4, 0, ""},
  };
  // Reads at or past the end, and reads of zero bytes, give an empty result rather than an error.
  // Only a short read that reaches the end returns fewer bytes than asked.
  for (const auto& c : cases) EXPECT_EQ(readAt(**f, c.off, c.n), c.want) << c.off << "+" << c.n;
  // A negative offset is the one error, and its message names the operation and the path.
  EXPECT_EQ(readAt(**f, -1, 3), "<error: read " + dir / "f" + ": negative offset>");
}

TEST(File, ReadAtLeavesThePositionAlone) {
  TempDir dir;
  WriteFile(dir.path() / "f", "0123456789");
  auto f = OpenRead(dir / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(readSome(**f, 3), "012");
  EXPECT_EQ(readAt(**f, 0, 5), "01234");
  // The ReadAt at 323 did not move the position, so Read continues from 3, after "012". That
  // leaves it at 6, and the later Read of 100 gets "6789".
  EXPECT_EQ(readSome(**f, 3), "345");
  EXPECT_EQ(readAt(**f, 8, 5), "89");
  EXPECT_EQ(readSome(**f, 100), "6789");
  EXPECT_EQ(readSome(**f, 100), "") << "the end reads as 0 bytes, again and again";
  EXPECT_EQ(readSome(**f, 100), "");
}

TEST(File, WriteSyncAndSize) {
  TempDir dir;
  // 300 << 10 is 307200 bytes, so the final size is 5 + 307200 = 307205.
  std::string big(300 << 10, 'z');  // larger than one pipe or socket buffer
  auto f = CreateNew(dir / "w", 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Write("head:", 5));
  ASSERT_TRUE((*f)->Write(big.data(), big.size()));
  ASSERT_TRUE((*f)->Sync());
  // Size is checked after Sync but before Close, on the open descriptor.
  EXPECT_EQ((*f)->Size().value(), static_cast<int64_t>(5 + big.size()));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadFile(dir.path() / "w"), "head:" + big);
  struct stat st;
  ASSERT_EQ(::stat((dir / "w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every operation on a closed file is an error naming the file, and a
// second Close is harmless: the descriptor number may already belong to a
// file that another thread opened.
TEST(File, ClosedFileRefusesEverything) {
  TempDir dir;
  WriteFile(dir.path() / "c", "data");
  auto f = OpenRead(dir / "c");
  ASSERT_TRUE(f);
  File& file = **f;
  ASSERT_TRUE(file.Close());
  // Close sets Fd to -1, so the second Close has no descriptor left to act on.
  EXPECT_EQ(file.Fd(), -1);
  ASSERT_TRUE(file.Close());
  std::string p = dir / "c";
  char buf[4];
  struct Case {
    std::string op;
    std::function<std::string()> run;
  } cases[] = {
      {"read", [&] { auto r = file.Read(buf, 4); return r ? "ok" : r.error().message(); }},
      {"read", [&] { auto r = file.ReadAt(0, buf, 4); return r ? "ok" : r.error().message(); }},
      {"write", [&] { auto r = file.Write("x", 1); return r ? "ok" : r.error().message(); }},
      {"sync", [&] { auto r = file.Sync(); return r ? "ok" : r.error().message(); }},
      {"stat", [&] { auto r = file.Size(); return r ? "ok" : r.error().message(); }},
  };
  // Each message uses the operation name from the table, "stat" for Size, followed by the path the
  // file was opened with.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.op + " " + p + ": file already closed");
  // Path still answers after Close.
  EXPECT_EQ(file.Path(), p);
}

TEST(File, OpenErrorsSayWhatIsWrong) {
  TempDir dir;
  WriteFile(dir.path() / "plain", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not wait for a writer
  struct Case {
    std::string path;
    std::string message;
    const Sentinel* kind;
  } cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": No such file or directory", &kNoSuchFile},
      {dir / "plain/below", "open " + dir / "plain/below" + ": Not a directory", &kNoSuchFile},
      {dir / "sub", "open " + dir / "sub" + ": not a regular file", &kNotRegularFile},
      {"/dev/null", "open /dev/null: not a regular file", &kNotRegularFile},
      {dir / "fifo", "open " + dir / "fifo" + ": not a regular file", &kNotRegularFile},
  };
  for (const auto& c : cases) {
    auto f = OpenRead(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.message);
    EXPECT_TRUE(f.error().Is(*c.kind)) << c.path;
  }
  auto again = CreateNew(dir / "plain");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create " + dir / "plain" + ": File exists");
  EXPECT_FALSE(again.error().Is(kNoSuchFile));
  EXPECT_EQ(ReadFile(dir.path() / "plain"), "x");
}

TEST(File, CreateTempMakesFreshPrivateNames) {
  TempDir dir;
  auto a = CreateTemp(dir.path().string(), ".put-");
  auto b = CreateTemp(dir.path().string(), ".put-");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  std::filesystem::path made((*a)->Path());
  EXPECT_EQ(made.parent_path(), dir.path());
  std::string name = made.filename().string();
  // The name is the 5-character prefix ".put-" followed by kTempSuffixLen lowercase hex digits.
  EXPECT_EQ(name.size(), 5 + kTempSuffixLen) << name;
  EXPECT_EQ(name.rfind(".put-", 0), 0u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos) << name;
  EXPECT_NE((*a)->Path(), (*b)->Path());
  struct stat st;
  ASSERT_EQ(::stat((*a)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // CreateTemp does not create a missing parent; it fails with kNoSuchFile.
  auto none = CreateTemp(dir / "absent", ".put-");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoSuchFile)) << none.error().message();
}

// The stream over a file keeps its own offset and limit, so that a server
// may send part of it with sendfile(2) through Fd() and read on after.
TEST(FileReader, RangeAndDirectConsumption) {
  TempDir dir;
  WriteFile(dir.path() / "r", "0123456789abcdef");
  auto f = OpenRead(dir / "r");
  ASSERT_TRUE(f);
  // Offset 2 with limit 10 covers bytes 2 through 11; the four bytes "cdef" after it are out of
  // range.
  FileReader r(std::move(*f), 2, 10);  // "23456789ab"
  EXPECT_EQ(r.FdOffset(), 2);
  EXPECT_EQ(r.Remaining(), 10);
  char buf[4];
  ASSERT_EQ(r.Read(buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  // Bytes taken through the descriptor by someone else.
  ASSERT_GE(r.Fd(), 0);
  // The reader was at offset 6 after reading four bytes; Advance(3) moves it to 9 and leaves 10 -
  // 4 - 3 = 3 remaining.
  r.Advance(3);
  EXPECT_EQ(r.FdOffset(), 9);
  EXPECT_EQ(r.Remaining(), 3);
  // ReadAll stops at the limit although the file goes on with "cdef".
  EXPECT_EQ(ReadAll(r, 100).value(), "9ab");
  EXPECT_EQ(r.Remaining(), 0);
  r.Close();
  EXPECT_EQ(r.Fd(), -1);
  auto after = r.Read(buf, 4);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "read " + dir / "r" + ": file already closed");
}

TEST(FileReader, UnboundedRunsToTheEndOfTheFile) {
  TempDir dir;
  WriteFile(dir.path() / "r", "0123456789");
  // Without a range, Remaining starts at the whole file size, here 10.
  auto r = OpenFile(dir / "r");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Remaining(), 10);
  char c;
  ASSERT_EQ((*r)->Read(&c, 1).value(), 1u);
  EXPECT_EQ((*r)->Remaining(), 9);
  EXPECT_EQ(ReadAll(**r, 100).value(), "123456789");
  auto missing = OpenFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir / "nope" + ": No such file or directory");
}

}  // namespace
}  // namespace dovrane::testing
