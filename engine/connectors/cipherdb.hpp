// Page-encrypted SQLite databases (the format rekordbox keeps its library in:
// SQLCipher 4, every page AES-256-CBC encrypted with its own IV and an HMAC
// over its cipher text, IV and page number; the first 16 bytes of the file
// are the key-derivation salt), opened through SQLCipher itself: the library
// built by scripts/setup.sh with every symbol prefixed, so that it and the
// system's SQLite live in one process. A connection reads and writes the
// file in place under SQLite's own locks, journal and log, as any other
// program's connection does; decrypted pages stay in SQLite's page cache and
// in memory (temporary storage is memory only), never on a disk.
//
// Every connection is registered with held_files for its whole life, and
// none checkpoints its log when it closes: the program never removes a
// library's "-wal", "-shm" or journal. Every connection opens through the
// journal guard (journal_guard), which sees a hot rollback journal beside
// the database before SQLCipher's pager plays it back, whenever the pager
// meets one, and lets SQLCipher play back only what SQLCipher can check.
//
// What SQLCipher cannot do for the program stays here: the key derivation,
// done once per library and passphrase in a process and handed to SQLCipher
// as a raw key (each connection would otherwise spend 256,000 rounds on it),
// and the check of single pages of a rollback journal whose records were
// summed over the plain page (journal_plain_pages), which no SQLCipher
// interface decrypts, or of the database file's first page, which tells a
// damaged first page in the log from a key that does not open the library.
//
// The passphrase is a setting, never part of the program: the environment
// variable ZELTO_REKORDBOX_KEY, else the first line of the file named by
// ZELTO_REKORDBOX_KEY_FILE, else of $XDG_CONFIG_HOME/zelto-key/rekordbox.key
// (~/.config/zelto-key/rekordbox.key). It is never logged nor put into an
// error message. The cipher parameters are settings as well, with the
// format's defaults (see Settings).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/deckshelf.hpp"
#include "core/errors.hpp"
#include "core/rollback_journal.hpp"

namespace cipherdb {

namespace fs = std::filesystem;

inline constexpr int kDefaultKdfIterations = 256000;
inline constexpr int kDefaultPageSize = 4096;  // bytes
inline constexpr int kSaltSize = 16;           // bytes at the start of page 1
inline constexpr int kIvSize = 16;             // bytes, AES block
inline constexpr int kKeySize = 32;            // bytes, AES-256
inline constexpr int kHmacKeyIterations = 2;   // PBKDF2 rounds for the HMAC key
inline constexpr unsigned char kHmacSaltMask = 0x3a;

inline constexpr const char* kKeyEnv = "ZELTO_REKORDBOX_KEY";
inline constexpr const char* kKeyFileEnv = "ZELTO_REKORDBOX_KEY_FILE";
inline constexpr const char* kKdfIterationsEnv = "ZELTO_REKORDBOX_KDF_ITER";
inline constexpr const char* kPageSizeEnv = "ZELTO_REKORDBOX_PAGE_SIZE";
inline constexpr const char* kReserveEnv = "ZELTO_REKORDBOX_RESERVE";
inline constexpr const char* kHmacEnv = "ZELTO_REKORDBOX_HMAC";  // sha1, sha256, sha512

enum class HmacAlgorithm { sha1, sha256, sha512 };

struct Settings {
  int kdf_iterations = kDefaultKdfIterations;
  int page_size = kDefaultPageSize;
  // Bytes at the end of each page for the IV and the HMAC: SQLCipher's (the
  // IV plus the HMAC, rounded up to the AES block); 0 or that value.
  int reserve_size = 0;
  HmacAlgorithm hmac = HmacAlgorithm::sha512;
};

// Codes: "unlock_failed" (no key, wrong key, not an encrypted database of this
// format), "damaged" (a page that fails its integrity check, SQLite's
// "database disk image is malformed"), "unfinished_journal" (a hot rollback
// journal beside the database that cannot be finished safely: see
// journal_guard; nothing changed), "malformed" (settings SQLCipher cannot
// use, a database without what its reader needs).
class CipherError : public errors::Error {
 public:
  CipherError(std::string code, std::string message) : errors::Error(std::move(code), std::move(message)) {}
};

std::size_t hmac_size(HmacAlgorithm algorithm);
// The reserve actually used for `settings`; throws CipherError "malformed"
// for settings SQLCipher cannot use (a page size that is no power of two
// from 512 to 65536, a reserve other than 0 or SQLCipher's, no rounds).
int effective_reserve(const Settings& settings);

// Settings from the environment (the variables above), defaults where unset.
// Throws CipherError "malformed" for a value that does not parse or is out of
// range.
Settings settings_from_environment();

// The passphrase from the environment or the key file, or no value.
std::optional<std::string> key_from_environment();

struct DerivedKeys {
  std::array<unsigned char, kKeySize> cipher{};
  std::array<unsigned char, kKeySize> hmac{};
  ~DerivedKeys();
};

// PBKDF2-HMAC-<hmac> of the passphrase and the salt for the cipher key; the
// HMAC key is PBKDF2 of the cipher key with the salt XOR 0x3a, two rounds.
// Keys derived in this process are kept (in memory only) and handed out
// again for the same passphrase, salt and settings.
void derive_keys(std::string_view passphrase, const unsigned char* salt, const Settings& settings, DerivedKeys& out);
// Forgets the keys kept in this process (benchmarks: every run derives them
// again, as each new engine process does).
void forget_derived_keys();

// HMAC of one page: over `data` (cipher text and IV) followed by the page
// number as 4 little-endian bytes. Writes hmac_size() bytes to `out`.
void page_hmac(const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno, const unsigned char* data,
               std::size_t size, unsigned char* out);

// ---- Connections through SQLCipher -------------------------------------------------------------

// SQLCipher's version ("4.6.1 community"), asked of an in-memory connection;
// empty when it does not answer.
std::string sqlcipher_version();

// Test seam: while it lives, connections open through the SQLite file layer
// (VFS) registered under `name` instead of the journal guard over "unix" (a
// test's layer that wraps the guard, or journal_guard::vfs_name(base) over
// a test's layer).
class ScopedVfs {
 public:
  explicit ScopedVfs(std::string name);
  ~ScopedVfs();
  ScopedVfs(const ScopedVfs&) = delete;
  ScopedVfs& operator=(const ScopedVfs&) = delete;

