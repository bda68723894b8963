// Prepared statements for the library writers: bind, step and read columns
// as the connector layer's stored values; every SQLite failure is thrown as
// deckbridge::StoreSqliteError with SQLite's extended result code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "connectors/deckshelf.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace listwright_sql {

using deckshelf::Value;

// SQLite's result code (its extended one) when a row of PRAGMA
// integrity_check reports a page the check could not read ("... unable to
// get the page. error code=266"), for a failure of the disk or of memory
// (SQLITE_IOERR, SQLITE_NOMEM): no finding about the database. Else 0.
int integrity_row_failed_read(std::string_view row);

// What such a row of the check run on `db` says of the read, thrown: a read
// the disk failed (deckbridge::read_failed) is held_files::ReadFailure, any
// other failed read a filesystem_error (EIO). Nothing for a row that is a
// finding about the database.
void throw_if_integrity_row_failed_read(std::string_view row, const std::filesystem::path& db);

[[noreturn]] void fail(sqlite3* c, int rc);

class Stmt {
 public:
  Stmt(sqlite3* c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bind_blob(int i, std::string_view bytes);
  Stmt& bind_null(int i);
  // Advances; true while a row is there. Throws on failure.
  bool step();
  // Runs to completion once, then makes the statement ready to run again.
  void run();
  void reset();
  Value value(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3* c_;
  sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* c, const std::string& sql);
std::int64_t last_rowid(sqlite3* c);

// SHA-256 (lower-case hexadecimal) of what a database holds as the
// connection reads it, in its open transaction or in one read of its own:
// its schema and every row of every table (full-text indexes' own tables
// included), in order, each value with its type. Equal for a database and a
// copy of it, whatever pages each lies in and whichever journal mode it has.
std::string content_digest(sqlite3* c);

}  // namespace listwright_sql
