// Backup: SQLite's online backup of a database file that a server may be
// writing. The copy is read inside one read transaction on a connection of
// its own, so it is the database as of one commit; in WAL mode that read
// blocks no writer.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "db/busy_vfs.h"
#include "db/db.h"
#include "util/fs.h"

namespace dovrane::db {

namespace {

struct Handle {
  sqlite3* h = nullptr;
  ~Handle() { sqlite3_close_v2(h); }
  std::string Message() const { return h ? sqlite3_errmsg(h) : "out of memory"; }
};

}  // namespace

Status Backup(const std::string& path, const std::string& out, std::chrono::milliseconds busyTimeout) {
  if (!FileExists(path)) return Failf("backup: no database at {}", path);
  std::string partial = out + ".partial";
  ::unlink(partial.c_str());
  Status st = [&]() -> Status {
    Handle src, dst;
    if (sqlite3_open_v2(path.c_str(), &src.h, SQLITE_OPEN_READONLY, BusyVFS()) != SQLITE_OK)
      return Failf("backup: open {}: {}", path, src.Message());
    if (sqlite3_open_v2(partial.c_str(), &dst.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, BusyVFS()) !=
        SQLITE_OK)
      return Failf("backup: create {}: {}", partial, dst.Message());
    sqlite3_busy_timeout(src.h, static_cast<int>(busyTimeout.count()));
    sqlite3_busy_timeout(dst.h, static_cast<int>(busyTimeout.count()));
    sqlite3_backup* b = sqlite3_backup_init(dst.h, "main", src.h, "main");
    if (!b) return Failf("backup: {}", dst.Message());
    // All pages in one step: one read transaction, one consistent copy.
    int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return Failf("backup {}: {} ({})", path, sqlite3_errstr(rc), rc);
    // The copy keeps the source's WAL mode; checkpointing here leaves one
    // self-contained file (the destination commits with synchronous FULL).
    if (sqlite3_exec(dst.h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
      return Failf("backup: {}: {}", partial, dst.Message());
    return Ok();
  }();
  // A link, unlike a rename, never replaces a file already at out.
  if (st && ::link(partial.c_str(), out.c_str()) != 0) st = Fail(SysError("backup: link", out, errno));
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((partial + suffix).c_str());
  if (!st) return st;
  std::string dir = std::filesystem::path(out).parent_path().string();
  return SyncDir(dir.empty() ? "." : dir);
}

}  // namespace dovrane::db
