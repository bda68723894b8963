#include "connectors/journal_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

// SQLCipher's interface, last: its names are macros for the prefixed symbols.
#include "zelto_sqlcipher.h"

namespace journal_guard {

namespace {

constexpr int kReadPiece = 1 << 20;  // bytes of the journal read at once

std::atomic<std::uint64_t> g_left{0}, g_settled{0}, g_refused{0};

// ---- Contexts -------------------------------------------------------------------------------

struct Contexts {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<const Context>> known;
};

Contexts& contexts() {
  static Contexts* c = new Contexts;  // never destroyed: files may close during exit
  return *c;
}

// The context a database's open names in its URI, or none.
std::shared_ptr<const Context> context_named(sqlite3_filename name) {
  const char* text = sqlite3_uri_parameter(name, kContextParameter);
  if (!text || !*text) return nullptr;
  std::uint64_t id = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || id > (UINT64_MAX - 9) / 10) return nullptr;
    id = id * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  Contexts& c = contexts();
  std::lock_guard lock(c.mutex);
  const auto it = c.known.find(id);
  return it == c.known.end() ? nullptr : it->second;
}

// ---- Files ----------------------------------------------------------------------------------

// One guard, over one VFS.
struct GuardVfs {
  sqlite3_vfs vfs{};
  std::string name;
  sqlite3_vfs* base = nullptr;
};

GuardVfs* guard_vfs(sqlite3_vfs* v) { return static_cast<GuardVfs*>(v->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* v) { return guard_vfs(v)->base; }

enum class Kind { other, database, journal };

struct FileState {
  Kind kind = Kind::other;
  const GuardVfs* owner = nullptr;
  const char* database_name = nullptr;  // a database's name as SQLite gave it (see Databases)
  int lock = SQLITE_LOCK_NONE;  // a database's lock, as SQLite last took or gave it up
  bool read_only = false;       // a database opened read-only: its pager never plays a journal back
  std::shared_ptr<const Context> context;
  std::string refusal;  // why a hot journal of this database was refused, until taken
};

// The guard's file: its own methods, then the wrapped VFS's file.
struct GuardFile {
  sqlite3_file base;
  FileState* state;
  static constexpr std::size_t kRealOffset = (sizeof(sqlite3_file) + sizeof(FileState*) + 15) / 16 * 16;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
};

GuardFile* guard(sqlite3_file* f) { return reinterpret_cast<GuardFile*>(f); }

// The open databases, by guard and by the name SQLite opened each with:
// SQLite keeps a database's name, its journal's name and its parameters in
// one block of its pager's, and a journal's database
// (sqlite3_filename_database) is that very name, whatever layers are
// stacked over this one.
using DatabaseKey = std::pair<const GuardVfs*, const char*>;
struct Databases {
  std::mutex mutex;
  std::map<DatabaseKey, GuardFile*> open;
};

Databases& databases() {
  static Databases* d = new Databases;  // never destroyed: files may close during exit
  return *d;
}

void forget_database(FileState& state) {
  if (!state.database_name) return;
  Databases& d = databases();
  std::lock_guard lock(d.mutex);
  d.open.erase(DatabaseKey{state.owner, state.database_name});
}
sqlite3_file* real_of(sqlite3_file* f) { return guard(f)->real(); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }

int f_close(sqlite3_file* f) {
  forget_database(*guard(f)->state);
  const int rc = real_methods(f)->xClose(real_of(f));
  delete guard(f)->state;
  guard(f)->state = nullptr;
  return rc;
}
int f_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return real_methods(f)->xRead(real_of(f), buf, amt, off);
}
int f_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return real_methods(f)->xWrite(real_of(f), buf, amt, off);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f)->xTruncate(real_of(f), size); }
int f_sync(sqlite3_file* f, int flags) { return real_methods(f)->xSync(real_of(f), flags); }
int f_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(real_of(f), size); }
int f_lock(sqlite3_file* f, int level) {
  const int rc = real_methods(f)->xLock(real_of(f), level);
  if (rc == SQLITE_OK) guard(f)->state->lock = level;
  return rc;
}
int f_unlock(sqlite3_file* f, int level) {
  const int rc = real_methods(f)->xUnlock(real_of(f), level);
  if (rc == SQLITE_OK) guard(f)->state->lock = level;
  return rc;
}
int f_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_of(f), out); }
int f_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(real_of(f), op, arg); }
int f_sector(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real_of(f), page, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int remove) { return real_methods(f)->xShmUnmap(real_of(f), remove); }
int f_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return real_methods(f)->xFetch(real_of(f), off, amt, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_methods(f)->xUnfetch(real_of(f), off, p); }

