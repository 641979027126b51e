// The VFS that every connection of this process opens its file through:
// SQLite's default one, except that its sleep is counted. SQLite sleeps
// only while it waits for a lock that another connection or process holds
// (the busy handler's back-off, a WAL reader's retry), so the sleeps add up
// to the time this process spent waiting on the database's locks. A shim
// rather than a busy handler of our own: that would replace SQLite's busy
// timeout, which "PRAGMA busy_timeout" reports. Internal to src/db.
//
// Thread-safe: registered once, on first use; the counters are atomics.
#pragma once

namespace dovrane::db {

// The name to open connections with; null (SQLite's default VFS) when the
// shim could not be registered.
const char* BusyVFS();

}  // namespace dovrane::db
