// Signed notes and the log's tree against values that Go's own
// golang.org/x/mod/sumdb/note and sumdb/tlog (Debian's
// golang-golang-x-mod-dev) printed: a key made from the seed 00 01 .. 1f,
// its note, tile paths, stored-hash positions and tree hashes of the
// records "record <i>\n". Then the reader that authenticates tiles, over
// logs built in memory across tile boundaries, honest and tampered.
#include <gtest/gtest.h>

#include "signing/minisign.h"
#include "signing/note.h"
#include "signing/tlog.h"
#include "util/encoding.h"

namespace dovrane::signing {
namespace {

namespace tl = tlog;

constexpr const char* kGoSigner = "PRIVATE+KEY+example.com+1e68af81+AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
constexpr const char* kGoVerifier = "example.com+1e68af81+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4";
constexpr const char* kGoNote =
    "example.com/log\n3\nroot\n\n\xE2\x80\x94 example.com "
    "HmivgblkYCG7Zu/N8IFwz/QRF61/QjGh/jBJeJNtqLpMESNhKu4S1ZeRWjWqhh7Tyre3iI7H9TjtGQDA8oXwqC7L/Qk=\n";

TEST(Note, KeysAndSignaturesAreGos) {
  auto signer = ParseNoteSigner(kGoSigner);
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->Text(), kGoSigner);
  EXPECT_EQ(signer->Verifier().Text(), kGoVerifier);
  // Signing reproduces the expected note byte for byte, so the signature is deterministic and the
  // key hash in the signature line matches.
  EXPECT_EQ(signer->Sign("example.com/log\n3\nroot\n").value(), kGoNote);
  auto verifier = ParseNoteVerifier(kGoVerifier);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(OpenNote(kGoNote, *verifier).value(), "example.com/log\n3\nroot\n");

  auto fresh = GenerateNoteKey("releases.example.com");
  ASSERT_TRUE(fresh);
  // A generated signer's text parses back to a signer with the same verifier.
  EXPECT_EQ(ParseNoteSigner(fresh->Text())->Verifier().Text(), fresh->Verifier().Text());
  // Names containing '+' or a space are refused, since those characters appear in key text.
  EXPECT_FALSE(GenerateNoteKey("a+b"));
  EXPECT_FALSE(GenerateNoteKey("a b"));
}

TEST(Note, RefusesWhatDoesNotVerify) {
  auto verifier = *ParseNoteVerifier(kGoVerifier);
  std::string note = kGoNote;
  auto other = *GenerateNoteKey("example.com");
  struct Case {
    std::string name, note, message;
  };
  std::string flipped = note;
  // "example.com/log\n" is 16 characters long, so index 16 is the tree size.
  flipped[16] = '4';  // "3" becomes "4" in the signed text
  const Case cases[] = {
      {"changed text", flipped, "invalid signature for key example.com"},
      {"another key of the name", *other.Sign("example.com/log\n3\nroot\n"), "no signature by key"},
      {"no signature", "example.com/log\n3\nroot\n", "malformed note"},
      {"control byte", "a\x01\n\n" + note.substr(note.find("\xE2\x80\x94")), "malformed note"},
      {"bad signature line", "a\n\n-- example.com AAAA\n", "malformed note"},
  };
  // Every refusal carries kNoteNotVerified, and each message contains the expected phrase.
  for (const Case& c : cases) {
    auto got = OpenNote(c.note, verifier);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(kNoteNotVerified)) << c.name;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << c.name << ": " << got.error().message();
  }
  // These are refused: a changed key hash, a changed leading key byte, a bare name, and an empty
  // name.
  for (const char* bad : {"example.com+1e68af82+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4",
                          "example.com+1e68af81+AgOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4", "example.com",
                          "+1e68af81+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4"})
    EXPECT_FALSE(ParseNoteVerifier(bad)) << bad;
  // Verifier text is not accepted as signer text.
  EXPECT_FALSE(ParseNoteSigner(kGoVerifier));
}

