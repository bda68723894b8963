// A thin owner of SQLite connections and statements. Failures are thrown as
// DbError carrying SQLite's own message, which callers pass on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/held_files.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite_db {

class DbError : public errors::Error {
 public:
  DbError(std::string message, int result_code)
      : errors::Error("database_error", std::move(message)), result_code_(result_code) {}
  // SQLite's extended result code of the failure (0 when none applies).
  int result_code() const noexcept { return result_code_; }

 private:
  int result_code_;
};

// Opens one of the program's own databases read-write, creating the file,
// with no mutex of its own, extended result codes and the given busy
// time-out. `path` is a path (no URI) in a folder of the program's, which
// is reached by the rule of private_files: the DJ's links above it are
// followed, the one at the file's own name never. The file there, and each
// of SQLite's companions of it that exists, must be a plain file of the
// DJ's that no other name reaches, or DbError says which and why ("<file>
// is not a database file of the program's own: <why>") before SQLite opens
// anything. The connection is registered with held_files while it is open,
// so that other reads of its file in this process leave its locks alone.
class Connection {
 public:
  Connection(const std::string& path, int busy_timeout_ms);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements; throws DbError on the first failure.
  void exec(const std::string& sql);
  // Same, but reports the failure instead of throwing.
  bool try_exec(const std::string& sql) noexcept;
  sqlite3* handle() const noexcept { return db_; }

 private:
  void close() noexcept;
  std::optional<held_files::Hold> hold_;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<double>& value);
  void bind(int index, const std::optional<std::string>& value);
  void bind_null(int index);

  // Steps once: true while a row is available, false when done.
  bool step();
  // Makes the statement ready to run again with new bindings (all cleared).
  void reset() noexcept;

  bool is_null(int col) const;
  int column_type(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace sqlite_db