// One table per version of the wrapped file's methods: the guard offers
// what the file below it has, no more (shared memory from version 2,
// memory mapping from version 3).
constexpr sqlite3_io_methods methods_of_version(int version) {
  return {version,
          f_close,
          f_read,
          f_write,
          f_truncate,
          f_sync,
          f_size,
          f_lock,
          f_unlock,
          f_reserved,
          f_control,
          f_sector,
          f_device,
          version >= 2 ? f_shm_map : nullptr,
          version >= 2 ? f_shm_lock : nullptr,
          version >= 2 ? f_shm_barrier : nullptr,
          version >= 2 ? f_shm_unmap : nullptr,
          version >= 3 ? f_fetch : nullptr,
          version >= 3 ? f_unfetch : nullptr};
}
const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

// ---- The hot journal ------------------------------------------------------------------------

// A failed step of the file layer below, with SQLite's result code.
struct LayerFailure {
  int rc;
};

void check_layer(int rc) {
  if (rc != SQLITE_OK) throw LayerFailure{rc};
}

std::string read_whole(sqlite3_file* j) {
  sqlite3_int64 size = 0;
  check_layer(j->pMethods->xFileSize(j, &size));
  std::string out(static_cast<std::size_t>(size), '\0');
  for (sqlite3_int64 at = 0; at < size;) {
    const int n = static_cast<int>(std::min<sqlite3_int64>(kReadPiece, size - at));
    check_layer(j->pMethods->xRead(j, out.data() + at, n, at));
    at += n;
  }
  return out;
}

void refuse(FileState& database, const std::string& why) {
  database.refusal = why;
  g_refused.fetch_add(1);
}

// The engine's own playback of records summed over the plain page, through
// the database file and the journal that SQLCipher's unix layer holds, then
// the journal finished as SQLite finishes one it keeps.
void settle(sqlite3_file* database, sqlite3_file* journal, std::string_view bytes,
            const rollback_journal::Playback& playback) {
  // What the playback reads is on disk before the database changes, so that
  // a playback cut short is repeated from the same journal.
  check_layer(journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL));
  rollback_journal::DatabaseWriter writer;
  writer.size = [&]() -> std::uint64_t {
    sqlite3_int64 size = 0;
    check_layer(database->pMethods->xFileSize(database, &size));
    return static_cast<std::uint64_t>(size);
  };
  writer.truncate = [&](std::uint64_t size) {
    check_layer(database->pMethods->xTruncate(database, static_cast<sqlite3_int64>(size)));
  };
  writer.write = [&](std::string_view page, std::uint64_t at) {
    check_layer(database->pMethods->xWrite(database, page.data(), static_cast<int>(page.size()),
                                           static_cast<sqlite3_int64>(at)));
  };
  writer.sync = [&] { check_layer(database->pMethods->xSync(database, SQLITE_SYNC_NORMAL)); };
  rollback_journal::write_back(bytes, playback, writer);
  const char zero[rollback_journal::kFinishedHeaderSize] = {};
  check_layer(journal->pMethods->xWrite(journal, zero, sizeof zero, 0));
  check_layer(journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL));
}

