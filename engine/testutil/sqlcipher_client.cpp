/*
 * Gives tests a keyed SQLCipher connection, a writer that freezes in the middle of a transaction,
 * and a count of refused locks. The last two work through SQLite's file layer: each wraps an
 * existing VFS, puts a small header in front of that VFS's own file object and forwards calls to
 * it. Their counters and VFS pointers are globals shared by the whole process. The frozen writer
 * does not return, so it needs a process that someone else ends.
 */
#include "testutil/sqlcipher_client.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "connectors/journal_guard.hpp"

// SQLCipher's interface, last: its names are macros for the prefixed symbols.
#include "zelto_sqlcipher.h"

namespace sqlcipher_client {

// SQLite can hand out a handle even when the open fails, so `db` may be set while open_error_ is
// too; close() releases it in both cases.
struct Client::Handle {
  sqlite3* db = nullptr;
};

namespace {

const char* hmac_name(cipherdb::HmacAlgorithm a) {
  switch (a) {
    case cipherdb::HmacAlgorithm::sha1: return "SHA1";
    case cipherdb::HmacAlgorithm::sha256: return "SHA256";
    case cipherdb::HmacAlgorithm::sha512: return "SHA512";
  }
  // Reached by a value outside the enumerators.
  return "SHA512";
}

}  // namespace

Client::Client(const fs::path& db, const std::string& passphrase, const cipherdb::Settings& settings, int busy_ms)
    : h_(std::make_unique<Handle>()) {
  if (sqlite3_open_v2(db.c_str(), &h_->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    open_error_ = std::string("open: ") + sqlite3_errmsg(h_->db);
    return;
  }
  // The key and then the settings have to come before the first read, as SQLCipher derives the
  // real key when it first needs a page. A wrong passphrase therefore shows up at the first
  // statement that reads the file, not here.
  sqlite3_key(h_->db, passphrase.data(), static_cast<int>(passphrase.size()));
  const std::string name = hmac_name(settings.hmac);
  const std::string pragmas = "PRAGMA cipher_page_size=" + std::to_string(settings.page_size) +
                              ";PRAGMA kdf_iter=" + std::to_string(settings.kdf_iterations) +
                              ";PRAGMA cipher_hmac_algorithm=HMAC_" + name + ";PRAGMA cipher_kdf_algorithm=PBKDF2_HMAC_" +
                              name;
  if (const std::string err = exec(pragmas); !err.empty()) open_error_ = "settings: " + err;
  sqlite3_busy_timeout(h_->db, busy_ms);
}

Client::~Client() { close(); }

std::string Client::exec(const std::string& sql) {
  if (!h_ || !h_->db) return "closed";
  char* err = nullptr;
  std::string answer;
  if (sqlite3_exec(h_->db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    answer = err ? err : sqlite3_errmsg(h_->db);
    // Empty stands for success, so a failure must not come back empty.
    if (answer.empty()) answer = "error";
  }
  sqlite3_free(err);
  return answer;
}

std::vector<std::vector<std::string>> Client::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (!h_ || !h_->db) return out;
  sqlite3_stmt* st = nullptr;
  // Prepares the first statement in `sql` alone. A statement that does not compile gives an empty
  // list, the same as one without rows.
  if (sqlite3_prepare_v2(h_->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // An SQL NULL comes back as the text "NULL", so it looks the same as a stored string of that
      // spelling.
      row.push_back(t ? t : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

void Client::close() {
  if (!h_ || !h_->db) return;
  sqlite3_close_v2(h_->db);
  // Makes a second close(), such as the destructor's, do nothing, and exec() answer "closed".
  h_->db = nullptr;
}

namespace {

// The counting layer: the main database's page writes, and standing still
// after the given number.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_counting;
// 0 turns the counting off.
int g_stop_after = 0;
int g_writes = 0;
int g_report = -1;
std::string g_report_text;

// Closing the descriptor after the text lets a reader see the end of the report. The process then
// stays alive with its connection open and its locks held; the loop is there because pause()
// returns after a handled signal.
[[noreturn]] void stand_still(const std::string& report) {
  (void)!::write(g_report, report.data(), report.size());
  ::close(g_report);
  for (;;) ::pause();
}

// SQLite sees only `base`, which has to be the first member for the casts in counted() to hold.
// The wrapped VFS's file object lies behind this header in the same allocation.
struct CountedFile {
  sqlite3_file base;
  bool main_db;
  // The header's size rounded up to a multiple of 16, to keep the wrapped object aligned: with an
  // 8-byte sqlite3_file and a 1-byte bool, (8 + 1 + 15) / 16 * 16 = 16.
  static constexpr std::size_t kRealOffset = (sizeof(sqlite3_file) + sizeof(bool) + 15) / 16 * 16;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
};
CountedFile* counted(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return counted(f)->real()->pMethods; }

int c_close(sqlite3_file* f) { return real_methods(f)->xClose(counted(f)->real()); }
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 off) { return real_methods(f)->xRead(counted(f)->real(), b, n, off); }
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 off) {
  const int rc = real_methods(f)->xWrite(counted(f)->real(), b, n, off);
  // Counted after the write has succeeded, and for the main database alone, so journal writes do
  // not bring the stop nearer. With a limit of 3, the third page is in the file when the process
  // freezes, and SQLite never gets the result of that write.
  if (rc == SQLITE_OK && counted(f)->main_db && g_stop_after > 0 && ++g_writes == g_stop_after) stand_still("ok");
  return rc;
}
int c_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f)->xTruncate(counted(f)->real(), size); }
int c_sync(sqlite3_file* f, int flags) { return real_methods(f)->xSync(counted(f)->real(), flags); }
int c_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(counted(f)->real(), size); }
int c_lock(sqlite3_file* f, int lock) { return real_methods(f)->xLock(counted(f)->real(), lock); }
int c_unlock(sqlite3_file* f, int lock) { return real_methods(f)->xUnlock(counted(f)->real(), lock); }
int c_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(counted(f)->real(), out); }
int c_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(counted(f)->real(), op, arg); }
int c_sector(sqlite3_file* f) { return real_methods(f)->xSectorSize(counted(f)->real()); }
int c_device(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(counted(f)->real()); }
int c_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(counted(f)->real(), page, size, extend, out);
}
int c_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(counted(f)->real(), offset, n, flags);
}
void c_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(counted(f)->real()); }
int c_shm_unmap(sqlite3_file* f, int remove) { return real_methods(f)->xShmUnmap(counted(f)->real(), remove); }

