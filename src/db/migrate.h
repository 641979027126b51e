// The embedded migrations and their bookkeeping table. Internal to src/db.
//
// Thread-safe as the DB is: each step runs in a transaction of its own, and
// the version is read inside the transaction that applies the next
// migration, so processes that open a fresh database together apply each
// migration once.
#pragma once

#include "db/db.h"

namespace dovrane::db {

// Applies, in order, every embedded migration above the recorded version,
// each in its own transaction. Errors name the failing migration.
Status Migrate(DB& db);

// The newest recorded version; an error when the bookkeeping table is
// missing.
Result<int64_t> ReadSchemaVersion(Querier& q);

}  // namespace dovrane::db
