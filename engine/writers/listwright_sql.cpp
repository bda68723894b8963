/*
 * Wraps SQLite's C calls so that a failed prepare, bind or step leaves as an exception through
 * fail, which reads the error from the connection. A Stmt owns one prepared statement from
 * construction to destruction: values are bound, step walks the rows, the column readers look at
 * the current row, and reset makes it ready again. content_digest is built on Stmt and exec,
 * feeding schema and rows through one hash inside one transaction. Apart from these, the
 * integrity-row functions parse a line of text to tell a failed read from a finding.
 */
#include "writers/listwright_sql.hpp"

#include <sqlite3.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "connectors/deckbridge.hpp"
#include "core/held_files.hpp"

namespace listwright_sql {

int integrity_row_failed_read(std::string_view row) {
  static constexpr std::string_view kCode = "error code=";
  const auto at = row.find(kCode);
  if (at == std::string_view::npos) return 0;
  int code = 0;
  // The cap is tested before each digit, so at most seven are taken and the int cannot overflow,
  // however long the number in the row.
  for (std::size_t i = at + kCode.size(); i < row.size() && row[i] >= '0' && row[i] <= '9' && code < 1000000; ++i)
    code = code * 10 + (row[i] - '0');
  // The low byte of an extended code is its primary code: 266 is 256 + 10, so primary is 10
  // (SQLITE_IOERR) and the full 266 is returned. A code of 11 (SQLITE_CORRUPT) gives 0.
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_NOMEM ? code : 0;
}

void throw_if_integrity_row_failed_read(std::string_view row, const std::filesystem::path& db) {
  const int code = integrity_row_failed_read(row);
  if (deckbridge::read_failed(code)) throw held_files::ReadFailure(db, EIO);
  if (code) throw std::filesystem::filesystem_error("cannot read the database", db, std::make_error_code(std::errc::io_error));
}

void fail(sqlite3* c, int rc) {
  // The connection's extended code is used only if its low byte agrees with rc; otherwise it
  // belongs to another call and rc itself is thrown.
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
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view may end
  // before the statement runs.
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
  // Resetting ends the failed statement, and SQLite reports the same failure again on the
  // connection, so fail still finds its code and message.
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
  // Bindings go too, so a parameter not bound again before the next run is NULL.
  sqlite3_clear_bindings(s_);
}

Value Stmt::value(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
    case SQLITE_FLOAT: return sqlite3_column_double(s_, col);
    case SQLITE_TEXT: {
      // The pointer is fetched before the byte count, since fetching text may convert the value
      // and change its length.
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

std::string content_digest(sqlite3* c) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no digest");
  auto feed = [&](const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw std::runtime_error("no digest");
  };
  auto feed_text = [&](const std::string& t) {
    // The length goes first so that neighbouring values cannot run together: "ab", "c" and "a",
    // "bc" hash differently.
    const std::uint64_t n = t.size();
    feed(&n, sizeof n);
    feed(t.data(), t.size());
  };
  auto feed_row = [&](Stmt& st, int columns) {
    const unsigned char mark = 0xff;
    feed(&mark, 1);
    for (int i = 0; i < columns; ++i) {
      const Value v = st.value(i);
      // The kind is the variant's index, so reordering Value's alternatives changes digests. A
      // NULL adds this byte alone.
      const unsigned char kind = static_cast<unsigned char>(v.index());
      feed(&kind, 1);
      if (const auto* t = std::get_if<std::string>(&v)) feed_text(*t);
      else if (const auto* b = std::get_if<deckshelf::Blob>(&v)) feed_text(b->bytes);
      else if (const auto* n = std::get_if<std::int64_t>(&v)) feed(n, sizeof *n);
      else if (const auto* d = std::get_if<double>(&v)) feed(d, sizeof *d);
    }
  };
  // Autocommit is off inside a caller's transaction; that one is then used and left open.
  const bool own = sqlite3_get_autocommit(c) != 0;
  if (own) exec(c, "BEGIN");
  try {
    {
      Stmt st(c, "SELECT type, name, tbl_name, sql FROM main.sqlite_master ORDER BY type, name");
      while (st.step()) feed_row(st, 4);
    }
    std::vector<std::pair<std::string, bool>> tables;  // name, with rowids
    {
      Stmt st(c, "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND type IN ('table','shadow') ORDER BY name");
      while (st.step()) tables.emplace_back(st.text(0), st.int64(1) == 0);
    }
    for (const auto& [name, rowid] : tables) {
      std::string quoted = "\"";
      // A quote within a name is doubled: a"b becomes "a""b".
      for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += '"';
      Stmt st(c, rowid ? "SELECT rowid, * FROM main." + quoted + " ORDER BY rowid" : "SELECT * FROM main." + quoted);
      feed_text(name);
      const int columns = sqlite3_column_count(st.get());
      while (st.step()) feed_row(st, columns);
    }
  } catch (...) {
    // SQLite may already have rolled back by itself, hence the autocommit test. The result is
    // ignored so that the first exception is the one rethrown.
    if (own && !sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (own) exec(c, "COMMIT");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw std::runtime_error("no digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}

}  // namespace listwright_sql