// Version 1: no shared memory and no memory mapping (rollback mode only),
// so every page write goes through c_write.
const sqlite3_io_methods g_counted_methods = {1,        c_close,  c_read,    c_write,   c_truncate, c_sync,
                                              c_size,   c_lock,   c_unlock,  c_reserved, c_control, c_sector,
                                              c_device, nullptr,  nullptr,   nullptr,   nullptr,    nullptr,
                                              nullptr};

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CountedFile* f = counted(file);
  // SQLite calls xClose on a file whose pMethods is set, so it stays null until the wrapped open
  // has succeeded.
  f->base.pMethods = nullptr;
  f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // The wrapped VFS gets its own pointer and its own file object, not the wrapper's.
  const int rc = g_base->xOpen(g_base, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &g_counted_methods;
  return SQLITE_OK;
}

}  // namespace

namespace {

sqlite3_vfs* g_guard = nullptr;
sqlite3_vfs g_busy_counting;
// Atomic because connections on several threads may be refused at the same time.
std::atomic<int> g_refused_locks{0};

int busy_lock(sqlite3_file* f, int lock) {
  const int rc = real_methods(f)->xLock(counted(f)->real(), lock);
  // The low byte is the primary code, so extended forms count as well: SQLITE_BUSY_RECOVERY is
  // 261, and 261 & 0xff is 5, SQLITE_BUSY. Locks on the shared memory go through c_shm_lock and
  // are not counted.
  if ((rc & 0xff) == SQLITE_BUSY && counted(f)->main_db) g_refused_locks.fetch_add(1);
  return rc;
}

// What the guard's file does, its lock answers counted.
const sqlite3_io_methods g_busy_methods = {2,        c_close,  c_read,   c_write,   c_truncate, c_sync,
                                           c_size,   busy_lock, c_unlock, c_reserved, c_control, c_sector,
                                           c_device, c_shm_map, c_shm_lock, c_shm_barrier, c_shm_unmap, nullptr,
                                           nullptr};

int busy_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CountedFile* f = counted(file);
  f->base.pMethods = nullptr;
  f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = g_guard->xOpen(g_guard, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &g_busy_methods;
  return SQLITE_OK;
}

}  // namespace

