// A disk whose syncs of a write-ahead log fail, for the tests: while a
// ScopedFailingLogSync lives, the default file layer of one SQLite (the
// engine's SQLCipher, which rekordbox's library goes through, or the
// system's, which djay Pro's goes through) is a layer of its own over the one
// that was the default when it was made, through which every sync of one
// database's log ("<database>-wal") fails as a disk fails it (EIO,
// SQLITE_IOERR_FSYNC) while its writes, and everything else, go through. The
// layer it stands on may itself be a layer; the one that was the default is
// the default again when it goes. The engine's SQLCipher connections, which
// name their layer (the journal guard) rather than take the default, open
// meanwhile through the journal guard over this layer, as they would over
// the disk's. Connections opened through it are to be closed before it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "connectors/cipherdb.hpp"

namespace failing_sync_vfs {

enum class Sqlite { sqlcipher, system };

class ScopedFailingLogSync {
 public:
  // `database`: the database whose log fails (its path with links resolved).
  explicit ScopedFailingLogSync(const std::filesystem::path& database, Sqlite sqlite = Sqlite::sqlcipher);
  ~ScopedFailingLogSync();
  ScopedFailingLogSync(const ScopedFailingLogSync&) = delete;
  ScopedFailingLogSync& operator=(const ScopedFailingLogSync&) = delete;

  // How many syncs of the log failed so far.
  int failed() const;

 private:
  Sqlite sqlite_;
  std::optional<cipherdb::ScopedVfs> engine_layer_;
};

// The layer over each SQLite (failing_sync_vfs.cpp, failing_sync_vfs_system.cpp).
// The layer's name, under which it is registered in its SQLite while installed.
inline constexpr const char* kLayerName = "zelto-failing-log-sync";

namespace sqlcipher_layer {
void install(const std::string& log);
void uninstall();
int failed();
}  // namespace sqlcipher_layer
namespace system_layer {
void install(const std::string& log);
void uninstall();
int failed();
}  // namespace system_layer

}  // namespace failing_sync_vfs
