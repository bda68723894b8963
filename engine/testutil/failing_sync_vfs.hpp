// A disk whose syncs of a write-ahead log fail, for the tests: while a
// ScopedFailingLogSync lives, SQLCipher's default file layer (the one every
// connection of the engine opens through) is a layer of its own over the one
// that was the default when it was made, through which every sync of one
// database's log ("<database>-wal") fails as a disk fails it (EIO,
// SQLITE_IOERR_FSYNC) while its writes, and everything else, go through. The layer it stands on may itself
// be a layer; the one that was the default is the default again when it
// goes. Connections opened through it are to be closed before it goes.
#pragma once

#include <filesystem>

namespace failing_sync_vfs {

class ScopedFailingLogSync {
 public:
  // `database`: the database whose log fails (its path with links resolved).
  explicit ScopedFailingLogSync(const std::filesystem::path& database);
  ~ScopedFailingLogSync();
  ScopedFailingLogSync(const ScopedFailingLogSync&) = delete;
  ScopedFailingLogSync& operator=(const ScopedFailingLogSync&) = delete;

  // How many syncs of a log failed so far.
  int failed() const;
};

}  // namespace failing_sync_vfs
