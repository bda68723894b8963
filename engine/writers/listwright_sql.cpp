#include "writers/listwright_sql.hpp"

#include <sqlite3.h>

namespace listwright_sql {

void fail(sqlite3* c, int rc) {
  const int ext = c ? sqlite3_extended_errcode(c) : rc;
  const char* msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
  throw deckbridge::StoreSqliteError((ext & 0xff) == (rc & 0xff) ? ext : rc, msg ? msg : sqlite3_errstr(rc));
}

Stmt::Stmt(sqlite3* c, std::string_view sql) : c_(c) {
  const int rc = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) fail(c, rc);
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::bind(int i, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(s_, i, v); rc != SQLITE_OK) fail(c_, rc);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view t) {
  if (int rc = sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT); rc != SQLITE_OK)
    fail(c_, rc);
  return *this;
}

Stmt& Stmt::bind_blob(int i, std::string_view b) {
  if (int rc = sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT); rc != SQLITE_OK)
    fail(c_, rc);
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  if (int rc = sqlite3_bind_null(s_, i); rc != SQLITE_OK) fail(c_, rc);
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(s_);
  fail(c_, rc);
}

void Stmt::run() {
  while (step()) {
  }
  reset();
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Value Stmt::value(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
    case SQLITE_FLOAT: return sqlite3_column_double(s_, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
      return deckshelf::Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))};
    }
    default: return std::monostate{};
  }
}

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

void exec(sqlite3* c, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) fail(c, rc);
}

std::int64_t last_rowid(sqlite3* c) { return sqlite3_last_insert_rowid(c); }

}  // namespace listwright_sql
