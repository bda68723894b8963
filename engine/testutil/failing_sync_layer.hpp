// The failing log sync's layer over whichever SQLite interface the source
// that includes this header included just before it (SQLCipher's prefixed
// one, or the system's), with a state of that source's own: install(),
// uninstall(), failed(). Included once by each of failing_sync_vfs.cpp and
// failing_sync_vfs_system.cpp, which compile apart from every other source.
#pragma once

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Doubles as the mark that the layer is in place: install() refuses to run while it is set, and
// the failure paths and uninstall() leave it null.
sqlite3_vfs* g_below = nullptr;  // the layer that was the default
sqlite3_vfs g_layer;
std::string g_log;  // the log whose syncs fail
std::atomic<int> g_failed{0};
// The system's error of the failure SQLite asks about next on this thread:
// the failed sync's, as a disk's own failure would leave it.
thread_local bool t_sync_failed = false;

// A file of the layer: its own header, then the file of the layer below.
struct LayerFile {
  sqlite3_file base;
  bool log;
  // SQLite allocates szOsFile bytes for a file in one block, so both structs share it, and the
  // offset is rounded up to 16 to keep the lower one aligned. With an 8-byte sqlite3_file and a
  // 1-byte bool: (8 + 1 + 15) / 16 * 16 = 16.
  static constexpr std::size_t kBelowOffset = (sizeof(sqlite3_file) + sizeof(bool) + 15) / 16 * 16;
  sqlite3_file* below() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kBelowOffset); }
};
LayerFile* of(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f); }
sqlite3_file* below(sqlite3_file* f) { return of(f)->below(); }
const sqlite3_io_methods* m(sqlite3_file* f) { return below(f)->pMethods; }

int l_close(sqlite3_file* f) { return m(f)->xClose(below(f)); }
int l_read(sqlite3_file* f, void* b, int n, sqlite3_int64 off) { return m(f)->xRead(below(f), b, n, off); }
int l_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 off) { return m(f)->xWrite(below(f), b, n, off); }
int l_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(below(f), size); }
int l_sync(sqlite3_file* f, int flags) {
  // The sync is not passed down. The count serves failed(), and the flag makes v_last_error()
  // report EIO on this thread, where SQLite asks for the system's error after a failed call.
  if (of(f)->log) {
    ++g_failed;
    t_sync_failed = true;
    errno = EIO;
    return SQLITE_IOERR_FSYNC;
  }
  return m(f)->xSync(below(f), flags);
}
int l_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(below(f), size); }
int l_lock(sqlite3_file* f, int lock) { return m(f)->xLock(below(f), lock); }
int l_unlock(sqlite3_file* f, int lock) { return m(f)->xUnlock(below(f), lock); }
int l_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(below(f), out); }
int l_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(below(f), op, arg); }
int l_sector(sqlite3_file* f) { return m(f)->xSectorSize(below(f)); }
int l_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(below(f)); }
int l_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // g_methods claims version 3 whatever the layer below offers, so each method newer than version
  // 1 checks the lower file's version before it touches a pointer that may not exist there.
  // Without shared memory the mapping has to fail.
  if (m(f)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return m(f)->xShmMap(below(f), region, size, extend, out);
}
int l_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (m(f)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return m(f)->xShmLock(below(f), offset, n, flags);
}
void l_shm_barrier(sqlite3_file* f) {
  if (m(f)->iVersion >= 2) m(f)->xShmBarrier(below(f));
}
int l_shm_unmap(sqlite3_file* f, int remove) {
  // Nothing can have been mapped below version 2, so there is nothing to undo and success is the
  // right answer.
  if (m(f)->iVersion < 2) return SQLITE_OK;
  return m(f)->xShmUnmap(below(f), remove);
}
int l_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  *out = nullptr;
  // SQLITE_OK with a null pointer tells SQLite that the page is not mapped, and it falls back to
  // xRead.
  if (m(f)->iVersion < 3) return SQLITE_OK;
  return m(f)->xFetch(below(f), off, n, out);
}
int l_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (m(f)->iVersion < 3) return SQLITE_OK;
  return m(f)->xUnfetch(below(f), off, p);
}