// The journal just opened for playback, judged: SQLITE_OK to let SQLCipher
// go on (records that pass as they lie, or settled here), else the result
// that fails the open, nothing changed (a refusal, noted on the database).
int judge(GuardFile& database, sqlite3_file* journal) {
  FileState& db = *database.state;
  try {
    const std::string bytes = read_whole(journal);
    rollback_journal::Playback playback;
    try {
      playback = db.context ? rollback_journal::settled_playback(bytes, db.context->page_size, db.context->plain_page)
                            : rollback_journal::settled_playback(bytes);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      refuse(db, e.what());
      return SQLITE_CANTOPEN;
    }
    if (!playback.plain_form) {
      g_left.fetch_add(1);
      return SQLITE_OK;
    }
    settle(database.real(), journal, bytes, playback);
    g_settled.fetch_add(1);
    return SQLITE_OK;
  } catch (const LayerFailure& e) {
    return e.rc;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}

// ---- The VFS --------------------------------------------------------------------------------

// The open database whose pager opens the main journal `journal`, if it is
// one of this guard's.
GuardFile* database_of(const GuardVfs* owner, sqlite3_filename journal) {
  const char* name = sqlite3_filename_database(journal);
  Databases& d = databases();
  std::lock_guard lock(d.mutex);
  const auto it = d.open.find(DatabaseKey{owner, name});
  return it == d.open.end() ? nullptr : it->second;
}

// Whether the pager of `database` opens its journal for the playback:
// SQLCipher's pager opens a main journal read-write without creating it
// only there, under its exclusive lock.
bool for_playback(const GuardFile* database, int flags) {
  return database && (flags & SQLITE_OPEN_READWRITE) && !(flags & SQLITE_OPEN_CREATE) &&
         database->state->lock == SQLITE_LOCK_EXCLUSIVE;
}

// Something other than a plain file under a journal's name (a link, a
// FIFO, a device, a folder): SQLite's unix layer would follow a link, and
// wait in its open of a FIFO for a writer that never comes.
bool not_a_plain_file(const char* journal) {
  struct stat st {};
  return ::lstat(journal, &st) == 0 && !S_ISREG(st.st_mode);
}

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  GuardFile* f = guard(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  sqlite3_vfs* base = base_of(vfs);
  FileState* state = new (std::nothrow) FileState;
  if (!state) return SQLITE_NOMEM;
  GuardFile* database = nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    state->kind = Kind::database;
    state->context = context_named(name);
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    state->kind = Kind::journal;
    database = name ? database_of(guard_vfs(vfs), name) : nullptr;
    // Every open of a journal is judged, the pager's first look at it
    // (read-only, for its first byte) included: the file under its name is
    // a plain one, or the open fails at once, nothing touched. SQLite takes
    // a journal it cannot open for a hot one: a read-only connection then
    // fails, one that can write takes its exclusive lock and opens it again
    // for the playback, whose refusal is the one noted.
    if (name && not_a_plain_file(name)) {
      const bool first_look = !(flags & SQLITE_OPEN_READWRITE);
      if (database && (!first_look || database->state->read_only))
        refuse(*database->state, "the journal is not a plain file");
      delete state;
      return SQLITE_CANTOPEN;
    }
    if (!for_playback(database, flags)) database = nullptr;
  }
  int opened = 0;
  int rc = base->xOpen(base, name, f->real(), flags, &opened);
  if (out_flags) *out_flags = opened;
  if (rc == SQLITE_OK && state->kind == Kind::database) state->read_only = (opened & SQLITE_OPEN_READONLY) != 0;
  // A journal that can only be read is refused by SQLite itself, unread.
  if (rc == SQLITE_OK && database && !(opened & SQLITE_OPEN_READONLY)) {
    rc = judge(*database, f->real());
    if (rc != SQLITE_OK) {
      f->real()->pMethods->xClose(f->real());
      f->real()->pMethods = nullptr;
    }
  }
  if (rc != SQLITE_OK) {
    delete state;
    return rc;
  }
  f->state = state;
  if (state->kind == Kind::database && name) {
    Databases& d = databases();
    std::lock_guard lock(d.mutex);
    state->owner = guard_vfs(vfs);
    state->database_name = name;
    d.open[DatabaseKey{state->owner, name}] = f;
  }
  const int version = f->real()->pMethods->iVersion;
  f->base.pMethods = &kMethods[version >= 3 ? 2 : version == 2 ? 1 : 0];
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs* v, const char* name, int sync_dir) { return base_of(v)->xDelete(base_of(v), name, sync_dir); }
int v_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return base_of(v)->xAccess(base_of(v), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return base_of(v)->xFullPathname(base_of(v), name, n, out);
}
void* v_dl_open(sqlite3_vfs* v, const char* name) { return base_of(v)->xDlOpen(base_of(v), name); }
void v_dl_error(sqlite3_vfs* v, int n, char* out) { base_of(v)->xDlError(base_of(v), n, out); }
void (*v_dl_sym(sqlite3_vfs* v, void* handle, const char* symbol))(void) {
  return base_of(v)->xDlSym(base_of(v), handle, symbol);
}
void v_dl_close(sqlite3_vfs* v, void* handle) { base_of(v)->xDlClose(base_of(v), handle); }
int v_randomness(sqlite3_vfs* v, int n, char* out) { return base_of(v)->xRandomness(base_of(v), n, out); }
int v_sleep(sqlite3_vfs* v, int us) { return base_of(v)->xSleep(base_of(v), us); }
int v_current_time(sqlite3_vfs* v, double* out) { return base_of(v)->xCurrentTime(base_of(v), out); }
int v_last_error(sqlite3_vfs* v, int n, char* out) { return base_of(v)->xGetLastError(base_of(v), n, out); }
int v_current_time64(sqlite3_vfs* v, sqlite3_int64* out) { return base_of(v)->xCurrentTimeInt64(base_of(v), out); }
int v_set_system_call(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
  return base_of(v)->xSetSystemCall(base_of(v), name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs* v, const char* name) {
  return base_of(v)->xGetSystemCall(base_of(v), name);
}
const char* v_next_system_call(sqlite3_vfs* v, const char* name) {
  return base_of(v)->xNextSystemCall(base_of(v), name);
}

struct Guards {
  std::mutex mutex;
  std::map<std::string, GuardVfs*> over;  // by the wrapped VFS's name; never freed (SQLite keeps them)
};

Guards& guards() {
  static Guards* g = new Guards;
  return *g;
}

}  // namespace