TEST(Tlog, LayoutIsGos) {
  struct TileCase {
    tl::Tile tile;
    std::string path;
  };
  // A tile is {L, N, W}. N is written in three-digit groups, with every group but the last
  // prefixed by "x". A partial tile adds ".p/W", and level -1 is written "data".
  const TileCase tiles[] = {
      {{0, 0, 256}, "tile/8/0/000"},
      {{1, 1234067, 7}, "tile/8/1/x001/x234/067.p/7"},
      {{-1, 1000, 256}, "tile/8/data/x001/000"},
      {{2, 999, 1}, "tile/8/2/999.p/1"},
  };
  for (const auto& c : tiles) {
    EXPECT_EQ(c.tile.Path(), c.path);
    auto back = tl::ParseTilePath(c.path);
    ASSERT_TRUE(back) << c.path;
    EXPECT_EQ(back->Path(), c.path);
  }
  // Refused forms: short groups, a zero leading x-group, ".p/256" or ".p/0", height 4, a
  // zero-padded width, "-1" instead of "data", and groups without "x".
  for (const char* bad : {"tile/8/0/0", "tile/8/0/x000/001", "tile/8/0/000.p/256", "tile/8/0/000.p/0",
                          "tile/4/0/000", "tile/8/0/000.p/07", "tile/8/-1/000", "tile/8/0/001/002"})
    EXPECT_FALSE(tl::ParseTilePath(bad)) << bad;

  // Each tuple is (level, n, index into the stored hashes). For example, the first hash of level 1
  // is stored at 2, after leaves 0 and 1, and leaf 2 comes next at 3.
  const std::tuple<int, int64_t, int64_t> indexes[] = {{0, 0, 0}, {0, 1, 1},  {1, 0, 2},    {0, 2, 3},   {2, 0, 6},
                                                       {0, 7, 11}, {3, 0, 14}, {8, 1, 1021}, {0, 1000, 1994}};
  for (auto [level, n, want] : indexes) EXPECT_EQ(tl::StoredHashIndex(level, n), want) << level << "/" << n;
  // StoredHashCount(n) is the length of the stored-hash list for n records; 1000 records need
  // 1994.
  const std::pair<int64_t, int64_t> counts[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {7, 11}, {8, 15}, {1000, 1994}};
  for (auto [n, want] : counts) EXPECT_EQ(tl::StoredHashCount(n), want) << n;
}

// A log of n records "record <i>\n", held as its stored hashes.
struct Built {
  std::vector<std::string> records;
  std::vector<tl::Hash> hashes;
  tl::HashReader Reader() { return tl::ReaderOver(hashes); }
  explicit Built(int64_t n) {
    for (int64_t i = 0; i < n; ++i) records.push_back("record " + std::to_string(i) + "\n");
    // Hashes are computed once for all records. At(n) can then describe any smaller log, because a
    // prefix's stored hashes are a prefix of this list.
    hashes = tl::StoredHashesOf(records);
  }
  tl::Checkpoint At(int64_t n) { return {"example.com/log", n, *tl::TreeHash(n, Reader())}; }
  // The tile's bytes as a server holding the whole log serves them.
  Result<std::string> Tile(const std::string& path) {
    DOVRANE_ASSIGN(tl::Tile t, tl::ParseTilePath(path));
    std::string out;
    // A tile at level L holds hashes of tree level L*8, indices N*256 to N*256+W-1. For example,
    // tile/8/1/000 holds the first 256 hashes of level 8.
    for (int64_t i = t.N * 256; i < t.N * 256 + t.W; ++i)
      out += tl::HashBytes(hashes.at(static_cast<size_t>(tl::StoredHashIndex(t.L * 8, i))));
    return out;
  }
};

