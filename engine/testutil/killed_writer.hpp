// A library writer cut off in the middle of its transaction, as a crash of
// the DJ program, a power cut or a killed export leaves it: a child process
// opens the database read-write in rollback-journal mode with a page cache of
// two pages, so that its changes spill into the database file before any
// commit, runs the SQL inside one transaction and stands still there, its
// locks held, until it is killed. The journal it leaves is the one SQLite's
// own pager writes (headers, records, checksums, a new segment per spill).
//
// An encrypted library (rekordbox's) is written through a small VFS of the
// child's that keeps the plain database in memory and puts every page the
// pager writes on disk encrypted with our page module: into the database
// file, and into the journal's records with each record's checksum taken
// over the encrypted page, as an encrypting SQLite's pager journals pages as
// they lie on disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "connectors/cipherdb.hpp"

namespace killed_writer {

namespace fs = std::filesystem;

struct Cipher {
  std::string passphrase;
  cipherdb::Settings settings;
};

class Writer {
 public:
  // Returns once the child has run `sql` without committing, with pages of
  // its transaction written into the database file (a test failure
  // otherwise, within a minute).
  Writer(const fs::path& db, const std::string& sql, const std::optional<Cipher>& cipher = std::nullopt);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // SIGKILL and reap: what it wrote stays as it lies.
  void kill();
  bool alive() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace killed_writer
