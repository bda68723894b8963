/*
 * Forks a child that runs a transaction on a SQLite database without committing it, lets some of
 * its pages reach the database file, and stands still with its locks held until it is killed,
 * which leaves a half-written database and its journal. For an encrypted database the child goes
 * through a file layer that shows SQLite plain pages and writes encrypted ones to the database and
 * the journal. The parent waits on a pipe for the child's report. Other functions render tables as
 * sorted text, so that contents can be compared before and after a recovery.
 */
#include "testutil/killed_writer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "testutil/cipher_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"

namespace killed_writer {

namespace {

// ---- The encrypting VFS (in the child only) ---------------------------------------------------

struct CipherKeys {
  Cipher cipher;
  // Null until x_open() has loaded the main database; page and journal writes need them, so that
  // open has to come first.
  std::unique_ptr<cipherdb::DerivedKeys> keys;
  std::string salt;
};
CipherKeys* g_keys = nullptr;  // none: the pages go to disk as they are
// The page writes into the database file after which the child stands
// still (0: none), how many it made, and where it reports.
int g_stop_after = 0;
// Counted only while g_stop_after is above 0; otherwise it stays 0.
int g_db_writes = 0;
int g_report = -1;
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// Each byte is widened before its shift, so a high first byte does not overflow a signed int. The
// bytes 00 00 01 02 give 258.
std::uint32_t record_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
void record_put_be32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// `plain_database`: the database of a writer without a cipher, whose page
// writes are only counted.
enum class CipherFileKind { other, database, plain_database, journal };

struct CipherFileState {
  CipherFileKind kind = CipherFileKind::other;
  std::string plain;  // the database, decrypted
  // The journal: the seed of the segment being written, and the record
  // whose page number, then page, then checksum the pager writes in turn.
  std::uint32_t seed = 0;
  // Offset of the latest four-byte write that may have been a page number; -1 for none, which no
  // page write at offset 0 can match (it would need -4).
  sqlite3_int64 pgno_at = -1;
  std::uint32_t pgno = 0;
  // Offset of the page just journaled while its checksum is awaited, -1 otherwise.
  sqlite3_int64 page_at = -1;
  std::string encrypted;
};

struct CipherFile {
  sqlite3_file base;
  CipherFileState* state;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
  // The real file's struct follows in the same block that SQLite allocates, at a multiple of 16:
  // with 8-byte pointers, (8 + 8 + 15) / 16 * 16 = 16.
  static constexpr std::size_t kRealOffset = (sizeof(sqlite3_file) + sizeof(CipherFileState*) + 15) / 16 * 16;
};

CipherFile* cipher_file(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return cipher_file(f)->real()->pMethods; }
int cipher_page_size() { return g_keys->cipher.settings.page_size; }

// Used for pages bound for the database file as well as for journaled ones. The result is as long
// as the plain page, so offsets in both files stay what SQLite expects.
std::string encrypt_journaled(std::uint32_t pgno, const void* plain) {
  std::string out(static_cast<std::size_t>(cipher_page_size()), '\0');
  cipher_fixtures::encrypt_page(*g_keys->keys, g_keys->cipher.settings, pgno,
                         reinterpret_cast<const unsigned char*>(g_keys->salt.data()),
                         static_cast<const unsigned char*>(plain), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Reports `report` to the parent and stands still, its locks held, until killed.
[[noreturn]] void stand_still(const std::string& report) {
  (void)!::write(g_report, report.data(), report.size());
  ::close(g_report);
  // pause() returns after a handled signal, hence the loop. The closed pipe is what ends the
  // parent's reading.
  for (;;) ::pause();
}

int x_close(sqlite3_file* f) {
  const int rc = real_methods(f)->xClose(cipher_file(f)->real());
  delete cipher_file(f)->state;
  cipher_file(f)->state = nullptr;
  return rc;
}

// Reads of an encrypted database are served from the plain copy made when it was opened and kept
// current by x_write() and x_truncate(), not from the disk.
int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  CipherFileState& s = *cipher_file(f)->state;
  if (s.kind != CipherFileKind::database) return real_methods(f)->xRead(cipher_file(f)->real(), buf, amt, off);
  return read_kept(s.plain, buf, amt, off);
}

int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  CipherFileState& s = *cipher_file(f)->state;
  sqlite3_file* real = cipher_file(f)->real();
  if (s.kind == CipherFileKind::database || s.kind == CipherFileKind::plain_database) {
    int rc;
    if (s.kind == CipherFileKind::plain_database) {
      rc = real_methods(f)->xWrite(real, buf, amt, off);
    } else {
      const int page = cipher_page_size();
      if (amt != page || off % page != 0) return SQLITE_IOERR_WRITE;  // the pager writes whole pages only
      // A write past the end grows the copy: page 3 of 4096 bytes lies at offset 8192 and needs
      // 12288 bytes.
      if (s.plain.size() < static_cast<std::size_t>(off + amt)) s.plain.resize(static_cast<std::size_t>(off + amt));
      std::memcpy(s.plain.data() + off, buf, static_cast<std::size_t>(amt));
      // Pages count from 1, so offset 8192 with 4096-byte pages is 8192 / 4096 + 1 = 3.
      const std::string enc = encrypt_journaled(static_cast<std::uint32_t>(off / page + 1), buf);
      rc = real_methods(f)->xWrite(real, enc.data(), amt, off);
    }
    // Counted only after a write that succeeded, so with a limit of 3 the third page is in the
    // file when the child stops. It stops inside the write: SQLite never gets an answer and can
    // neither commit nor roll back.
    if (rc == SQLITE_OK && g_stop_after > 0 && ++g_db_writes == g_stop_after) stand_still("ok");
    return rc;
  }
  if (s.kind == CipherFileKind::journal) {
    const int page = cipher_page_size();
    const auto* bytes = static_cast<const unsigned char*>(buf);
    // The checksum is tested for before the page number, since both are four-byte writes and only
    // the offset tells them apart. With 4096-byte pages, a record at 512 has its number there, its
    // page at 516 and its checksum at 4612.
    if (amt == 4 && s.page_at >= 0 && off == s.page_at + page &&
        g_keys->cipher.sums == JournalSums::plain_page) {
      s.page_at = -1;  // the pager's own checksum, of the plain page
      return real_methods(f)->xWrite(real, buf, amt, off);
    } else if (amt == 4 && s.page_at >= 0 && off == s.page_at + page) {
      // The record's checksum: over the page as it is journaled, encrypted.
      std::uint32_t sum = s.seed;
      // SQLite's journal checksum adds every 200th byte, counted back from the end, to the seed.
      // For a 1024-byte page these are the bytes 824, 624, 424, 224 and 24. The cast keeps bytes
      // above 127 from being added as negative numbers.
      for (int i = page - 200; i > 0; i -= 200) sum += static_cast<unsigned char>(s.encrypted[static_cast<std::size_t>(i)]);
      unsigned char out[4];
      record_put_be32(out, sum);
      s.page_at = -1;
      return real_methods(f)->xWrite(real, out, 4, off);
    }
    // Any other four-byte write is taken for a page number provisionally; it counts only when a
    // whole page follows right behind it.
    if (amt == 4) {
      s.pgno_at = off;
      s.pgno = record_be32(bytes);
    } else if (amt == page && s.pgno_at == off - 4) {
      s.encrypted = encrypt_journaled(s.pgno, buf);
      s.page_at = off;
      return real_methods(f)->xWrite(real, s.encrypted.data(), amt, off);
    } else if (amt >= 28) {
      // The header begins with eight bytes of magic and four of record count, which puts the seed
      // at byte 12. Each new segment brings its own seed, and the checksums after it must start
      // from that one.
      s.seed = record_be32(bytes + 12);  // a segment's header: its checksum seed
    }
  }
  return real_methods(f)->xWrite(real, buf, amt, off);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  // The copy has to shrink with the file, because x_file_size() and x_read() answer from it.
  if (cipher_file(f)->state->kind == CipherFileKind::database) cipher_file(f)->state->plain.resize(static_cast<std::size_t>(size));
  return real_methods(f)->xTruncate(cipher_file(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) { return real_methods(f)->xSync(cipher_file(f)->real(), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (cipher_file(f)->state->kind != CipherFileKind::database) return real_methods(f)->xFileSize(cipher_file(f)->real(), size);
  *size = static_cast<sqlite3_int64>(cipher_file(f)->state->plain.size());
  return SQLITE_OK;
}
// Locks are taken on the real file, so other processes find the database locked as by any SQLite
// writer.
int x_lock(sqlite3_file* f, int lock) { return real_methods(f)->xLock(cipher_file(f)->real(), lock); }
int x_unlock(sqlite3_file* f, int lock) { return real_methods(f)->xUnlock(cipher_file(f)->real(), lock); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(cipher_file(f)->real(), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(cipher_file(f)->real(), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(cipher_file(f)->real()); }
int x_device(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(cipher_file(f)->real()); }

// Version 1: no shared memory (no log) and no memory mapping, so every page
// goes through x_read and x_write.
const sqlite3_io_methods g_methods = {1,       x_close,      x_read,   x_write,  x_truncate,       x_sync,
                                      x_file_size, x_lock,   x_unlock, x_check_reserved, x_file_control, x_sector_size,
                                      x_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CipherFile* f = cipher_file(file);
  // Set only when the open has wholly succeeded: SQLite does not close a file whose pMethods is
  // null.
  f->base.pMethods = nullptr;
  f->state = nullptr;
  const int rc = g_real->xOpen(g_real, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  auto state = std::make_unique<CipherFileState>();
  if ((flags & SQLITE_OPEN_MAIN_DB) && !g_keys) {
    state->kind = CipherFileKind::plain_database;
  } else if (flags & SQLITE_OPEN_MAIN_DB) {
    state->kind = CipherFileKind::database;
    PlainDatabase loaded;
    if (const int loaded_rc = load_plain_database(f->real(), g_keys->cipher, loaded); loaded_rc != SQLITE_OK) {
      // As SQLite will not call x_close() for this failed open, the real file is closed here.
      f->real()->pMethods->xClose(f->real());
      return loaded_rc;
    }
    state->plain = std::move(loaded.plain);
    // Moved to the shared keys because the journal, opened later as a file of its own, encrypts
    // its pages with them.
    g_keys->keys = std::move(loaded.keys);
    g_keys->salt = std::move(loaded.salt);
  } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && g_keys) {
    state->kind = CipherFileKind::journal;
  }
  // From here the file owns its state, and x_close() deletes it.
  f->state = state.release();
  f->base.pMethods = &g_methods;
  return SQLITE_OK;
}

void register_vfs(const std::optional<Cipher>& cipher) {
  if (cipher) g_keys = new CipherKeys{*cipher, nullptr, {}};
  g_real = sqlite3_vfs_find(nullptr);
  // A full copy of the default layer with only the name, the file size and the open replaced, so
  // deleting, path handling and clocks remain the default's.
  g_vfs = *g_real;
  g_vfs.zName = "zelto-killed-writer";
  g_vfs.szOsFile = static_cast<int>(CipherFile::kRealOffset) + g_real->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = x_open;
  // Not made the default: only a connection that names this layer goes through it.
  sqlite3_vfs_register(&g_vfs, 0);
}

// The child: the transaction, then a report on `out` ("ok" or why not), then
// standing still.
[[noreturn]] void run_child(const fs::path& db, const std::string& sql, const std::optional<Cipher>& cipher,
                            std::optional<int> stop_after_pages, int out) {
  if (cipher && cipher->sums == JournalSums::as_journaled)
    sqlcipher_client::run_cut_off_writer(db, sql, cipher->passphrase, cipher->settings, stop_after_pages.value_or(0), out);
  std::string report = "ok";
  sqlite3* c = nullptr;
  g_report = out;
  g_stop_after = stop_after_pages.value_or(0);
  // Without a cipher or a page limit the default layer is enough. A limit without a cipher still
  // needs this one, to count the page writes.
  const bool own_vfs = cipher || stop_after_pages;
  if (own_vfs) register_vfs(cipher);
  auto exec = [&](const std::string& statement) {
    char* err = nullptr;
    if (sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    // The statement is cut to 60 characters to keep the report short. The false that follows ends
    // the chain of statements below, so the first failure is the one reported.
    report = statement.substr(0, 60) + ": " + (err ? err : sqlite3_errmsg(c));
    sqlite3_free(err);
    return false;
  };
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, own_vfs ? g_vfs.zName : nullptr) != SQLITE_OK) {
    report = std::string("open: ") + sqlite3_errmsg(c);
  } else if (exec("PRAGMA journal_mode=DELETE") && exec("PRAGMA cache_size=2") && exec("BEGIN") && exec(sql)) {
    int spilled = 0, high = 0;
    sqlite3_db_status(c, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &high, 0);
    // With nothing spilled, killing the child would leave the database file untouched and there
    // would be nothing to recover, so this is reported as a failure.
    if (spilled == 0) report = "no page reached the database file";
    // Reaching this point with a limit set means that x_write() never got to it, as it would have
    // stopped the child there.
    if (g_stop_after > 0)
      report = "the transaction wrote only " + std::to_string(g_db_writes) + " pages into the database file";
  }
  // The connection is left open on purpose: closing it would roll the transaction back and remove
  // the journal. A failed child waits to be killed too.
  stand_still(report);
}

}  // namespace

// Reads from a string as from a file. With 100 bytes kept, 16 asked for at offset 96 give 4 copied
// bytes, 12 zeros and a short read. SQLite relies on those zeros; an offset past the end gives
// zeros alone.
int read_kept(const std::string& kept, void* buf, int amt, std::int64_t off) {
  const auto size = static_cast<std::int64_t>(kept.size());
  const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(amt, size - off));
  if (n > 0) std::memcpy(buf, kept.data() + off, static_cast<std::size_t>(n));
  if (n < amt) {
    std::memset(static_cast<char*>(buf) + n, 0, static_cast<std::size_t>(amt - n));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int load_plain_database(sqlite3_file* file, const Cipher& cipher, PlainDatabase& out) {
  sqlite3_int64 size = 0;
  file->pMethods->xFileSize(file, &size);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) return SQLITE_IOERR_READ;
  const std::size_t page = static_cast<std::size_t>(cipher.settings.page_size);
  // An empty file, or one that is not a whole number of pages, is refused before any key is
  // derived. So is one whose size could not be read, since `size` then stays 0.
  if (bytes.size() < page || bytes.size() % page != 0) return SQLITE_NOTADB;
  try {
    // The salt is the start of the file's first page, and the keys must be derived from it before
    // any page can be decrypted.
    out.salt = bytes.substr(0, cipherdb::kSaltSize);
    out.keys = std::make_unique<cipherdb::DerivedKeys>();
    cipherdb::derive_keys(cipher.passphrase, reinterpret_cast<const unsigned char*>(out.salt.data()), cipher.settings,
                          *out.keys);
    out.plain.clear();
    for (std::size_t at = 0; at < bytes.size(); at += page) {
      const auto plain = cipherdb::decrypt_page(*out.keys, cipher.settings, static_cast<std::uint32_t>(at / page + 1),
                                                std::string_view(bytes).substr(at, page));
      if (!plain) return SQLITE_NOTADB;
      out.plain += *plain;
    }
  } catch (const std::exception&) {
    return SQLITE_NOTADB;
  }
  return SQLITE_OK;
}

// Builds the record that ends a journal belonging to a transaction over several databases: a page
// number, the name, its length, its sum and the magic. For the name "ab" the length is 2, the sum
// 97 + 98 = 195 and the record 22 bytes.
std::string super_journal_record(const std::string& name, std::uint32_t page_size) {
  std::uint32_t sum = 0;
  // SQLite sums the name's bytes as plain (signed) chars.
  for (const char ch : name) sum += static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(ch)));
  const auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  static constexpr char kJournalMagic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  // The number is that of the page holding SQLite's lock bytes, which never stores data and so
  // cannot be mistaken for a journaled page: 262145 for 4096-byte pages. The explicit 8 leaves out
  // the literal's terminating zero.
  return be(0x40000000 / page_size + 1) + name + be(static_cast<std::uint32_t>(name.size())) + be(sum) +
         std::string(kJournalMagic, 8);
}

Writer::Writer(const fs::path& db, const std::string& sql, const std::optional<Cipher>& cipher,
               std::optional<int> stop_after_pages) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  // When the fork fails, the parent goes on with no child, reads the end of the pipe at once, and
  // the empty report fails the check below.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // Does not return, so the child never runs on into the test's own code.
    run_child(db, sql, cipher, stop_after_pages, fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  // The loop normally ends when the child closes its end of the pipe. The deadline covers the
  // whole report, and a child that dies early leaves it empty or partial.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(report, "ok") << "the writer's transaction";
}

Tables tables_of(sqlite3* db) {
  Tables out;
  std::vector<std::string> names;
  {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  for (const std::string& name : names) {
    std::string quoted = "\"";
    // A quote inside a name is doubled, so a"b is queried as "a""b".
    for (const char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + quoted + "\"").c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string>& rows = out[name];
    // A table whose query could not be prepared fails the check above and keeps an empty entry.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += ",";
        // Each type has its own form, so that the text 'NULL' and a NULL stay apart: a row may
        // read 1,'a',NULL,x'0aff'. Floating values get six decimals, 0.5 becoming 0.500000.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: row += std::to_string(sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT: row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'"; break;
          default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
            row += "x'";
            for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
              row += kHex[b[k] >> 4];
              row += kHex[b[k] & 15];
            }
            row += "'";
          }
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // A SELECT without ORDER BY promises no order, so the rows are sorted to make two readings
    // comparable. Duplicate rows all stay.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Renders values in the same form as the overload above, so contents read through either interface
// can be compared. The two must be changed together.
Tables tables_of(cipherdb::Connection& db) {
  Tables out;
  for (const std::string& name : cipherdb::table_names(db)) {
    std::string quoted = "\"";
    for (const char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    std::vector<std::string>& rows = out[name];
    for (const auto& r : cipherdb::query_rows(db, "SELECT * FROM " + quoted + "\"")) {
      std::string row;
      for (std::size_t i = 0; i < r.values.size(); ++i) {
        if (i) row += ",";
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::monostate>) row += "NULL";
              else if constexpr (std::is_same_v<T, bool>) row += v ? "1" : "0";
              else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) row += std::to_string(v);
              else if constexpr (std::is_same_v<T, std::string>) row += "'" + v + "'";
              else {
                static constexpr char kHex[] = "0123456789abcdef";
                row += "x'";
                for (const unsigned char b : v.bytes) {
                  row += kHex[b >> 4];
                  row += kHex[b & 15];
                }
                row += "'";
              }
            },
            r.values[i]);
      }
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Opening for writing lets SQLite roll back a journal left behind before it answers the first
// query, so this changes the files as well as reading them. The writer must have been killed
// first, as its locks would keep SQLite out.
Tables tables_recovered_by_sqlite(const fs::path& db) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Tables out = tables_of(c);
  sqlite3_close(c);
  return out;
}

Writer::~Writer() { kill(); }

void Writer::kill() {
  // Makes a second call, or one after a failed fork, do nothing. It also matters for the signal
  // itself: a pid of -1 would address every process the test may signal, and 0 its own process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Set once the child has been waited for: its locks are gone by then, and its number may be
  // given to another process.
  pid_ = -1;
}

}  // namespace killed_writer