TEST(Tlog, TreeHashesAreGos) {
  Built log(1000);
  // Matches StoredHashCount(1000) checked above.
  EXPECT_EQ(log.hashes.size(), 1994u);
  const std::pair<int64_t, const char*> roots[] = {
      {1, "hH2/O6WqM8SXbRrP04wkRcdxBnXjSED3frqPG1Slmqo="}, {5, "7HsFXTHsn4X8VsxLGtVIOyfxbusFX/Pwmtyit3cnk1U="},
      {256, "YM4q9B2yxJjQzI3wjS28QSe5lhVenLORq/0HtRJm3q4="}, {257, "QdJ5V+Qnf4iWgvEVR9xxpPDgVMkVzgEbYXI1DVJk2Kg="},
      {1000, "/OM0wh4QVBZH2yGIJAxlVIH0IqehjKLfQ+JUXW3B0iM="}};
  for (auto [n, want] : roots) EXPECT_EQ(Base64Encode(tl::HashBytes(log.At(n).root)), want) << n;
  // The tree of zero records hashes to the same value the SHA-256 test expects for empty input.
  EXPECT_EQ(tl::HashHex(*tl::TreeHash(0, log.Reader())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Tlog, ReaderAuthenticatesEveryTileItReads) {
  // Sizes around the tile edges, up to a tree with a third tile level.
  Built log(65536 + 300);
  for (int64_t n : {1, 2, 255, 256, 257, 511, 512, 1000, 65535, 65536, 65536 + 300}) {
    SCOPED_TRACE(n);
    tl::Checkpoint cp = log.At(n);
    int fetched = 0;
    tl::TileReader r(cp, [&](const std::string& p) {
      ++fetched;
      return log.Tile(p);
    });
    ASSERT_TRUE(r.Authenticate());
    for (int64_t i : {int64_t{0}, n / 2, n - 1}) {
      EXPECT_TRUE(r.CheckLeaf(i, log.records[static_cast<size_t>(i)])) << i;
      EXPECT_FALSE(r.CheckLeaf(i, "record x\n")) << i;
    }
    // Index n lies past the end of a log of n records, so the check fails.
    EXPECT_FALSE(r.CheckLeaf(n, "record " + std::to_string(n) + "\n"));
    for (int64_t m : {int64_t{0}, int64_t{1}, n / 3, n - 1, n}) {
      EXPECT_TRUE(r.CheckPrefix(m, log.At(m).root)) << m;
      // A prefix size paired with the root of a size one smaller fails.
      if (m > 0) EXPECT_FALSE(r.CheckPrefix(m, log.At(m - 1).root)) << m;
    }
    EXPECT_FALSE(r.CheckPrefix(n + 1, cp.root));
    // Every check for one size together fetches at most 12 tiles.
    EXPECT_LE(fetched, 12);
  }
}

TEST(Tlog, ReaderRefusesATamperedTileWhereverItIs) {
  Built log(65536 + 300);
  // 65836 = 257·256 + 44, so level 0 ends with tile 257 of width 44. The 257 full hashes of level
  // 8 fill tile/8/1/000 and spill one into tile/8/1/001.p/1. Level 2 then holds one hash.
  tl::Checkpoint cp = log.At(65536 + 300);
  // Each tile a leaf's check reads, changed in turn: the right edge, a full
  // tile below it and the level above.
  for (const char* bad : {"tile/8/0/257.p/44", "tile/8/0/000", "tile/8/1/000", "tile/8/1/001.p/1",
                          "tile/8/2/000.p/1"}) {
    SCOPED_TRACE(bad);
    tl::TileReader r(cp, [&](const std::string& p) -> Result<std::string> {
      DOVRANE_ASSIGN(std::string b, log.Tile(p));
      // The flipped byte lies inside the tile's first 32 bytes, so the first hash of the named
      // tile changes.
      if (p == bad) b[20] ^= 0x20;
      return b;
    });
    Status st = r.Authenticate();
    // A tile that Authenticate does not read must be caught by the leaf check, and both must
    // report kLogMismatch.
    if (st) st = r.CheckLeaf(3, log.records[3]);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(tl::kLogMismatch)) << st.error().message();
  }
  // A tile of the wrong length is refused by its length.
  tl::TileReader shortTile(cp, [&](const std::string& p) -> Result<std::string> {
    DOVRANE_ASSIGN(std::string b, log.Tile(p));
    // Dropping one byte gives each tile a length that is not a whole number of hashes, or not its
    // W.
    return b.substr(1);
  });
  EXPECT_FALSE(shortTile.Authenticate());
}

TEST(Tlog, RecordsAndCheckpointsReadBackExactly) {
  tl::Record r = tl::MakeRecord("manifest", "tool", "stable#4", "bytes", "");
  // Fields are space-separated after the version. The body is given as its SHA-256 hex, and the
  // empty last field is written "-".
  EXPECT_EQ(r.Text(), "dovrane-log/v1 manifest tool stable#4 " + SHA256Hex("bytes") + " -\n");
  EXPECT_EQ(tl::ParseRecord(r.Text())->Text(), r.Text());
  for (const char* bad : {"dovrane-log/v1 sums tool 1.0.0 abc -\n", "dovrane-log/v2 keys - - x -\n",
                          "dovrane-log/v1 other a b 0 -\n"})
    EXPECT_FALSE(tl::ParseRecord(bad)) << bad;
  // The origin may contain a port.
  tl::Checkpoint cp{"example.com:8080/log", 7, tl::RecordHash("x")};
  auto back = tl::ParseCheckpoint(cp.Text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text(), cp.Text());
  // Refused: a zero-padded size, a missing root line, and an empty origin.
  for (const char* bad : {"o\n07\nAAAA\n", "o\n7\n", "\n7\nhH2/O6WqM8SXbRrP04wkRcdxBnXjSED3frqPG1Slmqo=\n"})
    EXPECT_FALSE(tl::ParseCheckpoint(bad)) << bad;
}

}  // namespace
}  // namespace dovrane::signing
