// The behaviour every object-store driver owes its callers, as typed test
// suites. A driver's test file includes this header once and instantiates
// both with a fixture type that has `std::shared_ptr<storage::Storage> Make()`
// (called once per test, on a fresh, empty store):
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageContract, ::testing::Types<LocalStore>);
//   INSTANTIATE_TYPED_TEST_SUITE_P(Local, StorageStatListDeleteContract, ::testing::Types<LocalStore>);
//
// StorageContract covers writing and reading; StorageStatListDeleteContract
// the operations that take stock of a store and prune it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"
#include "util/stream.h"
#include "util/time.h"

namespace dovrane::testing {

// Returns the object's bytes, or an "<error: …>" string in their place, so that a failed read
// shows up as a mismatch in the caller's EXPECT_EQ rather than as a separate check; off and len go
// to Get unchanged, with -1 asking for everything from off onward.
inline std::string ReadObject(storage::Storage& s, const std::string& key, int64_t off = 0,
                              int64_t len = -1) {
  auto r = s.Get(key, off, len);
  if (!r) return "<error: " + r.error().message() + ">";
  auto all = ReadAll(**r, 1 << 26);
  (*r)->Close();
  return all ? *all : "<error: " + all.error().message() + ">";
}

// Stores data as text/plain, declaring exactly data.size() bytes; replace picks Replace, which may
// overwrite, over Put, which must refuse an existing key.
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
  // okBytes is how many bytes it yields before breaking; with 0 the very first Read fails.
  explicit FailingReader(size_t okBytes) : left_(okBytes) {}
  // Hands out min(n, left_) bytes of 'x' per call, so a caller asking for 4096 with 1000 left gets
  // 1000; once left_ reaches 0, every later call fails.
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
  // Make runs once per test, so no test sees another's objects; a null store is a fatal failure in
  // SetUp, which keeps the test body from running.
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
  // The digits 0–9 repeated ten times, so every offset has a known byte: offset 10 length 5 is
  // "01234", and offset 99 length 1 is the last "9".
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('0' + i % 10));
  ASSERT_TRUE(PutString(s, "r/obj", data));
  EXPECT_EQ(ReadObject(s, "r/obj", 10, 5), data.substr(10, 5));
  // A length of -1 reads from the offset to the end, here the 90 bytes from offset 10.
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

// Keys are names, not paths: a key that only begins others is no object.
TYPED_TEST_P(StorageContract, LeadingSegmentsAreNoObject) {
  auto& s = *this->store_;
  ASSERT_TRUE(PutString(s, "p/q/r", "deep"));
  for (const std::string key : {"p", "p/q"}) {
    SCOPED_TRACE(key);
    auto e = s.Exists(key);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_FALSE(*e);
    auto g = s.Get(key, 0, -1);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(storage::kNotFound)) << g.error().message();
  }
}

TYPED_TEST_P(StorageContract, InvalidKeysAreRefusedFirst) {
  auto& s = *this->store_;
  // In order: empty, leading slash, trailing slash, empty segment, "." and ".." segments, a space,
  // a parent escape and a 513-byte key; each must be refused as an invalid key by every operation,
  // Exists included, rather than reported as absent.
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
    // Put must check the key before anything else, so the exact invalid-key message comes back and
    // not a later write error.
    EXPECT_EQ(p.error().message(), "storage: invalid key");
    Status r = PutString(s, key, "x", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(storage::kInvalidKey));
  }
}

TYPED_TEST_P(StorageContract, FailedWriteLeavesNoObject) {
  auto& s = *this->store_;
  // The store is told 5000 bytes but the stream breaks after 1000, so the driver sees a read error
  // partway through.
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
  // 3 MiB declared and a break after 2 MiB: more than a buffer's worth has already been sent, so
  // the driver must discard data it has begun to write, and Replace must leave "old bytes" whole.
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
  // Eight writers race on one key with different contents; exactly one Put may succeed and the
  // other seven must get kExists, with no other error.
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
  // rfind with position 0 is a prefix test: the object must be one writer's whole content,
  // whichever writer won.
  EXPECT_EQ(ReadObject(s, "race/key").rfind("writer-", 0), 0u);
}

// Every TYPED_TEST_P of this suite must be named here, or gtest rejects the suite when it is
// instantiated.
REGISTER_TYPED_TEST_SUITE_P(StorageContract, PutGetExists, PutNeverOverwrites,
                            ReplaceOverwritesOrCreates, RangedGet, MissingObjects,
                            LeadingSegmentsAreNoObject, InvalidKeysAreRefusedFirst,
                            FailedWriteLeavesNoObject, BrokenLargeWritesChangeNothing,
                            ConcurrentPutsOneWinner);

// The same invalid keys as in InvalidKeysAreRefusedFirst, shared by the stat, list and delete
// tests below.
inline const std::vector<std::string> kInvalidKeys = {
    "", "/a", "a/", "a//b", "a/./b", "a/../b", "a b", "../x", std::string(513, 'k')};

