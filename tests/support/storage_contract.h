// The behaviour every object-store driver owes its callers, as a typed test
// suite. A driver's test file includes this header once and instantiates it
// with a fixture type that has `std::shared_ptr<storage::Storage> Make()`:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageContract, ::testing::Types<LocalStore>);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"
#include "util/stream.h"

namespace dovrane::testing {

inline std::string ReadObject(storage::Storage& s, const std::string& key, int64_t off = 0,
                              int64_t len = -1) {
  auto r = s.Get(key, off, len);
  if (!r) return "<error: " + r.error().message() + ">";
  auto all = ReadAll(**r, 1 << 26);
  (*r)->Close();
  return all ? *all : "<error: " + all.error().message() + ">";
}

inline Status PutString(storage::Storage& s, const std::string& key, const std::string& data,
                        bool replace = false) {
  StringReader r(data);
  return replace ? s.Replace(key, "text/plain", static_cast<int64_t>(data.size()), r)
                 : s.Put(key, "text/plain", static_cast<int64_t>(data.size()), r);
}

// A stream that fails after some bytes, to check that a failed write leaves
// no object behind.
class FailingReader : public ReadStream {
 public:
  explicit FailingReader(size_t okBytes) : left_(okBytes) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return Failf("reader broke");
    size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

template <typename Fixture>
class StorageContract : public ::testing::Test {
 protected:
  void SetUp() override { store_ = fixture_.Make(); ASSERT_TRUE(store_); }
  Fixture fixture_;
  std::shared_ptr<storage::Storage> store_;
};

TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, PutGetExists) {
  auto& s = *this->store_;
  EXPECT_EQ(s.Exists("app/blobs/ab").value(), false);
  ASSERT_TRUE(PutString(s, "app/blobs/ab", "hello"));
  EXPECT_EQ(s.Exists("app/blobs/ab").value(), true);
  EXPECT_EQ(ReadObject(s, "app/blobs/ab"), "hello");
  // Empty objects are objects too.
  ASSERT_TRUE(PutString(s, "app/empty", ""));
  EXPECT_EQ(ReadObject(s, "app/empty"), "");
}

TYPED_TEST_P(StorageContract, PutNeverOverwrites) {
  auto& s = *this->store_;
  ASSERT_TRUE(PutString(s, "a/b.txt", "first"));
  Status again = PutString(s, "a/b.txt", "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(storage::kExists)) << again.error().message();
  EXPECT_EQ(again.error().message(), "storage: object exists");
  EXPECT_EQ(ReadObject(s, "a/b.txt"), "first");
}

TYPED_TEST_P(StorageContract, ReplaceOverwritesOrCreates) {
  auto& s = *this->store_;
  ASSERT_TRUE(PutString(s, "c/1.json", "new", true));
  EXPECT_EQ(ReadObject(s, "c/1.json"), "new");
  ASSERT_TRUE(PutString(s, "c/1.json", "newer and longer", true));
  EXPECT_EQ(ReadObject(s, "c/1.json"), "newer and longer");
}

TYPED_TEST_P(StorageContract, RangedGet) {
  auto& s = *this->store_;
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('0' + i % 10));
  ASSERT_TRUE(PutString(s, "r/obj", data));
  EXPECT_EQ(ReadObject(s, "r/obj", 10, 5), data.substr(10, 5));
  EXPECT_EQ(ReadObject(s, "r/obj", 10, -1), data.substr(10));
  EXPECT_EQ(ReadObject(s, "r/obj", 0, 100), data);
  EXPECT_EQ(ReadObject(s, "r/obj", 99, 1), data.substr(99));
}

TYPED_TEST_P(StorageContract, MissingObjects) {
  auto& s = *this->store_;
  auto g = s.Get("no/such", 0, -1);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(storage::kNotFound));
  EXPECT_EQ(g.error().message(), "storage: object not found");
  auto e = s.Exists("no/such");
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
}

TYPED_TEST_P(StorageContract, InvalidKeysAreRefusedFirst) {
  auto& s = *this->store_;
  for (const std::string& key : std::vector<std::string>{"", "/a", "a/", "a//b", "a/./b", "a/../b", "a b", "../x", std::string(513, 'k')}) {
    SCOPED_TRACE(key);
    auto ex = s.Exists(key);
    ASSERT_FALSE(ex);
    EXPECT_TRUE(ex.error().Is(storage::kInvalidKey));
    auto g = s.Get(key, 0, -1);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(storage::kInvalidKey));
    Status p = PutString(s, key, "x");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "storage: invalid key");
    Status r = PutString(s, key, "x", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(storage::kInvalidKey));
  }
}

TYPED_TEST_P(StorageContract, FailedWriteLeavesNoObject) {
  auto& s = *this->store_;
  FailingReader broken(1000);
  Status p = s.Put("f/broken", "application/octet-stream", 5000, broken);
  ASSERT_FALSE(p);
  EXPECT_FALSE(s.Exists("f/broken").value());
  // The key is still free for a good write.
  ASSERT_TRUE(PutString(s, "f/broken", "fine"));
  EXPECT_EQ(ReadObject(s, "f/broken"), "fine");
}

// A write that breaks after more than a buffer's worth of bytes has already
// left for the store, and a broken Replace, which must keep the old object.
TYPED_TEST_P(StorageContract, BrokenLargeWritesChangeNothing) {
  auto& s = *this->store_;
  const int64_t size = 3 << 20;
  FailingReader broken(2 << 20);
  Status p = s.Put("f/large", "application/octet-stream", size, broken);
  ASSERT_FALSE(p);
  EXPECT_FALSE(s.Exists("f/large").value());
  ASSERT_TRUE(PutString(s, "f/kept", "old bytes"));
  FailingReader brokenToo(2 << 20);
  Status r = s.Replace("f/kept", "application/octet-stream", size, brokenToo);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadObject(s, "f/kept"), "old bytes");
}

TYPED_TEST_P(StorageContract, ConcurrentPutsOneWinner) {
  auto& s = *this->store_;
  std::atomic<int> ok{0}, exists{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Status st = PutString(s, "race/key", "writer-" + std::to_string(i));
      if (st) ++ok;
      else if (st.error().Is(storage::kExists)) ++exists;
      else ++other;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ReadObject(s, "race/key").rfind("writer-", 0), 0u);
}

REGISTER_TYPED_TEST_SUITE_P(StorageContract, PutGetExists, PutNeverOverwrites,
                            ReplaceOverwritesOrCreates, RangedGet, MissingObjects,
                            InvalidKeysAreRefusedFirst, FailedWriteLeavesNoObject,
                            BrokenLargeWritesChangeNothing, ConcurrentPutsOneWinner);

}  // namespace dovrane::testing
