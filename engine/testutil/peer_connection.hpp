// Another program's SQLite connection on a library, in a process of its own:
// a child opens the database read-write and runs the statements it is sent,
// one at a time, answering each with SQLite's own result, and stays where
// the last one left it (a read or write transaction open, its locks held,
// its log and log index open) until the next one comes. Nothing in it is
// the engine's: it is SQLite as any other program runs it.
//
// An encrypted library (rekordbox's) is opened through SQLCipher, with the
// passphrase as its key, as any other program opens it
// (testutil/sqlcipher_client): a connection that has opened and keyed the
// library but not read yet, right after the constructor, holds no lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testutil/killed_writer.hpp"

namespace peer_connection {

namespace fs = std::filesystem;

class Peer {
 public:
  // Returns once the child has opened `db` (a test failure otherwise).
  explicit Peer(const fs::path& db, const std::optional<killed_writer::Cipher>& cipher = std::nullopt);
  // Closes the connection as SQLite closes it (the last one on a log folds
  // it into the database) and reaps the child.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs `sql` and returns SQLite's error text, empty when SQLite answered OK.
  std::string run(const std::string& sql);
  void close();
  // Ends the other program at once (SIGKILL), as a crash ends it: its
  // connection never closes, so its log stays as it lies.
  void kill();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace peer_connection