const sqlite3_io_methods g_methods = {3,           l_close,  l_read,        l_write,     l_truncate, l_sync,
                                      l_size,      l_lock,   l_unlock,      l_reserved,  l_control,  l_sector,
                                      l_device,    l_shm_map, l_shm_lock,   l_shm_barrier, l_shm_unmap, l_fetch,
                                      l_unfetch};

int l_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  LayerFile* f = of(file);
  // SQLite calls xClose only on a file whose pMethods is set, so it stays null until the lower
  // file is open.
  f->base.pMethods = nullptr;
  // Only a write-ahead log is matched, and by its full name byte for byte: another spelling of the
  // same path would sync normally. The name is null for temporary files, hence the test before the
  // comparison.
  f->log = (flags & SQLITE_OPEN_WAL) != 0 && name && g_log == name;
  const int rc = g_below->xOpen(g_below, name, f->below(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &g_methods;
  return SQLITE_OK;
}

// Everything else of the layer is the layer below's, asked as itself.
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_below->xDelete(g_below, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_below->xAccess(g_below, name, flags, out); }
int v_full(sqlite3_vfs*, const char* name, int n, char* out) { return g_below->xFullPathname(g_below, name, n, out); }
void* v_dlopen(sqlite3_vfs*, const char* name) { return g_below->xDlOpen(g_below, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { g_below->xDlError(g_below, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_below->xDlSym(g_below, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { g_below->xDlClose(g_below, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return g_below->xRandomness(g_below, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_below->xSleep(g_below, us); }
int v_time(sqlite3_vfs*, double* out) { return g_below->xCurrentTime(g_below, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) {
  // The flag is cleared as it is read, so one failed sync explains one question and later errors
  // are again the lower layer's.
  if (std::exchange(t_sync_failed, false)) return EIO;
  return g_below->xGetLastError(g_below, n, out);
}
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_below->xCurrentTimeInt64(g_below, out); }

namespace layer {

void install(const std::string& log) {
  if (g_below) throw std::logic_error("the failing log sync is in place already");
  g_log = log;
  // Looked up before the registration below: afterwards the default would be g_layer itself, and
  // every call would recurse into it.
  g_below = sqlite3_vfs_find(nullptr);
  if (!g_below) throw std::runtime_error("no default SQLite file layer");
  g_layer = sqlite3_vfs{};
  g_layer.iVersion = 2;
  // Room for this layer's header and the lower file together. With an offset of 16 and a lower
  // file of 120 bytes, SQLite allocates 136.
  g_layer.szOsFile = static_cast<int>(LayerFile::kBelowOffset) + g_below->szOsFile;
  g_layer.mxPathname = g_below->mxPathname;
  g_layer.zName = failing_sync_vfs::kLayerName;
  g_layer.xOpen = l_open;
  g_layer.xDelete = v_delete;
  g_layer.xAccess = v_access;
  g_layer.xFullPathname = v_full;
  g_layer.xDlOpen = v_dlopen;
  g_layer.xDlError = v_dlerror;
  g_layer.xDlSym = v_dlsym;
  g_layer.xDlClose = v_dlclose;
  g_layer.xRandomness = v_random;
  g_layer.xSleep = v_sleep;
  g_layer.xCurrentTime = v_time;
  g_layer.xGetLastError = v_last_error;
  // The 64-bit clock exists from version 2 on. When the lower layer is older the pointer stays
  // null, and SQLite uses xCurrentTime instead.
  g_layer.xCurrentTimeInt64 = g_below->iVersion >= 2 ? v_time64 : nullptr;
  g_failed = 0;
  if (sqlite3_vfs_register(&g_layer, 1) != SQLITE_OK) {
    // Cleared so that a later install() is not refused as a second one.
    g_below = nullptr;
    throw std::runtime_error("the failing log sync could not be registered");
  }
}

void uninstall() {
  // Registering a layer that SQLite already knows only moves it to the front of its list. Doing it
  // before the unregistering restores this very layer as the default, whatever was registered
  // meanwhile.
  sqlite3_vfs_register(g_below, 1);  // the default again
  sqlite3_vfs_unregister(&g_layer);
  // The v_ functions go through g_below, so from here on a connection still using the layer would
  // dereference null.
  g_below = nullptr;
}

int failed() { return g_failed; }

}  // namespace layer
}  // namespace
