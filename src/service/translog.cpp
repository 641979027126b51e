/*
 * Keeps a transparency log in two tables: log_leaves holds each record's text and hash at its
 * index, and log_hashes holds the permanent tree hashes at the positions StoredHashIndex gives.
 * Context::InitLog loads the signer once from the setting. AppendLeaf then adds a leaf and its new
 * stored hashes inside the caller's transaction, reading earlier hashes through StoredHashReader.
 * TransparencyLog reads the same tables to sign checkpoints (cached per size under mu_), serve
 * tiles, look up a record and recheck every row. Each of them counts the leaves with LogSize.
 */
#include "service/translog.h"

#include <fmt/format.h>

#include "util/file.h"
#include "util/strings.h"

namespace dovrane::service {
namespace tl = signing::tlog;
namespace {

// A key file holds one line; the cap keeps a wrong path from being read
// without end.
constexpr size_t kMaxKeyFile = 4096;

Result<std::string> readKeyFile(const std::string& path) {
  DOVRANE_ASSIGN(FilePtr f, OpenRead(path));
  // The buffer has one byte beyond the cap so that an oversized file can be noticed without
  // reading all of it. A 5000-byte file stops after 4097 bytes and fails below, while a 60-byte
  // file comes back as its 60 bytes.
  std::string out(kMaxKeyFile + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    DOVRANE_ASSIGN(size_t n, f->Read(out.data() + got, out.size() - got));
    // Read returns 0 only at end of file; a short read just continues filling from where it
    // stopped.
    if (n == 0) break;
    got += n;
  }
  if (got > kMaxKeyFile) return Failf("{}: larger than {} bytes", path, kMaxKeyFile);
  out.resize(got);
  return out;
}

// Stored hashes are kept as hex text. A row that does not parse fails the caller's row callback
// with that error.
Result<tl::Hash> hashOfRow(const db::Row& r, int col) { return tl::ParseHashHex(r.Text(col)); }

}  // namespace

// AppendLeaf gives each new leaf the current size as its index, so the highest index plus one is
// the count. COALESCE turns the NULL MAX of an empty table into 0.
Result<int64_t> LogSize(db::Querier& q) {
  int64_t n = 0;
  DOVRANE_TRY(q.QueryRow("SELECT COALESCE(MAX(idx) + 1, 0) FROM log_leaves", {},
                         [&](const db::Row& r) -> Status {
                           n = r.Int(0);
                           return Ok();
                         }));
  return n;
}

tl::HashReader StoredHashReader(db::Querier& q) {
  // The reader captures q by reference, so q must outlive every call to it. Each (level, n) pair
  // maps to one row index through StoredHashIndex and is fetched by its own query, and the hashes
  // come back in the order asked.
  return [&q](const std::vector<std::pair<int, int64_t>>& want) -> Result<std::vector<tl::Hash>> {
    std::vector<tl::Hash> out;
    out.reserve(want.size());
    for (auto [level, n] : want) {
      int64_t at = tl::StoredHashIndex(level, n);
      std::optional<tl::Hash> h;
      DOVRANE_ASSIGN(bool found, q.QueryRow("SELECT hash FROM log_hashes WHERE idx = ?", {at},
                                            [&](const db::Row& r) -> Status {
                                              DOVRANE_ASSIGN(h, hashOfRow(r, 0));
                                              return Ok();
                                            }));
      // A missing row means the tables disagree with the size the caller worked from, so it is an
      // error rather than a skipped hash.
      if (!found) return Failf("transparency log: stored hash {} ({}/{}) is missing", at, level, n);
      out.push_back(*h);
    }
    return out;
  };
}

// ---- Context: the signer and the leaves ----

Status Context::InitLog() {
  const std::string& setting = cfg_.signing.log_key;
  // An empty setting leaves logSigner_ unset. AppendLeaf then logs nothing and On() is false.
  if (setting.empty()) return Ok();
  std::string text = setting;
  // A value that starts with the key prefix once trimmed is the key text itself; any other value
  // is a path to a file holding it. Errors are wrapped with the setting's name.
  if (!TrimSpace(setting).starts_with("PRIVATE+KEY+")) {
    auto read = readKeyFile(setting);
    if (!read) return Fail(read.error().Wrap("signing.log_key"));
    text = std::move(*read);
  }
  auto signer = signing::ParseNoteSigner(text);
  if (!signer) return Fail(signer.error().Wrap("signing.log_key"));
  logSigner_ = std::move(*signer);
  return Ok();
}

Status Context::AppendLeaf(db::Conn& tx, const tl::Record& record) {
  if (!logSigner_) {
    // A process without the key beside others that keep a log (an admin
    // command not given the setting) leaves this signature out of it; the
    // log's clients will refuse what it signed, so say so.
    DOVRANE_ASSIGN(bool kept, tx.QueryRow("SELECT 1 FROM log_leaves WHERE idx = 0", {},
                                          [](const db::Row&) -> Status { return Ok(); }));
    // Leaf 0 exists only once some process has logged, so a warning is logged only then; with an
    // empty log nothing is said.
    if (kept)
      Log().Warn("transparency log: signing.log_key is not set here, so this signature is not logged",
                 {{"record", std::string(TrimSpace(record.Text()))}});
    return Ok();
  }
  std::string text = record.Text();
  // The size read through tx becomes the new leaf's index, so the leaf goes right after the last
  // one this transaction sees.
  DOVRANE_ASSIGN(int64_t n, LogSize(tx));
  tl::Hash leaf = tl::RecordHash(text);
  // The hashes that become permanent with leaf n are computed from earlier stored ones before
  // anything is inserted, so a failure here leaves both tables as they were.
  DOVRANE_ASSIGN(std::vector<tl::Hash> hashes, tl::StoredHashesFor(n, leaf, StoredHashReader(tx)));
  DOVRANE_TRY(tx.Exec("INSERT INTO log_leaves (idx, record, record_hash) VALUES (?, ?, ?)",
                      {n, text, tl::HashHex(leaf)}));
  // The new hashes take consecutive stored indices, starting at the level-0 position of leaf n;
  // hash i is at level i and covers subtree n >> i. For n = 6 with three hashes, the rows are
  // (first, 0, 6), (first+1, 1, 3) and (first+2, 2, 1).
  const int64_t first = tl::StoredHashIndex(0, n);
  for (size_t i = 0; i < hashes.size(); ++i) {
    DOVRANE_TRY(tx.Exec("INSERT INTO log_hashes (idx, level, n, hash) VALUES (?, ?, ?, ?)",
                        {first + static_cast<int64_t>(i), static_cast<int64_t>(i), n >> i,
                         tl::HashHex(hashes[i])}));
  }
  return Ok();
}

// ---- Reading and serving ----

std::string TransparencyLog::Origin() const { return config::LogOrigin(ctx_.Config().server.public_url); }

Result<std::string> TransparencyLog::Checkpoint() {
  const signing::NoteSigner* signer = ctx_.LogSigner();
  // Without a signer there is no checkpoint, and the caller sees not found.
  if (!signer) return Fail(kNotFound);
  DOVRANE_ASSIGN(int64_t n, LogSize(ctx_.DB()));
  {
    MutexLock lock(mu_);
    // The cached note is reused only for exactly the size just read. The tree hash and the
    // signature are computed outside the lock.
    if (signedSize_ == n) return signedNote_;
  }
  DOVRANE_ASSIGN(tl::Hash root, tl::TreeHash(n, StoredHashReader(ctx_.DB())));
  DOVRANE_ASSIGN(std::string note, signer->Sign(tl::Checkpoint{Origin(), n, root}.Text()));
  MutexLock lock(mu_);
  // Concurrent callers may sign different sizes. Only a larger size replaces the cache, so the
  // cache never goes back to an older checkpoint, while each caller still returns the note for the
  // size it read.
  if (n > signedSize_) {
    signedSize_ = n;
    signedNote_ = note;
  }
  return note;
}

Result<std::string> TransparencyLog::Tile(const tl::Tile& t) {
  if (!On()) return Fail(kNotFound);
  DOVRANE_ASSIGN(int64_t n, LogSize(ctx_.DB()));
  // A result of 0 means the tree of n leaves holds no part of this tile yet; a W above what it
  // holds asks for entries not logged.
  int have = tl::TileWidthIn(t.L, t.N, n);
  if (have == 0 || t.W > have) return Fail(kNotFound);
  // Positions count within the tile's level: with tile width w, N = 2 and W = 5 read positions 2w
  // to 2w+4.
  const int64_t from = t.N * tl::kTileWidth, to = from + t.W;
  std::string out;
  int64_t rows = 0;
  // A negative level asks for a data tile, which is the record texts concatenated in index order.
  // Any other level gives the hashes at stored level L*kTileHeight as raw bytes.
  if (t.L < 0) {
    DOVRANE_TRY(ctx_.DB().Query("SELECT record FROM log_leaves WHERE idx >= ? AND idx < ? ORDER BY idx",
                                {from, to}, [&](const db::Row& r) -> Status {
                                  out += r.Text(0);
                                  ++rows;
                                  return Ok();
                                }));
  } else {
    out.reserve(static_cast<size_t>(t.W) * 32);
    DOVRANE_TRY(ctx_.DB().Query(
        "SELECT hash FROM log_hashes WHERE level = ? AND n >= ? AND n < ? ORDER BY n",
        {int64_t{t.L} * tl::kTileHeight, from, to}, [&](const db::Row& r) -> Status {
          DOVRANE_ASSIGN(tl::Hash h, hashOfRow(r, 0));
          out += tl::HashBytes(h);
          ++rows;
          return Ok();
        }));
  }
  // Fewer rows than W means rows are missing that the size says exist. That is reported as an
  // error rather than served as a short tile.
  if (rows != t.W) return Failf("transparency log: tile {} has {} of its {} rows", t.Path(), rows, t.W);
  return out;
}

Result<int64_t> TransparencyLog::Lookup(const tl::Hash& recordHash) {
  if (!On()) return Fail(kNotFound);
  std::optional<int64_t> idx;
  // The same record may be appended more than once, and MIN gives its first index. Over no rows
  // MIN is NULL, which leaves idx empty.
  DOVRANE_TRY(ctx_.DB().QueryRow("SELECT MIN(idx) FROM log_leaves WHERE record_hash = ?",
                                 {tl::HashHex(recordHash)}, [&](const db::Row& r) -> Status {
                                   idx = r.OptInt(0);
                                   return Ok();
                                 }));
  if (!idx) return Fail(kNotFound);
  return *idx;
}

Result<int64_t> TransparencyLog::Recheck() {
  // Every stored row against the hashes the leaves give, level by level.
  std::vector<std::string> records;
  DOVRANE_TRY(ctx_.DB().Query("SELECT idx, record, record_hash FROM log_leaves ORDER BY idx", {},
                              [&](const db::Row& r) -> Status {
                                // The rows come in index order, so each index must equal the
                                // number read so far; a gap shows up here as a mismatch.
                                if (r.Int(0) != static_cast<int64_t>(records.size()))
                                  return Failf("transparency log: leaf {} is missing", records.size());
                                // Each record hash is recomputed from its stored text.
                                if (r.Text(2) != tl::HashHex(tl::RecordHash(r.Text(1))))
                                  return Failf("transparency log: leaf {} has another hash", r.Int(0));
                                records.push_back(r.Text(1));
                                return Ok();
                              }));
  std::vector<tl::Hash> stored;
  DOVRANE_TRY(ctx_.DB().Query("SELECT idx, hash FROM log_hashes ORDER BY idx", {},
                              [&](const db::Row& r) -> Status {
                                if (r.Int(0) != static_cast<int64_t>(stored.size()))
                                  return Failf("transparency log: stored hash {} is missing", stored.size());
                                DOVRANE_ASSIGN(tl::Hash h, hashOfRow(r, 1));
                                stored.push_back(h);
                                return Ok();
                              }));
  const auto n = static_cast<int64_t>(records.size());
  // The leaf count fixes how many hashes are stored, so extra or missing rows fail before any
  // comparison.
  if (static_cast<int64_t>(stored.size()) != tl::StoredHashCount(n))
    return Failf("transparency log: {} stored hashes for {} leaves, want {}", stored.size(), n,
                 tl::StoredHashCount(n));
  // Rebuilding from the records alone and comparing position by position checks every stored hash,
  // including those AppendLeaf computed from earlier stored ones.
  std::vector<tl::Hash> rebuilt = tl::StoredHashesOf(records);
  for (size_t i = 0; i < rebuilt.size(); ++i)
    if (rebuilt[i] != stored[i]) return Failf("transparency log: stored hash {} differs from its leaves", i);
  return n;
}

}  // namespace dovrane::service