// The keys of a listing, in the order the driver gave them, each checked
// against the size of the object it names.
inline std::vector<std::string> ListKeys(storage::Storage& s, const std::string& prefix,
                                         const std::map<std::string, std::string>& stored) {
  std::vector<std::string> keys;
  // The callback always returns Ok, so the whole listing is walked; a key not in stored, or a size
  // that differs from the stored string's, fails the test without stopping the walk.
  Status st = s.List(prefix, [&](const storage::ObjectInfo& o) {
    keys.push_back(o.key);
    auto it = stored.find(o.key);
    if (it == stored.end()) ADD_FAILURE() << "listed an object never stored: " << o.key;
    else EXPECT_EQ(o.size, static_cast<int64_t>(it->second.size())) << o.key;
    return Ok();
  });
  // On a List error the keys gathered so far are still returned, so the caller's comparison also
  // shows how far the listing got.
  if (!st) ADD_FAILURE() << "List(\"" << prefix << "\"): " << st.error().message();
  return keys;
}

template <typename Fixture>
class StorageStatListDeleteContract : public StorageContract<Fixture> {};

TYPED_TEST_SUITE_P(StorageStatListDeleteContract);

TYPED_TEST_P(StorageStatListDeleteContract, Stat) {
  auto& s = *this->store_;
  // An hour's slack on either side tolerates clock drift between this host and the store while
  // still catching a time shifted by a time zone.
  const Time before = SystemNow() - std::chrono::hours(1);
  ASSERT_TRUE(PutString(s, "s/obj", "hello"));
  ASSERT_TRUE(PutString(s, "s/empty", ""));
  ASSERT_TRUE(PutString(s, "s/replaced", "short"));
  ASSERT_TRUE(PutString(s, "s/replaced", "rather longer", true));
  struct Case {
    std::string key;
    int64_t size;
  } cases[] = {{"s/obj", 5}, {"s/empty", 0}, {"s/replaced", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto info = s.Stat(c.key);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->key, c.key);
    EXPECT_EQ(info->size, c.size);
    // A driver that knows the time must know it in UTC, not as a local or
    // otherwise shifted clock.
    if (info->modified) {
      EXPECT_GT(*info->modified, before);
      EXPECT_LT(*info->modified, SystemNow() + std::chrono::hours(1));
    }
  }
  // "s" only begins other keys and "s/obj/more" lies under an object; neither is an object, so
  // both must be not found rather than failing in some other way.
  for (const std::string key : {"s/missing", "s", "s/obj/more"}) {
    SCOPED_TRACE(key);
    auto info = s.Stat(key);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(storage::kNotFound)) << info.error().message();
    EXPECT_EQ(info.error().message(), "storage: object not found");
  }
  for (const std::string& key : kInvalidKeys) {
    SCOPED_TRACE(key);
    auto info = s.Stat(key);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(storage::kInvalidKey)) << info.error().message();
  }
}

TYPED_TEST_P(StorageStatListDeleteContract, ListByPrefixInKeyOrder) {
  auto& s = *this->store_;
  std::map<std::string, std::string> stored;
  // ListKeys fails the test on any List error, so the empty prefix, and later prefixes such as "/"
  // or "a//" that would be invalid as keys, must list nothing without an error.
  EXPECT_EQ(ListKeys(s, "", stored), std::vector<std::string>{}) << "a new store lists nothing";
  // "-" and "." sort before "/", which sorts before the digits: a driver
  // that walks directories must not list "a/..." before "a-c" or "a.b".
  for (const std::string key : {"app/versions/1.0.0/SHA256SUMS.minisig", "a0", "a/x", "b", "a.b",
                                "app/blobs/cd", "a-c", "app/bla", "a/+", "app/blobs/ab"}) {
    stored[key] = "object " + key;
    ASSERT_TRUE(PutString(s, key, stored[key]));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"a-c", "a.b", "a/+", "a/x", "a0", "app/bla", "app/blobs/ab", "app/blobs/cd",
            "app/versions/1.0.0/SHA256SUMS.minisig", "b"}},
      {"a/", {"a/+", "a/x"}},
      {"a", {"a-c", "a.b", "a/+", "a/x", "a0", "app/bla", "app/blobs/ab", "app/blobs/cd",
             "app/versions/1.0.0/SHA256SUMS.minisig"}},
      {"app/bl", {"app/bla", "app/blobs/ab", "app/blobs/cd"}},
      {"app/blobs", {"app/blobs/ab", "app/blobs/cd"}},
      {"app/blobs/", {"app/blobs/ab", "app/blobs/cd"}},
      {"app/blobs/ab", {"app/blobs/ab"}},
      {"app/versions/1.0.0/", {"app/versions/1.0.0/SHA256SUMS.minisig"}},
      {"app/versions/1.0.0/SHA256SUMS.minisig", {"app/versions/1.0.0/SHA256SUMS.minisig"}},
      {"app/blobs/ab/", {}},
      {"app/blobs/abc", {}},
      {"zzz", {}},
      {"c/", {}},
      {"/", {}},
      {"/a", {}},
      {"a//", {}},
      {"../", {}},
      {"app/../", {}},
      {"a b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\"");
    EXPECT_EQ(ListKeys(s, c.prefix, stored), c.want);
  }
}

