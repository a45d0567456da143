/*
 * Puts a thin SQLite file system in front of the real one and refuses writes while a switch is on.
 * The constructor copies the default file system, replaces its open function and registers the
 * copy as the default; files opened through it forward each call to the real file, apart from
 * writes, which look at the switch first. The switch and the count of refusals are process-wide
 * and guarded by one mutex, because SQLite may write on other threads than the test's. Connections
 * opened through it must be closed before it is destroyed.
 */
#include "support/failing_disk.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zephalt::testing {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_full = false;
int g_refused = 0;
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the pointer it is given at registration, so this lives in static storage, as does
// the method table that open files point to.
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// Our file, with the real file right behind it.
struct File {
  // Has to stay the first member: SQLite hands back a pointer to it, and as_file casts that
  // pointer to the whole File.
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return as_file(f)->real()->pMethods; }

// The lock covers only the switch and the count. It is let go before the real write, so slow input
// and output never blocks set_full or refused.
int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  {
    std::lock_guard lock(g_mutex);
    if (g_full) {
      ++g_refused;
      g_changed.notify_all();
      return SQLITE_FULL;
    }
  }
  return real_methods(f)->xWrite(as_file(f)->real(), data, amount, offset);
}

int file_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = as_file(f);
  // SQLite closes a file whose pMethods is set even when opening it failed. It stays null until
  // the real file is open and has methods to forward to.
  file->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, file->real(), flags, out_flags);
  if (rc == SQLITE_OK && file->real()->pMethods != nullptr) file->base.pMethods = &g_methods;
  return rc;
}

void build_methods() {
  // Version 3 tells SQLite that the shared memory calls, which write-ahead logging uses, and the
  // fetch calls are present. Reads, syncs, truncations and locks still reach the real file while
  // the disk counts as full.
  g_methods = sqlite3_io_methods{};
  g_methods.iVersion = 3;
  g_methods.xClose = [](sqlite3_file* f) { return real_methods(f)->xClose(as_file(f)->real()); };
  g_methods.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return real_methods(f)->xRead(as_file(f)->real(), data, amount, offset);
  };
  g_methods.xWrite = file_write;
  g_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    return real_methods(f)->xTruncate(as_file(f)->real(), size);
  };
  g_methods.xSync = [](sqlite3_file* f, int flags) { return real_methods(f)->xSync(as_file(f)->real(), flags); };
  g_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return real_methods(f)->xFileSize(as_file(f)->real(), size);
  };
  g_methods.xLock = [](sqlite3_file* f, int lock) { return real_methods(f)->xLock(as_file(f)->real(), lock); };
  g_methods.xUnlock = [](sqlite3_file* f, int lock) { return real_methods(f)->xUnlock(as_file(f)->real(), lock); };
  g_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return real_methods(f)->xCheckReservedLock(as_file(f)->real(), out);
  };
  g_methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return real_methods(f)->xFileControl(as_file(f)->real(), op, arg);
  };
  g_methods.xSectorSize = [](sqlite3_file* f) { return real_methods(f)->xSectorSize(as_file(f)->real()); };
  g_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
    return real_methods(f)->xDeviceCharacteristics(as_file(f)->real());
  };
  g_methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_methods(f)->xShmMap(as_file(f)->real(), region, size, extend, out);
  };
  g_methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    return real_methods(f)->xShmLock(as_file(f)->real(), offset, n, flags);
  };
  g_methods.xShmBarrier = [](sqlite3_file* f) { real_methods(f)->xShmBarrier(as_file(f)->real()); };
  g_methods.xShmUnmap = [](sqlite3_file* f, int remove) {
    return real_methods(f)->xShmUnmap(as_file(f)->real(), remove);
  };
  g_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_methods(f)->xFetch(as_file(f)->real(), offset, amount, out);
  };
  g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_methods(f)->xUnfetch(as_file(f)->real(), offset, page);
  };
}

}  // namespace

FailingDisk::FailingDisk() {
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr || g_real->iVersion < 3) {
    std::fputs("FailingDisk: no default SQLite file system\n", stderr);
    std::abort();
  }
  build_methods();
  // Copying keeps the real functions for deleting, checking paths, time and the rest; only opening
  // goes through our own code.
  g_vfs = *g_real;
  g_vfs.pNext = nullptr;
  g_vfs.zName = "zephalt-failing-disk";
  // SQLite allocates this many bytes for a file. If File takes 8 and the real file 120, it
  // allocates 128 and real() points at byte 8.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.xOpen = file_open;
  set_full(false);
  sqlite3_vfs_register(&g_vfs, 1);
}

FailingDisk::~FailingDisk() {
  // The real file system becomes the default again before ours is taken out, so connections opened
  // later use it.
  sqlite3_vfs_register(g_real, 1);
  sqlite3_vfs_unregister(&g_vfs);
}

void FailingDisk::set_full(bool full) {
  std::lock_guard lock(g_mutex);
  // Only filling the disk resets the count, so a test can still read it after set_full(false).
  if (full) g_refused = 0;
  g_full = full;
}

int FailingDisk::refused() const {
  std::lock_guard lock(g_mutex);
  return g_refused;
}

bool FailingDisk::wait_refused(int count) const {
  std::unique_lock lock(g_mutex);
  // The count is tested before the first wait, so refusals that came earlier satisfy the call at
  // once.
  return g_changed.wait_for(lock, std::chrono::seconds(20), [&] { return g_refused >= count; });
}

}  // namespace zephalt::testing
