#include "db/busy_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "db/db.h"

namespace dovrane::db {

namespace {

std::atomic<uint64_t> gSleeps{0};
std::atomic<uint64_t> gSleptMicros{0};
sqlite3_vfs* gBase = nullptr;
sqlite3_vfs gShim;

int countingSleep(sqlite3_vfs*, int micros) {
  auto start = std::chrono::steady_clock::now();
  int r = gBase->xSleep(gBase, micros);
  auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  gSleeps.fetch_add(1, std::memory_order_relaxed);
  gSleptMicros.fetch_add(static_cast<uint64_t>(slept.count()), std::memory_order_relaxed);
  return r;
}

const char* registerShim() {
  // Before anything initialises SQLite: its memory statistics put one
  // process-wide mutex around every allocation, which threads reading in
  // parallel would otherwise queue on. Nothing here reads those figures.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  gBase = sqlite3_vfs_find(nullptr);
  if (!gBase) return nullptr;
  // A copy of the default VFS keeps its methods and their shared state (the
  // unix VFS's table of open files and their POSIX locks), so connections
  // opened through either still see each other's locks.
  gShim = *gBase;
  gShim.pNext = nullptr;
  gShim.zName = "dovrane-busy";
  gShim.xSleep = countingSleep;
  if (sqlite3_vfs_register(&gShim, 0) != SQLITE_OK) return nullptr;
  return gShim.zName;
}

}  // namespace

const char* BusyVFS() {
  static const char* name = registerShim();
  return name;
}

BusyStats Busy() {
  return {gSleeps.load(std::memory_order_relaxed),
          std::chrono::microseconds(gSleptMicros.load(std::memory_order_relaxed))};
}

}  // namespace dovrane::db
