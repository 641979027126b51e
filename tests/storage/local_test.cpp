#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/storage.h"
#include "support/storage_contract.h"
#include "support/testing.h"
#include "util/file.h"
#include "util/quote.h"
#include "util/spool.h"
#include "util/time.h"

namespace dovrane::testing {
namespace {

struct LocalStore {
  TempDir dir;
  std::shared_ptr<storage::Storage> Make() { return storage::NewLocal(dir.path().string()); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageContract, ::testing::Types<LocalStore>);
INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageStatListDeleteContract, ::testing::Types<LocalStore>);

TEST(ValidKey, Table) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {"a/b.txt", true},          {"blobs/ab/x+y_1.2-3", true}, {"a", true},
      {std::string(512, 'k'), true},
      {"", false},                {"/a", false},                {"a/", false},
      {"a//b", false},            {"a/./b", false},             {"a/../b", false},
      {"a b", false},             {"..", false},                {"a/b\\c", false},
      {"ä", false},               {std::string(513, 'k'), false},
  };
  for (auto& c : cases) EXPECT_EQ(storage::ValidKey(c.key), c.valid) << Quote(c.key);
}

// The local driver writes through ".put-" temporary files; none may survive a
// refused or failed write, and objects must not be readable by others.
TEST(LocalStore, LeavesNoTemporaryFilesAndKeepsModes) {
  TempDir dir;
  auto s = storage::NewLocal(dir.path().string());
  ASSERT_TRUE(PutString(*s, "app/blobs/x", "one"));
  ASSERT_FALSE(PutString(*s, "app/blobs/x", "two"));
  FailingReader broken(10);
  ASSERT_FALSE(s->Put("app/blobs/y", "", 100, broken));
  ASSERT_TRUE(PutString(*s, "app/blobs/z", "three", true));
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".put-", 0), std::string::npos) << e.path();
  }
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "app/blobs/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "app/blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A file body is linked into place only when its owner gave it away; then
// it takes the objects' mode, and a taken key is refused as for a copy.
// Other file bodies are copied, so that the owner may go on writing them.
TEST(LocalStore, TakesAGivenAwayFileByLink) {
  TempDir dir;
  auto s = storage::NewLocal((dir.path() / "store").string());
  struct Case {
    std::string key;
    bool givenAway, partly, wantLinked;
  } cases[] = {
      {"app/blobs/given", true, false, true},
      {"app/blobs/kept", false, false, false},
      {"app/blobs/partly-read", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string src = (dir.path() / std::to_string(n++)).string();
    WriteFile(src, "spooled bytes of " + c.key);
    ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
    auto f = OpenRead(src);
    ASSERT_TRUE(f) << f.error().message();
    FileReader body(std::move(*f));
    if (c.givenAway) body.GiveAway();
    char first[8];
    if (c.partly) {
      ASSERT_TRUE(body.Read(first, sizeof first));
    }
    Status put = s->Put(c.key, "", -1, body);
    ASSERT_TRUE(put) << put.error().message();
    struct stat from, to;
    ASSERT_EQ(::stat(src.c_str(), &from), 0);
    ASSERT_EQ(::stat((dir.path() / "store" / c.key).c_str(), &to), 0);
    EXPECT_EQ(from.st_ino == to.st_ino, c.wantLinked);
    EXPECT_EQ(to.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadObject(*s, c.key), std::string("spooled bytes of " + c.key).substr(c.partly ? sizeof first : 0));
  }

  std::string other = (dir.path() / "other").string();
  WriteFile(other, "other bytes");
  auto f = OpenRead(other);
  ASSERT_TRUE(f);
  FileReader body(std::move(*f));
  body.GiveAway();
  Status again = s->Put("app/blobs/given", "", -1, body);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(storage::kExists));
  EXPECT_EQ(ReadObject(*s, "app/blobs/given"), "spooled bytes of app/blobs/given");
}

