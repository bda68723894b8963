#include "store/sqlite_db.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace sqlite_db {

namespace {

std::string message_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The program's databases list the DJ's music and what they did: the file
// is the DJ's alone, whatever the process's file-creation mask. It is made
// empty (an empty file is an empty database) or tightened before SQLite
// opens it, and SQLite gives its journal, log and index the database's mode.
// Another connection may have the file open: it is opened by the rule of
// held_files, which leaves that connection's locks alone.
void make_private(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return;  // a URI names its own file and mode
  try {
    const auto file = held_files::File::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    struct stat st {};
    if (::fstat(file.fd(), &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(file.fd(), 0600);
  } catch (const std::exception&) {
    // SQLite's own open reports what is wrong.
  }
}

}  // namespace

Connection::Connection(const std::string& path, int busy_timeout_ms) {
  if (path.find('\0') != std::string::npos) throw DbError("path contains a NUL character", 0);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  make_private(path);
  hold_.emplace(path);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? message_of(db_) : sqlite3_errstr(rc);
    close();
    throw DbError(msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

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
    throw DbError(msg, sqlite3_extended_errcode(db_));
  }
}

bool Connection::try_exec(const std::string& sql) noexcept {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
  if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    throw DbError(message_of(conn.handle()), sqlite3_extended_errcode(conn.handle()));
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
  throw DbError(message_of(conn_.handle()), sqlite3_extended_errcode(conn_.handle()));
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
