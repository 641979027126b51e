// The transparency log's tree: RFC 6962 hashing (SHA-256, leaves behind
// 0x00, interior nodes behind 0x01), the permanent ("stored") hashes laid
// out as golang.org/x/mod/sumdb/tlog lays them out (StoredHashIndex), its
// tiles of height 8 and their paths, the C2SP checkpoint text, the leaf
// records, and a reader that authenticates every tile it is given against
// a checkpoint's root. The service stores and serves; `get` and `log
// verify` read through TileReader. Written here because no C++ library of
// this format is packaged; the tests hold it against Go's own package.
//
// Thread-safe: every function is pure; a TileReader is one caller's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "signing/note.h"
#include "util/error.h"

namespace dovrane::signing::tlog {

using Hash = std::array<uint8_t, 32>;

// Every failed check of a reader wraps this kind.
inline const Sentinel kLogMismatch{"transparency log check failed"};

inline constexpr int kTileHeight = 8;
inline constexpr int64_t kTileWidth = 1 << kTileHeight;

Hash RecordHash(std::string_view record);  // SHA-256(0x00 || record)
Hash NodeHash(const Hash& left, const Hash& right);  // SHA-256(0x01 || left || right)
std::string HashHex(const Hash& h);
Result<Hash> ParseHashHex(std::string_view hex);
std::string_view HashBytes(const Hash& h);

// Where the hash of the subtree at level, index n (leaves are level 0) is
// stored; the hashes of leaf n are stored from StoredHashIndex(0, n) on.
int64_t StoredHashIndex(int level, int64_t n);
// The number of stored hashes of a tree of n leaves.
int64_t StoredHashCount(int64_t n);

// Reads stored hashes by their (level, index) pairs, in the order asked.
using HashReader = std::function<Result<std::vector<Hash>>(const std::vector<std::pair<int, int64_t>>&)>;

// The hashes that leaf n (of record hash h) adds, in stored order: the leaf
// itself, then each subtree it completes. Entry i is at level i.
Result<std::vector<Hash>> StoredHashesFor(int64_t n, const Hash& h, const HashReader& read);
// The (level, index) of the complete subtrees that make up a tree of n
// leaves, left to right.
std::vector<std::pair<int, int64_t>> SubTrees(int64_t n);
// The root of a tree of n leaves from its subtrees' hashes (SubTrees order);
// the empty tree's root is SHA-256 of nothing.
Hash RootFrom(const std::vector<Hash>& subtrees);
Result<Hash> TreeHash(int64_t n, const HashReader& read);
// Reads stored hashes out of a vector that holds them in stored order.
HashReader ReaderOver(const std::vector<Hash>& stored);
// Every stored hash of the tree of these records, in stored order.
std::vector<Hash> StoredHashesOf(const std::vector<std::string>& records);

// A tile: level L (-1 for data), index N, width W (1..256).
struct Tile {
  int L = 0;
  int64_t N = 0;
  int W = kTileWidth;
  // "tile/8/<L>/<N>[.p/<W>]", N in groups of three digits ("x001/x234/067"),
  // "data" for L -1.
  std::string Path() const;
  bool operator<(const Tile& o) const { return std::tie(L, N, W) < std::tie(o.L, o.N, o.W); }
};
// Reads a path as Path writes it; anything else is an error.
Result<Tile> ParseTilePath(std::string_view path);
// Width of tile (L, N) in a tree of n leaves: 256 for a full one, the
// right edge's partial width, or 0 when the tree has none of it yet.
int TileWidthIn(int L, int64_t N, int64_t n);

// A checkpoint: "<origin>\n<size>\n<base64 root>\n".
struct Checkpoint {
  std::string origin;
  int64_t size = 0;
  Hash root{};
  std::string Text() const;
};
Result<Checkpoint> ParseCheckpoint(std::string_view text);
// Opens a signed checkpoint note with the verifier key and parses it.
Result<Checkpoint> OpenCheckpoint(std::string_view note, const NoteVerifier& verifier);

// One leaf: "dovrane-log/v1 <kind> <app> <subject> <signed sha256> <signature sha256>\n".
struct Record {
  std::string kind;     // sums, manifest or keys
  std::string app;      // "-" for keys
  std::string subject;  // version, "<channel>#<serial>", or "-"
  std::string signedSHA256;
  std::string signatureSHA256;  // "-" for a missing signature
  std::string Text() const;
};
// A record whose signature text may be empty (unsigned import).
Record MakeRecord(std::string kind, std::string app, std::string subject, std::string_view signedBytes,
                  std::string_view signature);
Result<Record> ParseRecord(std::string_view line);
// Splits a data tile into its records (each with its line feed).
Result<std::vector<std::string>> SplitDataTile(std::string_view data);

// Fetches a tile's bytes by its path ("tile/8/0/000.p/5").
using TileFetcher = std::function<Result<std::string>(const std::string& path)>;

// Stored hashes of one checkpoint's tree, each read from tiles that are
// authenticated, up the tree, against the checkpoint's root before any of
// their hashes is handed out. Failures wrap kLogMismatch and name the tile.
class TileReader {
 public:
  TileReader(Checkpoint cp, TileFetcher fetch) : cp_(std::move(cp)), fetch_(std::move(fetch)) {}
  // Fetches the right edge and checks it against the root; call first.
  Status Authenticate();
  Result<Hash> HashAt(int level, int64_t n);
  HashReader Reader();
  // Ok when the record is leaf index of the tree.
  Status CheckLeaf(int64_t index, std::string_view record);
  // Ok when a tree of size with that root is a prefix of this one.
  Status CheckPrefix(int64_t size, const Hash& root);
  const Checkpoint& Tree() const { return cp_; }

 private:
  Result<const std::vector<Hash>*> tile(int L, int64_t N);
  Result<std::vector<Hash>> fetchTile(const Tile& t);
  Checkpoint cp_;
  TileFetcher fetch_;
  std::map<std::pair<int, int64_t>, std::vector<Hash>> trusted_;
};

}  // namespace dovrane::signing::tlog
