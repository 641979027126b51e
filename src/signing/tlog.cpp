/*
 * Builds and checks a Merkle tree of log records. Leaves and nodes are hashed behind distinct
 * one-byte prefixes, and each leaf's hash and the subtrees it completes are appended to one flat
 * stored order. A tree's root is folded from its complete subtrees, read through a HashReader.
 * Tiles group 256 hashes of one band of eight levels under canonical paths, and checkpoints and
 * records have exact line formats that parsing must round-trip. TileReader must Authenticate
 * first, folding the right-edge partial tiles into the checkpoint root; after that, a full tile is
 * accepted only when it folds to the entry its parent tile holds.
 */
#include "signing/tlog.h"

#include <fmt/format.h>

#include <bit>

#include "signing/minisign.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::signing::tlog {
namespace {

// The largest power of two below n (n > 1), and its exponent.
std::pair<int64_t, int> maxPow2Below(int64_t n) {
  // Stops at the first l where 2^(l+1) reaches n, so n = 6 gives {4, 2} and n = 2 gives {1, 0}.
  int l = 0;
  while ((int64_t{1} << (l + 1)) < n) ++l;
  return {int64_t{1} << l, l};
}

Error mismatch(std::string what) { return Error::Of(kLogMismatch, what); }

// Folds count hashes of one tile, from position first, into their subtree.
Hash foldRange(const std::vector<Hash>& hashes, int64_t first, int64_t count) {
  // count must be a power of two, so a run of 4 folds as Node(Node(h0, h1), Node(h2, h3)).
  if (count == 1) return hashes[static_cast<size_t>(first)];
  int64_t half = count / 2;
  return NodeHash(foldRange(hashes, first, half), foldRange(hashes, first + half, half));
}

bool decimal(std::string_view s) {
  // Eighteen digits always fit in int64, and refusing a leading zero gives each number one
  // spelling.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Hash RecordHash(std::string_view record) {
  std::string in(1, '\0');
  in += record;
  return SHA256Bytes(in);
}

Hash NodeHash(const Hash& left, const Hash& right) {
  std::string in(1, '\x01');
  in += HashBytes(left);
  in += HashBytes(right);
  return SHA256Bytes(in);
}

std::string_view HashBytes(const Hash& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

std::string HashHex(const Hash& h) { return HexEncode(HashBytes(h)); }

Result<Hash> ParseHashHex(std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw || raw->size() != 32) return Failf("malformed hash {}", std::string(hex.substr(0, 80)));
  Hash h{};
  std::copy(raw->begin(), raw->end(), h.begin());
  return h;
}

int64_t StoredHashIndex(int level, int64_t n) {
  // Moves to the subtree's rightmost leaf, whose hashes come last, then sums n's halvings; (1, 0)
  // makes n 1, i 1, result 2, after leaves 0 and 1.
  for (int l = level; l > 0; --l) n = 2 * n + 1;
  int64_t i = 0;
  for (; n > 0; n >>= 1) i += n;
  return i + level;
}

int64_t StoredHashCount(int64_t n) {
  if (n == 0) return 0;
  // Adds one for each trailing one bit of n - 1, the subtrees the last leaf completes; n = 4 gives
  // 5 + 2 = 7.
  int64_t count = StoredHashIndex(0, n - 1) + 1;
  for (auto i = static_cast<uint64_t>(n - 1); (i & 1) != 0; i >>= 1) ++count;
  return count;
}

Result<std::vector<Hash>> StoredHashesFor(int64_t n, const Hash& h, const HashReader& read) {
  // Trailing zeros of n + 1 equal the trailing ones of n; n = 3 gives m = 2, wanting left siblings
  // (0, 2) and (1, 0).
  int m = std::countr_zero(static_cast<uint64_t>(n + 1));
  std::vector<std::pair<int, int64_t>> want;
  for (int i = 0; i < m; ++i) want.emplace_back(i, (n >> i) - 1);
  std::vector<Hash> out{h};
  if (m == 0) return out;
  DOVRANE_ASSIGN(std::vector<Hash> left, read(want));
  if (left.size() != want.size()) return Failf("tlog: short read of stored hashes");
  // Joins the level-i left sibling with the subtree just completed, so the new entry sits at level
  // i + 1.
  for (int i = 0; i < m; ++i) out.push_back(NodeHash(left[static_cast<size_t>(i)], out.back()));
  return out;
}

std::vector<std::pair<int, int64_t>> SubTrees(int64_t n) {
  std::vector<std::pair<int, int64_t>> out;
  for (int64_t lo = 0; lo < n;) {
    // Takes the largest power of two not above the n - lo leaves left, so n = 5 yields (2, 0) then
    // (0, 4).
    auto [k, level] = maxPow2Below(n - lo + 1);
    out.emplace_back(level, lo >> level);
    lo += k;
  }
  return out;
}

Hash RootFrom(const std::vector<Hash>& subtrees) {
  if (subtrees.empty()) return SHA256Bytes("");
  Hash h = subtrees.back();
  // Folds from the right, so [a, b, c] gives Node(a, Node(b, c)).
  for (size_t i = subtrees.size() - 1; i-- > 0;) h = NodeHash(subtrees[i], h);
  return h;
}

Result<Hash> TreeHash(int64_t n, const HashReader& read) {
  auto want = SubTrees(n);
  if (want.empty()) return RootFrom({});
  DOVRANE_ASSIGN(std::vector<Hash> got, read(want));
  if (got.size() != want.size()) return Failf("tlog: short read of stored hashes");
  return RootFrom(got);
}

HashReader ReaderOver(const std::vector<Hash>& stored) {
  // Captures stored by reference: the vector must outlive the reader, and hashes appended later
  // are visible to it.
  return [&stored](const std::vector<std::pair<int, int64_t>>& want) -> Result<std::vector<Hash>> {
    std::vector<Hash> out;
    for (auto [level, n] : want) {
      auto at = static_cast<size_t>(StoredHashIndex(level, n));
      if (at >= stored.size()) return Failf("tlog: stored hash {}/{} is not in the tree", level, n);
      out.push_back(stored[at]);
    }
    return out;
  };
}

std::vector<Hash> StoredHashesOf(const std::vector<std::string>& records) {
  std::vector<Hash> stored;
  // Because ReaderOver holds a reference, this reader sees what each iteration appends.
  HashReader read = ReaderOver(stored);
  for (size_t i = 0; i < records.size(); ++i) {
    // Every hash a leaf needs is stored before it.
    auto add = StoredHashesFor(static_cast<int64_t>(i), RecordHash(records[i]), read);
    stored.insert(stored.end(), add->begin(), add->end());
  }
  return stored;
}

// ---- Tiles ----

std::string Tile::Path() const {
  int64_t n = N;
  // Groups N by thousands from the right: 1234067 gives "067", then "x234/067", then
  // "x001/x234/067".
  std::string digits = fmt::format("{:03}", n % 1000);
  while (n >= 1000) {
    n /= 1000;
    digits = fmt::format("x{:03}/{}", n % 1000, digits);
  }
  std::string level = L < 0 ? "data" : std::to_string(L);
  std::string partial = W == kTileWidth ? "" : fmt::format(".p/{}", W);
  return fmt::format("tile/{}/{}/{}{}", kTileHeight, level, digits, partial);
}

Result<Tile> ParseTilePath(std::string_view path) {
  auto bad = [&] { return Failf("malformed tile path {}", std::string(path.substr(0, 200))); };
  auto parts = Split(path, "/");
  if (parts.size() < 4 || parts[0] != "tile" || parts[1] != std::to_string(kTileHeight)) return bad();
  Tile t;
  if (parts[2] == "data") {
    t.L = -1;
  } else {
    if (!decimal(parts[2]) || parts[2].size() > 2) return bad();
    t.L = static_cast<int>(*ParseInt64(parts[2]));
  }
  size_t end = parts.size();
  // A partial path ends ".p/<W>": the suffix is cut from the last group and the width part
  // dropped, leaving only digit groups.
  if (parts[end - 2].ends_with(".p")) {
    if (!decimal(parts[end - 1])) return bad();
    int64_t w = *ParseInt64(parts[end - 1]);
    // 256 is refused because a full tile never carries the suffix.
    if (w < 1 || w >= kTileWidth) return bad();
    t.W = static_cast<int>(w);
    parts[end - 2].resize(parts[end - 2].size() - 2);
    --end;
  }
  // At most six three-digit groups keep N below 10^18, within int64.
  if (end - 3 > 6) return bad();
  t.N = 0;
  for (size_t i = 3; i < end; ++i) {
    std::string_view g = parts[i];
    if (i + 1 < end) {
      if (!g.starts_with('x')) return bad();
      g.remove_prefix(1);
    }
    if (g.size() != 3 || g.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    t.N = t.N * 1000 + *ParseInt64(g);
  }
  // Only the one spelling Path writes names a tile.
  if (t.Path() != path) return bad();
  return t;
}

int TileWidthIn(int L, int64_t N, int64_t n) {
  // Data tiles (L = -1) cover leaves as level-0 tiles do, so they take shift 0.
  int shift = kTileHeight * std::max(L, 0);
  if (shift >= 63) return 0;
  int64_t m = n >> shift;
  // Keeps (N + 1) * 256 from overflowing.
  if (N < 0 || N > (INT64_MAX >> kTileHeight) - 1) return 0;
  // m counts the level-8L hashes, so n = 300, L = 0 gives 256 for tile 0, 44 for tile 1 and 0 for
  // tile 2.
  if (m >= (N + 1) * kTileWidth) return kTileWidth;
  if (m > N * kTileWidth) return static_cast<int>(m - N * kTileWidth);
  return 0;
}

// ---- Checkpoints ----

std::string Checkpoint::Text() const {
  return fmt::format("{}\n{}\n{}\n", origin, size, Base64Encode(HashBytes(root)));
}

Result<Checkpoint> ParseCheckpoint(std::string_view text) {
  auto lines = Split(text, "\n");
  // The text must end in a line feed and hold origin, size and root; any lines after the root are
  // ignored.
  if (lines.size() < 4 || lines.back() != "" || lines[0].empty() || !decimal(lines[1]))
    return Failf("malformed checkpoint");
  Checkpoint cp{lines[0], *ParseInt64(lines[1])};
  auto root = Base64Decode(lines[2]);
  if (!root || root->size() != 32) return Failf("malformed checkpoint root hash");
  std::copy(root->begin(), root->end(), cp.root.begin());
  return cp;
}

Result<Checkpoint> OpenCheckpoint(std::string_view note, const NoteVerifier& verifier) {
  DOVRANE_ASSIGN(std::string text, OpenNote(note, verifier));
  auto cp = ParseCheckpoint(text);
  // A note that verifies but does not parse is also marked kNoteNotVerified.
  if (!cp) return Fail(cp.error().With(kNoteNotVerified));
  return cp;
}

// ---- Records ----

std::string Record::Text() const {
  return fmt::format("dovrane-log/v1 {} {} {} {} {}\n", kind, app, subject, signedSHA256,
                     signatureSHA256);
}

Record MakeRecord(std::string kind, std::string app, std::string subject, std::string_view signedBytes,
                  std::string_view signature) {
  return Record{std::move(kind), std::move(app), std::move(subject), SHA256Hex(signedBytes),
                signature.empty() ? "-" : SHA256Hex(signature)};
}

Result<Record> ParseRecord(std::string_view line) {
  auto bad = [&] { return Failf("malformed log record {}", std::string(line.substr(0, 300))); };
  if (!line.ends_with('\n')) return bad();
  auto f = Split(line.substr(0, line.size() - 1), " ");
  if (f.size() != 6 || f[0] != "dovrane-log/v1") return bad();
  Record r{f[1], f[2], f[3], f[4], f[5]};
  if (r.kind != "sums" && r.kind != "manifest" && r.kind != "keys") return bad();
  for (const std::string& s : {r.app, r.subject})
    if (s.empty()) return bad();
  if (!lowerHex64(r.signedSHA256) || (r.signatureSHA256 != "-" && !lowerHex64(r.signatureSHA256)))
    return bad();
  // Rebuilding the line and comparing rejects any spelling Text would not write.
  if (r.Text() != line) return bad();
  return r;
}

Result<std::vector<std::string>> SplitDataTile(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return Failf("data tile ends inside a record");
    out.emplace_back(data.substr(0, nl + 1));
    data.remove_prefix(nl + 1);
  }
  return out;
}

// ---- Reading through authenticated tiles ----

Result<std::vector<Hash>> TileReader::fetchTile(const Tile& t) {
  auto body = fetch_(t.Path());
  if (!body) return Fail(body.error().Wrap(fmt::format("tile {}", t.Path())));
  // Each hash is 32 bytes, so a width-W tile must be exactly W * 32 bytes.
  if (body->size() != static_cast<size_t>(t.W) * 32)
    return Fail(mismatch(fmt::format("tile {}: {} bytes, want {}", t.Path(), body->size(), t.W * 32)));
  std::vector<Hash> out(static_cast<size_t>(t.W));
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(body->data() + i * 32, 32, out[i].begin());
  return out;
}

Status TileReader::Authenticate() {
  const int64_t n = cp_.size;
  // The right edge: per level, the partial tile past the last full one.
  std::vector<std::pair<Tile, std::vector<Hash>>> edge;
  // m counts the hashes at tree level 8L, and m % 256 is that level's partial width; n = 300
  // fetches (0, 1) of width 44 and (1, 0) of width 1.
  for (int L = 0; L < 8 && (n >> (kTileHeight * L)) > 0; ++L) {
    int64_t m = n >> (kTileHeight * L);
    Tile t{L, m / kTileWidth, static_cast<int>(m % kTileWidth)};
    // A count that is a multiple of 256 leaves no partial tile; the tile above covers those full
    // tiles.
    if (t.W == 0) continue;
    DOVRANE_ASSIGN(auto hashes, fetchTile(t));
    edge.emplace_back(t, std::move(hashes));
  }
  // Higher tiles cover the left of the tree; within a tile, the larger
  // subtrees come first.
  std::vector<Hash> subtrees;
  for (auto it = edge.rbegin(); it != edge.rend(); ++it) {
    int64_t pos = 0;
    // Each set bit of W is one complete subtree of 2^bit entries; n = 300 gives 256 leaves from
    // tile (1, 0), then 32, 8 and 4 from tile (0, 1).
    for (int bit = kTileHeight - 1; bit >= 0; --bit) {
      if ((it->first.W & (1 << bit)) == 0) continue;
      subtrees.push_back(foldRange(it->second, pos, int64_t{1} << bit));
      pos += int64_t{1} << bit;
    }
  }
  if (RootFrom(subtrees) != cp_.root) {
    std::string paths;
    for (auto& [t, h] : edge) paths += (paths.empty() ? "" : ", ") + t.Path();
    return Fail(mismatch(fmt::format("tiles {} do not hash to the checkpoint's root ({} entries)",
                                     paths.empty() ? "(none)" : paths, n)));
  }
  // Edge tiles are cached only after the root matches, so they anchor every later full-tile check.
  for (auto& [t, h] : edge) trusted_[{t.L, t.N}] = std::move(h);
  return Ok();
}

Result<const std::vector<Hash>*> TileReader::tile(int L, int64_t N) {
  if (auto it = trusted_.find({L, N}); it != trusted_.end()) return &it->second;
  int w = TileWidthIn(L, N, cp_.size);
  // Only a full tile can be checked against its parent; a partial one must already be a cached
  // edge tile. The width shown is at least 1.
  if (w != kTileWidth)
    return Fail(mismatch(fmt::format("tile {} is not authenticated", Tile{L, N, std::max(w, 1)}.Path())));
  Tile t{L, N, w};
  DOVRANE_ASSIGN(auto hashes, fetchTile(t));
  // The fold gives the level-8(L+1) hash at index N; HashAt reads it from the tile above,
  // recursing up to a cached edge tile.
  Hash top = foldRange(hashes, 0, kTileWidth);
  DOVRANE_ASSIGN(Hash want, HashAt(kTileHeight * (L + 1), N));
  if (top != want)
    return Fail(mismatch(fmt::format("tile {} does not hash to its parent's entry", t.Path())));
  // std::map nodes stay put on later inserts, so the returned pointer stays valid while the reader
  // lives.
  return &(trusted_[{L, N}] = std::move(hashes));
}

Result<Hash> TileReader::HashAt(int level, int64_t n) {
  // The subtree must be complete, its (n + 1) << level leaves within the checkpoint's size.
  if (level < 0 || level >= 62 || n < 0 || ((n + 1) << level) > cp_.size)
    return Fail(mismatch(fmt::format("hash {}/{} is not in a tree of {} entries", level, n, cp_.size)));
  // Level 5, n 8 gives L 0, r 5 and first 256, so it folds 32 entries from position 0 of tile (0,
  // 1).
  int L = level / kTileHeight, r = level % kTileHeight;
  int64_t first = n << r;
  int64_t N = first >> kTileHeight;
  DOVRANE_ASSIGN(const std::vector<Hash>* hashes, tile(L, N));
  int64_t pos = first - N * kTileWidth;
  // A partial edge tile may hold fewer entries than the subtree needs.
  if (pos + (int64_t{1} << r) > static_cast<int64_t>(hashes->size()))
    return Fail(mismatch(fmt::format("hash {}/{} lies past its tile", level, n)));
  return foldRange(*hashes, pos, int64_t{1} << r);
}

HashReader TileReader::Reader() {
  // Captures this, so the returned reader must not outlive its TileReader.
  return [this](const std::vector<std::pair<int, int64_t>>& want) -> Result<std::vector<Hash>> {
    std::vector<Hash> out;
    for (auto [level, n] : want) {
      DOVRANE_ASSIGN(Hash h, HashAt(level, n));
      out.push_back(h);
    }
    return out;
  };
}

Status TileReader::CheckLeaf(int64_t index, std::string_view record) {
  if (index < 0 || index >= cp_.size)
    return Fail(mismatch(fmt::format("entry {} is not in a tree of {} entries", index, cp_.size)));
  DOVRANE_ASSIGN(Hash h, HashAt(0, index));
  if (h != RecordHash(record))
    return Fail(mismatch(fmt::format("entry {} of the log is not the record {}", index,
                                     std::string(TrimSpace(record)))));
  return Ok();
}

Status TileReader::CheckPrefix(int64_t size, const Hash& root) {
  if (size > cp_.size)
    return Fail(mismatch(fmt::format("the log shrank from {} to {} entries", size, cp_.size)));
  // Recomputes the earlier root from this tree's authenticated hashes; a match shows that tree is
  // a prefix.
  DOVRANE_ASSIGN(Hash got, TreeHash(size, Reader()));
  if (got != root)
    return Fail(mismatch(fmt::format(
        "the log of {} entries does not extend the one of {} entries seen before (a forked log)",
        cp_.size, size)));
  return Ok();
}

}  // namespace dovrane::signing::tlog