std::vector<std::string> listAll(storage::Storage& s, const std::string& prefix = "") {
  std::vector<std::string> keys;
  Status st = s.List(prefix, [&](const storage::ObjectInfo& o) {
    keys.push_back(o.key);
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return keys;
}

// What lies in the root besides objects: the driver's own temporary files
// (only their exact shape: a key may begin with ".put-" too), names no key
// can have, other kinds of file, and a link that leads back up. Links are
// followed as Get follows them: to a file, or to a folder kept elsewhere.
TEST(LocalStore, ListShowsOnlyObjects) {
  TempDir dir, elsewhere;
  auto s = storage::NewLocal(dir.path().string());
  ASSERT_TRUE(PutString(*s, "app/blobs/x", "one"));
  ASSERT_TRUE(PutString(*s, "app/.put-mine", "a key like a temporary name"));
  WriteFile(dir.path() / "app/blobs/.put-0123456789abcdef", "half written");
  WriteFile(dir.path() / "app/blobs/not a key", "stray");
  std::filesystem::create_directories(dir.path() / "app/.put-0123456789abcdef");
  WriteFile(dir.path() / "app/.put-0123456789abcdef/inside", "in a directory of that name");
  ASSERT_EQ(::mkfifo((dir.path() / "app/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(dir.path() / "app", dir.path() / "app/loop");
  std::filesystem::create_symlink(dir.path() / "app/blobs/x", dir.path() / "app/link");
  std::filesystem::create_symlink(dir.path() / "app/nothing", dir.path() / "app/dangling");
  WriteFile(elsewhere.path() / "obj", "kept elsewhere");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "ext");
  EXPECT_EQ(listAll(*s), (std::vector<std::string>{"app/.put-0123456789abcdef/inside",
                                                   "app/.put-mine", "app/blobs/x", "app/link",
                                                   "ext/obj"}));
  EXPECT_EQ(ReadObject(*s, "ext/obj"), "kept elsewhere");
  EXPECT_FALSE(s->Exists("app/fifo").value());
  auto g = s->Get("app/fifo", 0, -1);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(storage::kNotFound)) << g.error().message();
}

TEST(LocalStore, StatReadsTheFilesTime) {
  TempDir dir;
  auto s = storage::NewLocal(dir.path().string());
  ASSERT_TRUE(PutString(*s, "t/obj", "12345"));
  struct timespec times[2] = {{1767225600, 250000000}, {1767225600, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "t/obj").c_str(), times, 0), 0);
  auto want = ParseRFC3339("2026-01-01T00:00:00.25Z");
  ASSERT_TRUE(want);
  auto info = s->Stat("t/obj");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->modified);
  EXPECT_EQ(*info->modified, *want);
  EXPECT_EQ(info->etag, "");
  std::optional<Time> listed;
  ASSERT_TRUE(s->List("t/", [&](const storage::ObjectInfo& o) {
    listed = o.modified;
    return Ok();
  }));
  EXPECT_EQ(listed, *want);
}

// Delete takes away the folders it empties, innermost first, and stops at
// the first that still holds something; the root stays.
TEST(LocalStore, DeleteRemovesEmptiedFoldersOnly) {
  TempDir dir;
  auto s = storage::NewLocal(dir.path().string());
  ASSERT_TRUE(PutString(*s, "a/b/c/obj", "1"));
  ASSERT_TRUE(PutString(*s, "a/keep", "2"));
  ASSERT_TRUE(s->Delete("a/b/c/obj"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a/b"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a/keep"));
  ASSERT_TRUE(s->Delete("a/keep"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  // A folder that holds something other than objects stays as well.
  ASSERT_TRUE(PutString(*s, "x/y/obj", "3"));
  WriteFile(dir.path() / "x/y/.put-0123456789abcdef", "a write in progress");
  ASSERT_TRUE(s->Delete("x/y/obj"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x/y/.put-0123456789abcdef"));
}

// Temporary files that a killed writer left are swept; a live writer's
// (locked), a young one (perhaps not locked yet), and anything not shaped
// like the driver's own temporary names stay.
TEST(LocalStore, SweepRemovesOnlyAbandonedTemporaryFiles) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto s = storage::NewLocal(dir.path().string());
  ASSERT_TRUE(PutString(*s, "app/blobs/x", "an object"));
  auto old = [&](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const std::string dead = dir / "app/blobs/.put-00000000000000aa";
  const std::string held = dir / "app/blobs/.put-00000000000000bb";
  const std::string young = dir / "app/.put-00000000000000cc";
  const std::string notOurs = dir / "app/.put-mine";
  for (const std::string& p : {dead, held, young, notOurs}) WriteFile(p, "partial");
  for (const std::string& p : {dead, held, notOurs}) old(p);
  old(dir / "app/blobs/x");
  auto f = OpenRead(held);
  ASSERT_TRUE(f) << f.error().message();
  auto lock = HeldLock::On((*f)->Fd(), held);  // as a live writer holds it
  ASSERT_TRUE(lock) << lock.error().message();

  auto swept = storage::SweepLocalTemps(dir.path().string(), SystemNow() - std::chrono::seconds(30));
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, std::vector<std::string>{dead});
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& p : {held, young, notOurs, dir / "app/blobs/x"}) EXPECT_TRUE(fs::exists(p)) << p;

  // Once the writer is gone, its file goes too (the lock is the open
  // file's: it lasts while any descriptor of it is open).
  *lock = HeldLock();
  ASSERT_TRUE((*f)->Close());
  swept = storage::SweepLocalTemps(dir.path().string(), SystemNow() - std::chrono::seconds(30));
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, std::vector<std::string>{held});
  EXPECT_EQ(ReadObject(*s, "app/blobs/x"), "an object");
}

// A writer holds its temporary file from the start: a sweep that runs while
// the body is being read, with no age bound at all, leaves it alone.
TEST(LocalStore, SweepNeverTakesAWriteInProgress) {
  TempDir dir;
  auto s = storage::NewLocal(dir.path().string());
  class SweepingReader : public ReadStream {
   public:
    explicit SweepingReader(std::string root) : root_(std::move(root)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (done_) return size_t{0};
      done_ = true;
      // Far in the future: every temporary file is old enough.
      swept = storage::SweepLocalTemps(root_, SystemNow() + std::chrono::hours(1));
      for (auto& e : std::filesystem::recursive_directory_iterator(root_))
        seen += e.path().filename().string().starts_with(".put-");
      std::string body = "body";
      std::copy(body.begin(), body.end(), buf);
      return std::min(n, body.size());
    }
    Result<std::vector<std::string>> swept = std::vector<std::string>{};
    int seen = 0;

   private:
    std::string root_;
    bool done_ = false;
  } body(dir.path().string());
  ASSERT_TRUE(s->Put("app/blobs/y", "", 4, body));
  ASSERT_TRUE(body.swept) << body.swept.error().message();
  EXPECT_EQ(*body.swept, std::vector<std::string>{});
  EXPECT_EQ(body.seen, 1);
  EXPECT_EQ(ReadObject(*s, "app/blobs/y"), "body");
}

TEST(StorageNew, CreatesTheLocalRoot) {
  TempDir dir;
  std::string root = dir / "deep/objects";
  auto s = storage::New(root, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Driver(), "local");
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

}  // namespace
}  // namespace dovrane::testing
