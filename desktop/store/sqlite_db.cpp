#include "store/sqlite_db.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "support/private_files.hpp"

namespace sqlite_db {

namespace {

namespace fs = std::filesystem;

std::string message_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The system's error behind SQLite's failure `rc`: a full database is a
// full disk whatever SQLite met last.
int system_errno_of(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) return ENOSPC;
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return EBUSY;
  if ((rc & 0xff) == SQLITE_NOMEM) return ENOMEM;
  return db ? sqlite3_system_errno(db) : 0;
}

DbError failure_of(sqlite3* db, std::string message, int rc) {
  return DbError(std::move(message), rc, system_errno_of(db, rc));
}

// A file refused before SQLite opened it: `why` the rule's reason.
DbError refusal(const std::string& shown, const std::filesystem::path& file, int err, const std::string& why,
                private_files::Problem problem = private_files::Problem::none) {
  return DbError(shown + " is not a database file of the program's own: " + why, SQLITE_CANTOPEN,
                 private_files::Failure{"open", err, shown + std::string(private_files::kNotOwnFile) + why, problem, file});
}

// The program's databases list the DJ's music and what they did: what
// SQLite opens is a file of the DJ's alone. The folder is reached by the
// rule of private_files (the DJ's links above it followed: a home behind a
// link, a data folder on another disk), and before SQLite opens anything
// the database and each of its journal, log and index that exists are
// opened by name in that folder's handle as SQLite finds them (no link
// followed, no pipe waited on; the database made empty, 0600, when missing:
// an empty file is an empty database) and judged through that very handle:
// a plain file of the DJ's that no other name reaches, or the connection is
// refused and nothing is read from it or written into it. What passes is
// made owner-only whatever the file-creation mask, and SQLite gives the
// companions it makes the database's mode. Another connection may have the
// file open: it is opened by the rule of held_files, which leaves that
// connection's locks alone. Gives the identity of the database checked, to
// which what SQLite then opens is compared.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity check_own_database(const private_files::Folder& folder, const std::string& name) {
  Identity database_identity;
  // The companions first: a refusal leaves no new database behind.
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    const std::string entry = name + suffix;
    const std::string shown = (folder.path() / entry).string();
    const bool database = *suffix == '\0';
    const auto refused = [&](int err, const std::string& why, private_files::Problem problem = private_files::Problem::none) {
      return refusal(shown, folder.path() / entry, err, why, problem);
    };
    held_files::File file;
    try {
      file = held_files::File::open(folder.entry_path(entry),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (database ? O_CREAT : 0), 0600);
    } catch (const std::filesystem::filesystem_error& e) {
      if (!database && e.code() == std::errc::no_such_file_or_directory) continue;  // made by SQLite
      if (e.code() == std::errc::too_many_symbolic_link_levels) throw refused(ELOOP, "it is a link");
      throw DbError(shown + ": " + e.code().message(), SQLITE_CANTOPEN,
                    private_files::Failure{"open", e.code().value(), shown + ": " + e.code().message(),
                                           private_files::Problem::none, folder.path() / entry});
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw DbError(shown + ": " + std::strerror(errno), SQLITE_CANTOPEN, errno);
    if (auto why = private_files::own_file_problem(st))
      throw refused(EPERM, *why,
                    S_ISREG(st.st_mode) && st.st_uid != ::geteuid() ? private_files::Problem::other_owner
                                                                    : private_files::Problem::none);
    if ((st.st_mode & 07777) != 0600) ::fchmod(file.fd(), 0600);
    if (database) database_identity = Identity{st.st_dev, st.st_ino};
  }
  return database_identity;
}