const char* vfs_name(const std::string& base_name) {
  Guards& g = guards();
  std::lock_guard lock(g.mutex);
  if (const auto it = g.over.find(base_name); it != g.over.end()) return it->second->name.c_str();
  sqlite3_vfs* base = sqlite3_vfs_find(base_name.c_str());
  if (!base) throw std::runtime_error("no SQLite file layer is named " + base_name);
  auto* guarded = new GuardVfs;
  guarded->name = base_name == "unix" ? std::string(kVfsName) : std::string(kVfsName) + "/" + base_name;
  guarded->base = base;
  sqlite3_vfs& v = guarded->vfs;
  v.iVersion = std::min(base->iVersion, 3);
  v.szOsFile = static_cast<int>(GuardFile::kRealOffset) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = guarded->name.c_str();
  v.pAppData = guarded;
  v.xOpen = v_open;
  v.xDelete = v_delete;
  v.xAccess = v_access;
  v.xFullPathname = v_full_pathname;
  v.xDlOpen = base->xDlOpen ? v_dl_open : nullptr;
  v.xDlError = base->xDlError ? v_dl_error : nullptr;
  v.xDlSym = base->xDlSym ? v_dl_sym : nullptr;
  v.xDlClose = base->xDlClose ? v_dl_close : nullptr;
  v.xRandomness = v_randomness;
  v.xSleep = v_sleep;
  v.xCurrentTime = v_current_time;
  v.xGetLastError = v_last_error;
  if (v.iVersion >= 2) v.xCurrentTimeInt64 = base->xCurrentTimeInt64 ? v_current_time64 : nullptr;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = base->xSetSystemCall ? v_set_system_call : nullptr;
    v.xGetSystemCall = base->xGetSystemCall ? v_get_system_call : nullptr;
    v.xNextSystemCall = base->xNextSystemCall ? v_next_system_call : nullptr;
  }
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) {
    delete guarded;
    throw std::runtime_error("the journal guard could not be registered over " + base_name);
  }
  g.over.emplace(base_name, guarded);
  return guarded->name.c_str();
}

Registration::Registration(std::shared_ptr<const Context> context) {
  Contexts& c = contexts();
  std::lock_guard lock(c.mutex);
  id_ = c.next++;
  c.known.emplace(id_, std::move(context));
}

Registration::~Registration() {
  Contexts& c = contexts();
  std::lock_guard lock(c.mutex);
  c.known.erase(id_);
}

std::string Registration::uri_parameter() const { return std::string(kContextParameter) + "=" + std::to_string(id_); }

std::optional<std::string> take_refusal(void* connection) {
  auto* db = static_cast<sqlite3*>(connection);
  if (!db) return std::nullopt;
  std::optional<std::string> out;
  Databases& d = databases();
  std::lock_guard lock(d.mutex);
  for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
    // The name SQLite opened the schema's file with (its pager's own).
    const char* name = sqlite3_db_filename(db, schema);
    if (!name) continue;
    for (auto& [key, file] : d.open) {
      if (key.second != name) continue;
      FileState& state = *file->state;
      if (!state.refusal.empty() && !out) out = state.refusal;
      state.refusal.clear();
    }
  }
  return out;
}

Counts counts() { return Counts{g_left.load(), g_settled.load(), g_refused.load()}; }

}  // namespace journal_guard
