#include <sys/stat.h>

#include <filesystem>

#include "storage/storage.h"
#include "support/storage_contract.h"
#include "support/testing.h"
#include "util/quote.h"

namespace dovrane::testing {
namespace {

struct LocalStore {
  TempDir dir;
  std::shared_ptr<storage::Storage> Make() { return storage::NewLocal(dir.path().string()); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageContract, ::testing::Types<LocalStore>);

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
