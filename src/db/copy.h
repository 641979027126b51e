// Moving a catalogue from one database to another (SQLite to PostgreSQL):
// every table, every row, in one transaction on the target, then compared
// table by table before that transaction commits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"

namespace dovrane::db {

struct TableCopy {
  std::string table;
  int64_t rows = 0;
  // SHA-256 (hex) over the digests of every row, in sorted order; the same
  // on both sides when every row arrived as it was.
  std::string digest;
};

// Copies every catalogue table of from into to, which must hold the same
// schema version and no rows in any of its tables (else an error saying
// what it holds). Reads from inside one read transaction, so a copy of a
// database that a server still writes is the catalogue as of one commit.
// Any difference found by the comparison is an error and nothing is left
// in to.
Result<std::vector<TableCopy>> CopyCatalogue(DB& from, DB& to);

}  // namespace dovrane::db
