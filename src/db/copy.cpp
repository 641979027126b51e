/*
 * Copies every table of a SQLite catalogue into an empty PostgreSQL one at the same schema
 * version, then verifies the result. CopyCatalogue reads the source inside one consistent read and
 * orders its tables so that referenced tables come first. Inside a single target transaction it
 * checks the table names and their emptiness, copies each table through the target's column list,
 * moves identity sequences past the copied values, and reads every table back. Each row on either
 * side becomes the same length-prefixed bytes and is hashed. A table's digest hashes the sorted
 * row hashes, so row order does not matter, and any mismatch fails the transaction.
 */
#include "db/copy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>

#include "util/encoding.h"

namespace dovrane::db {

namespace {

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so my"t becomes "my""t".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  // The 32 digest bytes become 64 hex characters.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// A row as the comparison reads it: each column null, or its text (numbers
// in decimal, blobs as their bytes), with lengths so that no two rows read
// alike.
std::string rowBytes(const Row& r, size_t columns) {
  std::string out;
  for (size_t i = 0; i < columns; ++i) {
    int col = static_cast<int>(i);
    if (r.IsNull(col)) {
      out += "N;";
      continue;
    }
    std::string text = r.Text(col);
    // The length prefixes keep rows distinct: (NULL, "ab", 7) reads "N;2:ab;1:7;", and no other
    // row yields those bytes.
    out += fmt::format("{}:", text.size());
    out += text;
    out += ';';
  }
  return out;
}

std::string tableDigest(std::vector<std::string>& rowDigests) {
  // Sorting makes the digest independent of the order in which each engine returns rows; duplicate
  // rows still count.
  std::sort(rowDigests.begin(), rowDigests.end());
  std::string all;
  for (const std::string& d : rowDigests) all += d;
  return sha256(all);
}

Result<std::vector<std::string>> names(Querier& q, std::string_view sql,
                                       const std::vector<Value>& args = {}) {
  std::vector<std::string> out;
  DOVRANE_TRY(q.Query(sql, args, [&](const Row& r) -> Status {
    out.push_back(r.Text(0));
    return Ok();
  }));
  return out;
}

// The source's tables, each after the tables its foreign keys name.
Result<std::vector<std::string>> sqliteTablesInOrder(Querier& q) {
  // SQLite's internal tables and the migrations table are excluded. The names are sorted, so the
  // ordering below is deterministic.
  DOVRANE_ASSIGN(auto all, names(q,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                                 "LIKE 'sqlite_%' AND name <> ? ORDER BY name",
                                 {std::string(kMigrationsTable)}));
  std::map<std::string, std::set<std::string>> needs;
  for (const std::string& t : all) {
    DOVRANE_ASSIGN(auto refs, names(q, "SELECT \"table\" FROM pragma_foreign_key_list(?)", {t}));
    for (std::string& r : refs)
      if (r != t) needs[t].insert(std::move(r));
  }
  std::vector<std::string> out;
  std::set<std::string> placed;
  // Each pass places every table whose references are already placed. With a→b and b→c in name
  // order, pass one places c, pass two b, and pass three a. A reference to a name not in the list
  // never becomes ready.
  while (out.size() < all.size()) {
    bool progress = false;
    for (const std::string& t : all) {
      if (placed.count(t)) continue;
      bool ready = std::all_of(needs[t].begin(), needs[t].end(),
                               [&](const std::string& n) { return placed.count(n) > 0; });
      if (!ready) continue;
      out.push_back(t);
      placed.insert(t);
      progress = true;
    }
    // A pass that places nothing leaves tables that only wait on one another.
    if (!progress) return Failf("the tables' foreign keys name each other in a circle");
  }
  return out;
}

// These are sorted by name to match the sorted source list that CopyCatalogue compares them with.
Result<std::vector<std::string>> postgresTables(Querier& q) {
  return names(q,
               "SELECT table_name FROM information_schema.tables WHERE table_schema = "
               "current_schema() AND table_type = 'BASE TABLE' AND table_name <> ? ORDER BY "
               "table_name",
               {std::string(kMigrationsTable)});
}

// These target column names drive both the source SELECT and the INSERT, so the source must have
// columns with the same names.
Result<std::vector<std::string>> postgresColumns(Querier& q, const std::string& table) {
  return names(q,
               "SELECT column_name FROM information_schema.columns WHERE table_schema = "
               "current_schema() AND table_name = ? ORDER BY ordinal_position",
               {table});
}

std::string columnList(const std::vector<std::string>& cols) {
  std::string out;
  for (const std::string& c : cols) out += (out.empty() ? "" : ", ") + quoteName(c);
  return out;
}

// Copies one table's rows; returns the digests of the rows read.
Result<std::vector<std::string>> copyTable(Querier& src, Conn& dst, const std::string& table,
                                           const std::vector<std::string>& cols) {
  std::string select;
  for (const std::string& c : cols)
    select += fmt::format("{}typeof({}), {}", select.empty() ? "" : ", ", quoteName(c), quoteName(c));
  std::string placeholders;
  // One placeholder per column: three columns give "?, ?, ?".
  for (size_t i = 0; i < cols.size(); ++i) placeholders += i ? ", ?" : "?";
  const std::string insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteName(table),
                                         columnList(cols), placeholders);
  std::vector<std::string> digests;
  std::vector<std::vector<Value>> rows;
  // The whole table is gathered in memory before any row is inserted.
  DOVRANE_TRY(src.Query(fmt::format("SELECT {} FROM {}", select, quoteName(table)), {},
                        [&](const Row& r) -> Status {
                          std::vector<Value> values;
                          std::string bytes;
                          for (size_t i = 0; i < cols.size(); ++i) {
                            // Column i's type is at 2i and its value at 2i+1; for i = 1 those are
                            // 2 and 3.
                            int type = static_cast<int>(2 * i), col = type + 1;
                            std::string kind = r.Text(type);
                            if (kind == "null") {
                              values.emplace_back(nullptr);
                              bytes += "N;";
                              continue;
                            }
                            std::string text = r.Text(col);
                            // These are the same bytes that rowBytes builds from the target, so
                            // equal rows hash alike.
                            bytes += fmt::format("{}:", text.size()) + text + ";";
                            // Integers are bound as int64 and blobs as Blob; everything else,
                            // reals included, is bound as its text.
                            if (kind == "integer") values.emplace_back(r.Int(col));
                            else if (kind == "blob") values.emplace_back(Blob{std::move(text)});
                            else values.emplace_back(std::move(text));
                          }
                          digests.push_back(sha256(bytes));
                          rows.push_back(std::move(values));
                          return Ok();
                        }));
  for (const auto& values : rows) DOVRANE_TRY(dst.Exec(insert, values));
  return digests;
}

// Identity columns go on from the highest value copied.
Status advanceIdentities(Conn& dst) {
  std::vector<std::pair<std::string, std::string>> identities;
  DOVRANE_TRY(dst.Query(
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
      "current_schema() AND is_identity = 'YES' AND table_name <> ?",
      {std::string(kMigrationsTable)}, [&](const Row& r) -> Status {
        identities.emplace_back(r.Text(0), r.Text(1));
        return Ok();
      }));
  for (const auto& [table, column] : identities) {
    // With is_called false, the next value is exactly MAX+1: a highest id of 41 makes the next one
    // 42, and an empty table starts at 1.
    DOVRANE_TRY(dst.Exec(
        fmt::format("SELECT setval(pg_get_serial_sequence(?, ?), COALESCE((SELECT MAX({}) FROM {}), "
                    "0) + 1, false)",
                    quoteName(column), quoteName(table)),
        {quoteName(table), column}));
  }
  return Ok();
}

}  // namespace

