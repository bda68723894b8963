// Another program's SQLite connection on a library, in a process of its own:
// a child opens the database read-write and runs the statements it is sent,
// one at a time, answering each with SQLite's own result, and stays where
// the last one left it (a read or write transaction open, its locks held,
// its log and log index open) until the next one comes. Nothing in it is
// the engine's: it is SQLite as any other program runs it.
//
// An encrypted library (rekordbox's) is opened through a small VFS of the
// child's, as an encrypting SQLite sees its files: the plain database and
// the plain log in memory, every page the pager writes put on disk
// encrypted with our page module, into the database file and into the
// log's frames, each frame's checksum taken over the encrypted page (as
// cipherdb reads them); the log index and every lock are SQLite's own, on
// the real files.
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

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace peer_connection