 private:
  std::string saved_;
};

enum class Access {
  read_only,   // query_only as well
  read_write,  // an existing database
  create,      // a new database (its file must not hold one yet)
};

struct OpenOptions {
  Access access = Access::read_only;
  // How long a statement waits for another connection's lock before it
  // answers SQLite's busy (0: at once).
  std::chrono::milliseconds busy_wait{0};
  // The salt of a new database (Access::create), 16 bytes: a copy of a
  // library keeps the library's, so that the library's passphrase opens it.
  // Empty: a random one.
  std::string salt;
};

// One SQLCipher connection on a database file, keyed and checked: opening
// reads the schema, so that a missing or wrong key fails at once. It opens
// through the journal guard (journal_guard), which meets a hot rollback
// journal beside the database before SQLCipher does, at the open or at any
// later lock. Failures: CipherError "unlock_failed" (no key, a key that does
// not open the file, a file that is no encrypted database), "damaged"
// (damaged pages; a first page that fails its check while the first page as
// it lies in the database file passes it with this key, the log's newer
// copy of it damaged), "unfinished_journal" (a hot journal the guard refused,
// nothing changed), "malformed" (settings SQLCipher cannot use);
// deckbridge::StoreSqliteError with SQLite's extended
// result code when another connection's lock answers busy ("database is
// locked") and for SQLite's other failures; std::filesystem::filesystem_error
// with the system's error code when the file cannot be opened, read or
// written (a full or read-only disk, a missing file, no permission; a read
// the disk failed is held_files::ReadFailure, naming the file the disk
// refuses, the log among them, else the database), and its
// held_files::NotRegularFile, before anything is opened, when the database
// or a name SQLite opens beside it (log, log index) holds anything but a
// regular file (the journal guard refuses a journal that is none).
class Connection {
 public:
  static Connection open(const fs::path& db, std::string_view passphrase, const Settings& settings,
                         const OpenOptions& options = {});

  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const noexcept;
  // Runs statements that return no rows.
  void exec(std::string_view sql);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's data_version: it changes when another connection commits.
  std::int64_t data_version();
  // SQLite's extended result code of this connection's last call that
  // failed (SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, ...), as SQLite keeps
  // it until the next call; 0 when closed.
  int last_result() const;
  const fs::path& path() const;
  // The database's key-derivation salt (16 bytes).
  const std::string& salt() const;
  // Closes the connection (then ends its registration with held_files).
  void close() noexcept;

  struct Handle;

