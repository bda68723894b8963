/*
 * Sends a scoped log-sync failure to one of two copies of the same layer, the SQLCipher one built
 * here or the system's, and keeps the choice in sqlite_ so that the count and the removal ask the
 * copy that was installed.
 */
#include "testutil/failing_sync_vfs.hpp"

#include "connectors/journal_guard.hpp"

// SQLCipher's interface, then the layer over it: its names are macros for
// the prefixed symbols.
#include "zelto_sqlcipher.h"
#include "testutil/failing_sync_layer.hpp"

namespace failing_sync_vfs {

namespace sqlcipher_layer {
void install(const std::string& log) { layer::install(log); }
void uninstall() { layer::uninstall(); }
int failed() { return layer::failed(); }
}  // namespace sqlcipher_layer

ScopedFailingLogSync::ScopedFailingLogSync(const std::filesystem::path& database, Sqlite sqlite) : sqlite_(sqlite) {
  const std::string log = database.string() + "-wal";
  if (sqlite_ == Sqlite::sqlcipher) {
    sqlcipher_layer::install(log);
    engine_layer_.emplace(journal_guard::vfs_name(kLayerName));
  } else {
    system_layer::install(log);
  }
}

ScopedFailingLogSync::~ScopedFailingLogSync() {
  // Undone in the reverse order of the constructor: the engine's choice of layer goes before the
  // layer it names is unregistered.
  engine_layer_.reset();
  if (sqlite_ == Sqlite::sqlcipher) sqlcipher_layer::uninstall();
  else system_layer::uninstall();
}

int ScopedFailingLogSync::failed() const {
  return sqlite_ == Sqlite::sqlcipher ? sqlcipher_layer::failed() : system_layer::failed();
}

}  // namespace failing_sync_vfs