Result<std::vector<TableCopy>> CopyCatalogue(DB& from, DB& to) {
  if (from.Kind() != Engine::kSQLite || to.Kind() != Engine::kPostgres)
    return Failf("a catalogue is copied from SQLite to PostgreSQL only");
  DOVRANE_ASSIGN(int64_t fromVersion, from.SchemaVersion());
  DOVRANE_ASSIGN(int64_t toVersion, to.SchemaVersion());
  // Columns are mapped by name onto the target's schema, so both databases must be at the same
  // migration.
  if (fromVersion != toVersion)
    return Failf("the two databases' schemas differ (version {} and version {}); run one dovrane "
                 "release on both",
                 fromVersion, toVersion);

  std::vector<TableCopy> out;
  // The target transaction runs inside the source's single read, so every table comes from one
  // commit, and the whole copy commits or rolls back together.
  auto read = from.ReadConsistent([&](Querier& src) -> Status {
    DOVRANE_ASSIGN(auto tables, sqliteTablesInOrder(src));
    return to.Tx([&](Conn& dst) -> Status {
      // Tx may run this callback again after a serialization failure; clearing out keeps a rerun
      // from appending duplicate entries.
      out.clear();
      DOVRANE_ASSIGN(auto targetTables, postgresTables(dst));
      std::vector<std::string> sorted = tables;
      std::sort(sorted.begin(), sorted.end());
      if (sorted != targetTables)
        return Failf("the two databases hold different tables ({} and {})",
                     fmt::join(sorted, ", "), fmt::join(targetTables, ", "));
      std::vector<std::string> held;
      for (const std::string& t : tables) {
        int64_t n = 0;
        DOVRANE_TRY(dst.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", quoteName(t)), {},
                                 [&](const Row& r) -> Status {
                                   n = r.Int(0);
                                   return Ok();
                                 }));
        // Every non-empty table is collected so the error can name them all at once.
        if (n > 0) held.push_back(fmt::format("{} rows in {}", n, t));
      }
      if (!held.empty())
        return Failf("it already holds a catalogue ({}); the copy goes into an empty database only",
                     fmt::join(held, ", "));

      std::map<std::string, std::vector<std::string>> columns;
      for (const std::string& t : tables) {
        // The column lists are kept so the read-back selects the same columns in the same order.
        DOVRANE_ASSIGN(columns[t], postgresColumns(dst, t));
        DOVRANE_ASSIGN(auto digests, copyTable(src, dst, t, columns[t]));
        out.push_back({t, static_cast<int64_t>(digests.size()), tableDigest(digests)});
      }
      // This runs after every row is in, so MAX covers all the copied values.
      DOVRANE_TRY(advanceIdentities(dst));

      // What the target now holds, read back inside the same transaction.
      for (const TableCopy& copied : out) {
        const auto& cols = columns[copied.table];
        std::vector<std::string> digests;
        DOVRANE_TRY(dst.Query(
            fmt::format("SELECT {} FROM {}", columnList(cols), quoteName(copied.table)), {},
            [&](const Row& r) -> Status {
              digests.push_back(sha256(rowBytes(r, cols.size())));
              return Ok();
            }));
        std::string digest = tableDigest(digests);
        // Both the row count and the digest must match. Returning a failure here makes Tx roll
        // back everything written.
        if (static_cast<int64_t>(digests.size()) != copied.rows || digest != copied.digest)
          return Failf("{} differs after the copy: {} rows (SHA-256 {}) read, {} rows (SHA-256 {}) "
                       "written; nothing was kept",
                       copied.table, copied.rows, copied.digest, digests.size(), digest);
      }
      return Ok();
    });
  });
  // Any failure, from either database or from the comparison, surfaces here; out is returned only
  // on success.
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace dovrane::db