 private:
  friend class Stmt;
  friend void copy_database(Connection& from, Connection& to);
  friend void attach(Connection& c, const fs::path& db, const std::string& schema, std::string_view passphrase,
                     const Settings& settings);
  friend void detach(Connection& c, const std::string& schema) noexcept;
  explicit Connection(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> h_;
};

// A prepared statement on a connection; failures as Connection's.
class Stmt {
 public:
  Stmt(Connection& c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bind_null(int i);
  // Advances; true while a row is there.
  bool step();
  // Runs to completion once, then makes the statement ready to run again.
  void run();
  void reset();
  int columns() const;
  std::string column_name(int col) const;
  deckshelf::Value value(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;

 private:
  Connection::Handle* h_;
  void* s_ = nullptr;
};

// The names of the database's tables, and of a table's columns (none for a
// table it lacks), in the schema given ("main", or an attached database's).
std::vector<std::string> table_names(Connection& c);
std::vector<std::string> column_names(Connection& c, const std::string& table, const std::string& schema = "main");
// Whether the table is one with rowids (not WITHOUT ROWID).
bool has_rowids(Connection& c, const std::string& table, const std::string& schema = "main");

// Attaches the encrypted database `db` (of the same settings, its own salt)
// to `c` under `schema`, read-only; detach() lets it go.
void attach(Connection& c, const fs::path& db, const std::string& schema, std::string_view passphrase,
            const Settings& settings);
void detach(Connection& c, const std::string& schema) noexcept;
// Runs one statement and fetches every row, the columns named.
std::vector<deckshelf::Row> query_rows(Connection& c, const std::string& sql);

// Copies every page of `from`'s database into `to`, a new database of the
// same key and settings, through SQLite's backup API: what `from` reads in
// its open transaction, or one read of its own, so the copy holds only
// committed pages whatever other connections are doing. The copy is left a
// database in rollback-journal mode, with no log beside it.
void copy_database(Connection& from, Connection& to);

// SHA-256 (lower-case hexadecimal) of what a database holds, as SQLite reads
// it in the connection's transaction (or one read of its own): its schema
// and every row of every table, in order, each value with its type. Equal
// for a database and its copy whatever their pages' encryption.
std::string content_digest(Connection& c, const std::string& schema = "main");

// ---- Rollback journals summed over the plain page ---------------------------------------------

// The plain form of the pages a rollback journal beside `db_path` holds, for
// rollback_journal: each page, as it lies in the journal (encrypted in both
// forms), checked and decrypted under its page number with the keys of the
// database's salt and `passphrase`, derived once at the first page asked
// for; no value for a page that fails its check, or when there is no key or
// the database has no salt.
rollback_journal::PlainPage journal_plain_pages(const fs::path& db_path, std::string passphrase,
                                                const Settings& settings);
// One page as SQLCipher lays it on disk, its HMAC checked under its page
// number and decrypted (page 1 with SQLite's header text in place of the
// salt, the reserve zeroed); no value when it fails its check.
std::optional<std::string> decrypt_page(const DerivedKeys& keys, const Settings& settings, std::uint32_t pgno,
                                        std::string_view page);

// ---- Files replaced beside a library ------------------------------------------------------------

// Replaces `path` with `bytes` in one step: written to a temporary file of
// this call's own in the same folder (temp_name_for), synced, then renamed
// over it. The new file keeps the replaced file's permissions and, where
// this process may set them, its owner and group; a file that did not exist
// takes those of `like` when given (a sibling of the DJ's library), else
// stays the process's own (0600). On failure the old file is untouched and
// the temporary file removed. Throws filesystem_error. Used for the files
// beside a library that are no database (rekordbox's masterPlaylists6.xml,
// the writers' journals); a database is only ever changed through SQLite.
// Temporary files of writers that were killed are the callers' to remove
// (the rekordbox writer does, under its library's lock); this never touches
// a name it did not make.
inline constexpr const char* kTempSuffix = ".zelto-tmp";
// Writes `bytes` into a new file of this process's own (created exclusively,
// never through a link, 0600) and syncs it. Throws filesystem_error.
void write_private_file(const fs::path& path, std::string_view bytes);
void write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& like = {});

// A name no other writer shares: `base`, "-", this process's id, "-" and 16
// random lower-case hexadecimal digits. The temporary file of `path` is
// `path`'s name + kTempSuffix made such a name, beside it.
std::string owned_name(std::string_view base);
// Whether `name` is one of owned_name's names for `base`.
bool is_owned_name(std::string_view name, std::string_view base);
fs::path temp_name_for(const fs::path& path);

// Test seam: the primitive that writes the temporary file (a full disk is
// simulated by a writer that fails part-way).
using FileWriter = std::function<void(const fs::path& path, std::string_view bytes)>;
class ScopedFileWriter {
 public:
  explicit ScopedFileWriter(FileWriter writer);
  ~ScopedFileWriter();
  ScopedFileWriter(const ScopedFileWriter&) = delete;
  ScopedFileWriter& operator=(const ScopedFileWriter&) = delete;

 private:
  FileWriter saved_;
};

}  // namespace cipherdb