// A sentinel the callback fails with; the listing must hand that error back to the caller as it
// was made, with its message "enough: after two".
inline const Sentinel kStopListing{"enough"};

TYPED_TEST_P(StorageStatListDeleteContract, CallbackErrorEndsTheListing) {
  auto& s = *this->store_;
  for (const std::string key : {"l/1", "l/2", "l/3", "m/1"}) ASSERT_TRUE(PutString(s, key, key));
  std::vector<std::string> seen;
  // Failing on the second object must end the listing there: no third callback, and List returns
  // that same error.
  Status st = s.List("", [&](const storage::ObjectInfo& o) -> Status {
    seen.push_back(o.key);
    if (seen.size() == 2) return Fail(Error::Of(kStopListing, "after two"));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kStopListing));
  EXPECT_EQ(st.error().message(), "enough: after two");
  EXPECT_EQ(seen, (std::vector<std::string>{"l/1", "l/2"}));
}

TYPED_TEST_P(StorageStatListDeleteContract, Delete) {
  auto& s = *this->store_;
  std::map<std::string, std::string> stored;
  for (const std::string key : {"d/x/1", "d/x/2", "d/y", "e"}) {
    stored[key] = "object " + key;
    ASSERT_TRUE(PutString(s, key, stored[key]));
  }
  struct Step {
    std::string key;
    std::vector<std::string> left;  // what List("") shows afterwards
  } steps[] = {
      {"d/x/1", {"d/x/2", "d/y", "e"}},
      {"d/x/1", {"d/x/2", "d/y", "e"}},  // absent now: not an error
      {"never/was", {"d/x/2", "d/y", "e"}},
      {"d", {"d/x/2", "d/y", "e"}},  // only begins other keys: they stay
      {"d/x", {"d/x/2", "d/y", "e"}},
      {"d/x/2", {"d/y", "e"}},
      {"d/y", {"e"}},
      {"e", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("Delete " + step.key);
    Status st = s.Delete(step.key);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(s.Exists(step.key).value());
    EXPECT_EQ(ListKeys(s, "", stored), step.left);
    for (const auto& key : step.left) EXPECT_EQ(ReadObject(s, key), stored[key]);
  }
  auto g = s.Get("d/x/1", 0, -1);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(storage::kNotFound));
  // The keys are free again, for Put as for Replace.
  ASSERT_TRUE(PutString(s, "d/x/1", "again"));
  ASSERT_TRUE(PutString(s, "e", "again too", true));
  EXPECT_EQ(ReadObject(s, "d/x/1"), "again");
  EXPECT_EQ(ReadObject(s, "e"), "again too");
  for (const std::string& key : kInvalidKeys) {
    SCOPED_TRACE(key);
    Status st = s.Delete(key);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(storage::kInvalidKey)) << st.error().message();
  }
}

// Writers and deleters of neighbouring keys: deleting the last object of a
// folder must not make a concurrent write there fail.
TYPED_TEST_P(StorageStatListDeleteContract, DeletesBesideConcurrentWrites) {
  auto& s = *this->store_;
  // Folders, and so this race, exist only in the local driver; the S3 test
  // peer itself falls over under concurrent writes and deletes of one key.
  if (s.Driver() != "local") GTEST_SKIP() << "no folders in " << s.Driver();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 and 2 share folder churn/0 and threads 1 and 3 share churn/1, each with its
        // own key, so they race on a folder's creation and removal but never on one key.
        std::string key = "churn/" + std::to_string(t % 2) + "/obj" + std::to_string(t);
        Status put = PutString(s, key, "x");
        if (!put) {
          ADD_FAILURE() << "Put " << key << ": " << put.error().message();
          ++failures;
        }
        Status del = s.Delete(key);
        if (!del) {
          ADD_FAILURE() << "Delete " << key << ": " << del.error().message();
          ++failures;
        }
        // failures is shared, so once more than three failures are counted across all threads,
        // each thread stops at its next check rather than flooding the log.
        if (failures > 3) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread deletes its key last, so the store must end empty; with an empty stored map, any
  // key listed also counts as a failure.
  EXPECT_EQ(ListKeys(s, "", {}), std::vector<std::string>{});
}

// As above, the registration must name every test of this suite.
REGISTER_TYPED_TEST_SUITE_P(StorageStatListDeleteContract, Stat, ListByPrefixInKeyOrder,
                            CallbackErrorEndsTheListing, Delete, DeletesBesideConcurrentWrites);

}  // namespace dovrane::testing
