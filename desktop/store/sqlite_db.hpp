// A thin owner of SQLite connections and statements. Failures are thrown as
// DbError carrying SQLite's own message, which callers pass on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/held_files.hpp"
#include "support/private_files.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite_db {

class DbError : public errors::Error {
 public:
  DbError(std::string message, int result_code, int system_errno = 0)
      : errors::Error("database_error", std::move(message)), result_code_(result_code), system_errno_(system_errno) {}
  // A file refused before SQLite opened it, by the rule of the program's own
  // files (`refusal.where` the file, its text the message).
  DbError(std::string message, int result_code, private_files::Failure refusal)
      : errors::Error("database_error", std::move(message)),
        result_code_(result_code),
        system_errno_(refusal.error),
        refusal_(std::move(refusal)) {}
  // SQLite's extended result code of the failure (0 when none applies).
  int result_code() const noexcept { return result_code_; }
  // The system's error number behind it (0 when none is known): what SQLite
  // met, or ENOSPC for a full database.
  int system_errno() const noexcept { return system_errno_; }
  // The file and why the rule refused it, for a refusal before the open.
  const std::optional<private_files::Failure>& refusal() const noexcept { return refusal_; }

 private:
  int result_code_;
  int system_errno_;
  std::optional<private_files::Failure> refusal_;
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
//
// Read-only (`Mode::read_only`), for a database the program may read but
// not write (on a read-only disk, or the superuser's, as a start with sudo
// leaves it): the folder, the file and its log and log index may also be
// the superuser's, the file must exist, and SQLite reads it with its log
// as any reader does, never writing it; where the log index is missing and
// cannot be made (a read-only disk, a folder of the superuser's, a full
// disk), as a file nobody changes.
class Connection {
 public:
  enum class Mode { read_write, read_only };
  Connection(const std::string& path, int busy_timeout_ms, Mode mode = Mode::read_write);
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
  // Whether SQLite will not write this database (opened read-only, or read
  // only because the system would not let it write).
  bool read_only() const noexcept;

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