// The database a read-only connection reads, and each of its log and log
// index that exists: a plain file of the DJ's or the superuser's that no
// other name reaches, never made.
Identity check_readable_database(const private_files::Folder& folder, const std::string& name) {
  Identity database_identity;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string entry = name + suffix;
    const std::string shown = (folder.path() / entry).string();
    const fs::path at = folder.path() / entry;
    held_files::File file;
    try {
      file = held_files::File::open(folder.entry_path(entry), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    } catch (const fs::filesystem_error& e) {
      if (*suffix != '\0' && e.code() == std::errc::no_such_file_or_directory) continue;
      if (e.code() == std::errc::too_many_symbolic_link_levels) throw refusal(shown, at, ELOOP, "it is a link");
      throw DbError(shown + ": " + e.code().message(), SQLITE_CANTOPEN,
                    private_files::Failure{"open", e.code().value(), shown + ": " + e.code().message(),
                                           private_files::Problem::none, at});
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw DbError(shown + ": " + std::strerror(errno), SQLITE_CANTOPEN, errno);
    if (!S_ISREG(st.st_mode)) throw refusal(shown, at, EPERM, "it is no plain file");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw refusal(shown, at, EPERM, "it belongs to another user", private_files::Problem::other_owner);
    if (st.st_nlink != 1) throw refusal(shown, at, EPERM, "another name reaches it");
    if (*suffix == '\0') database_identity = Identity{st.st_dev, st.st_ino};
  }
  return database_identity;
}

// Whether a read-only connection's first read found a database in
// write-ahead mode whose log index is missing and cannot be made beside it
// (a read-only disk, a folder of the superuser's, a full disk): SQLite
// then reads it only as a file nobody changes.
bool needs_immutable(sqlite3* db) {
  if (sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) return false;
  switch (const int extended = sqlite3_extended_errcode(db)) {
    case SQLITE_READONLY_DIRECTORY:
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
      return true;
    default:
      return (extended & 0xff) == SQLITE_CANTOPEN;
  }
}

// A file URI of an absolute path, every byte but letters, digits and
// "-._~/" percent-encoded, so that no character of the path is read as
// part of the query.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Connection::Connection(const std::string& path, int busy_timeout_ms, Mode mode) {
  if (path.find('\0') != std::string::npos) throw DbError("path contains a NUL character", 0);
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec);
  const std::string name = given.filename().string();
  if (ec || name.empty() || name == "." || name == "..") throw DbError(path + ": not a file's path", SQLITE_CANTOPEN);
  const bool read_only = mode == Mode::read_only;
  private_files::Folder folder;
  if (auto failure = read_only ? private_files::open_folder_to_read(given.parent_path(), folder)
                               : private_files::open_folder(given.parent_path(), folder, false)) {
    failure->text = path + ": " + failure->text;
    throw DbError(failure->text, SQLITE_CANTOPEN, *failure);
  }
  const Identity checked = read_only ? check_readable_database(folder, name) : check_own_database(folder, name);
  // SQLite is handed the folder's path with the links above it already
  // followed, and refuses a link anywhere in it: so the link at the file's
  // own name (or one put on the way since) is never followed. A path, never
  // a URI (which could name another file, or none); read-only, the URI of
  // that very path, percent-encoded, so that no character of it changes
  // the open mode. Read-only, SQLite reads the file with its log as any
  // reader does (what another connection, a start with sudo, still writes
  // or left in the log included); only where the log index cannot be had,
  // as a file nobody changes, which is sound there since nobody can write
  // beside it either.
  const std::string real = (folder.real_path() / name).string();
  const std::string target = read_only ? file_uri(real) + "?mode=ro" : real;
  const int flags = read_only ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  hold_.emplace(real);
  int rc = sqlite3_open_v2(target.c_str(), &db_, flags, nullptr);
  if (rc == SQLITE_OK && read_only && needs_immutable(db_)) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    rc = sqlite3_open_v2((target + "&immutable=1").c_str(), &db_, flags, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? message_of(db_) : sqlite3_errstr(rc);
    const int err = system_errno_of(db_, rc);
    close();
    throw DbError(msg, rc, err);
  }
  // What SQLite opened is the file checked, not one put at its name since.
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || Identity{st.st_dev, st.st_ino} != checked) {
    close();
    throw refusal(path, real, EAGAIN, "it changed while it was opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (read_only) try_exec("PRAGMA query_only=1");
}

bool Connection::read_only() const noexcept { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  hold_.reset();  // after the close: its locks are gone with it
}

Connection::Connection(Connection&& other) noexcept
    : hold_(std::exchange(other.hold_, std::nullopt)), db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    hold_ = std::exchange(other.hold_, std::nullopt);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : message_of(db_);
    sqlite3_free(err);
    throw failure_of(db_, msg, sqlite3_extended_errcode(db_));
  }
}

bool Connection::try_exec(const std::string& sql) noexcept {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
  if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    throw failure_of(conn.handle(), message_of(conn.handle()), sqlite3_extended_errcode(conn.handle()));
  }
  if (!stmt_) throw DbError("empty statement", 0);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw DbError(message_of(db), rc);
}
}  // namespace

void Statement::bind(int index, std::int64_t value) {
  check_bind(conn_.handle(), sqlite3_bind_int64(stmt_, index, value));
}
void Statement::bind(int index, double value) {
  check_bind(conn_.handle(), sqlite3_bind_double(stmt_, index, value));
}
void Statement::bind(int index, std::string_view text) {
  check_bind(conn_.handle(),
             sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int index, const std::optional<double>& value) {
  if (value) bind(index, *value); else bind_null(index);
}
void Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) bind(index, std::string_view(*value)); else bind_null(index);
}
void Statement::bind_null(int index) { check_bind(conn_.handle(), sqlite3_bind_null(stmt_, index)); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw failure_of(conn_.handle(), message_of(conn_.handle()), sqlite3_extended_errcode(conn_.handle()));
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace sqlite_db