const char* busy_counting_vfs() {
  static std::mutex registering;
  // Keeps two threads from filling in and registering the VFS at once; later calls find g_guard
  // set and just return the name.
  std::lock_guard lock(registering);
  if (!g_guard) {
    sqlite3_vfs* guard = sqlite3_vfs_find(journal_guard::vfs_name());
    g_busy_counting = *guard;
    g_busy_counting.zName = "zelto-test-busy-counting";
    // SQLite allocates this many bytes per file, so it has to hold the header and the wrapped
    // object together.
    g_busy_counting.szOsFile = static_cast<int>(CountedFile::kRealOffset) + guard->szOsFile;
    g_busy_counting.pNext = nullptr;
    g_busy_counting.xOpen = busy_open;
    // Set before registering, since busy_open uses it as soon as a connection can find the VFS.
    // The 0 below leaves the default VFS as it was.
    g_guard = guard;
    sqlite3_vfs_register(&g_busy_counting, 0);
  }
  return g_busy_counting.zName;
}

// A total for the whole process that nothing here resets, so a test compares the values before and
// after.
int refused_locks() { return g_refused_locks.load(); }

void run_cut_off_writer(const fs::path& db, const std::string& sql, const std::string& passphrase,
                        const cipherdb::Settings& settings, int stop_after_pages, int report) {
  g_report = report;
  g_stop_after = stop_after_pages;
  const char* vfs = nullptr;
  // Without a page limit the default VFS is used directly, and the writer freezes after the whole
  // statement has run.
  if (stop_after_pages > 0) {
    g_base = sqlite3_vfs_find(nullptr);
    g_counting = *g_base;
    g_counting.zName = "zelto-counting";
    g_counting.szOsFile = static_cast<int>(CountedFile::kRealOffset) + g_base->szOsFile;
    g_counting.pNext = nullptr;
    g_counting.xOpen = c_open;
    sqlite3_vfs_register(&g_counting, 0);
    vfs = g_counting.zName;
  }
  std::string out = "ok";
  sqlite3* c = nullptr;
  auto exec = [&](const std::string& statement) {
    char* err = nullptr;
    if (sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    // Keeps the first 60 characters of the failing statement; the && chain below then stops, so
    // this stays the reported reason.
    out = statement.substr(0, 60) + ": " + (err ? err : sqlite3_errmsg(c));
    sqlite3_free(err);
    return false;
  };
  const std::string name = hmac_name(settings.hmac);
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, vfs) != SQLITE_OK) {
    out = std::string("open: ") + sqlite3_errmsg(c);
  } else if (sqlite3_key(c, passphrase.data(), static_cast<int>(passphrase.size())) == SQLITE_OK &&
             exec("PRAGMA cipher_page_size=" + std::to_string(settings.page_size) + ";PRAGMA kdf_iter=" +
                  std::to_string(settings.kdf_iterations) + ";PRAGMA cipher_hmac_algorithm=HMAC_" + name +
                  ";PRAGMA cipher_kdf_algorithm=PBKDF2_HMAC_" + name) &&
             exec("PRAGMA journal_mode=DELETE") && exec("PRAGMA cache_size=2") && exec("BEGIN") && exec(sql)) {
    // Reached with the transaction still open. The two-page cache pushes changed pages into the
    // database file before any commit, and the spill counter tells whether that happened.
    int spilled = 0, high = 0;
    sqlite3_db_status(c, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &high, 0);
    if (spilled == 0) out = "no page reached the database file";
    // With a limit set, getting here means c_write never reached it: a limit of 10 with 4 pages
    // written reports 4, in place of the message above.
    if (g_stop_after > 0)
      out = "the transaction wrote only " + std::to_string(g_writes) + " pages into the database file";
  }
  stand_still(out);
}

}  // namespace sqlcipher_client
