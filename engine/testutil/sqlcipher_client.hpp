// Another program's connection to an encrypted library, through SQLCipher
// itself (the engine's copy of the library, used as any program uses it):
// the passphrase given as the key, the cipher settings set by their pragmas,
// a busy timeout, SQLite's own locks, journal, log and closing (the last
// connection on a log folds it into the database). Nothing of the engine's
// own layer is in it, so the tests meet the writers and readers with what
// another program really does.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connectors/cipherdb.hpp"

namespace sqlcipher_client {

namespace fs = std::filesystem;

class Client {
 public:
  // Opens `db` read-write and sets its key; reads nothing yet (a connection
  // that has not read holds no lock).
  Client(const fs::path& db, const std::string& passphrase, const cipherdb::Settings& settings, int busy_ms = 30000);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // SQLite's error text when the open failed, else empty.
  const std::string& open_error() const { return open_error_; }
  // Runs statements; SQLite's error text, empty when it answered OK.
  std::string exec(const std::string& sql);
  // Runs one query; its rows, each value as text ("NULL" for none).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  void close();

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
  std::string open_error_;
};

// In a child process: a writer of the library cut off in the middle of its
// transaction, through SQLCipher: opens `db` in rollback-journal mode with a
// page cache of two pages, runs `sql` inside one transaction so that its
// pages spill into the database file, reports on `report` ("ok" or why not)
// and stands still there, its locks held, until it is killed. With
// `stop_after_pages` (> 0) it stands still right after that many page writes
// into the database file instead (a counting layer under SQLCipher's).
[[noreturn]] void run_cut_off_writer(const fs::path& db, const std::string& sql, const std::string& passphrase,
                                     const cipherdb::Settings& settings, int stop_after_pages, int report);

// A file layer of the tests' own stacked over the engine's journal guard,
// registered once under its own name (the engine's connections open through
// it under cipherdb::ScopedVfs(busy_counting_vfs())): it counts the locks on
// a database that another process's lock refused, after each of which
// SQLite waits in its busy handler and tries again.
const char* busy_counting_vfs();
int refused_locks();

}  // namespace sqlcipher_client
