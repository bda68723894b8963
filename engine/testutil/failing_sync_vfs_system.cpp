// The failing log sync's layer over the system's SQLite (failing_sync_vfs.hpp).
#include <sqlite3.h>

#include "testutil/failing_sync_vfs.hpp"
#include "testutil/failing_sync_layer.hpp"

namespace failing_sync_vfs::system_layer {
void install(const std::string& log) { layer::install(log); }
void uninstall() { layer::uninstall(); }
int failed() { return layer::failed(); }
}  // namespace failing_sync_vfs::system_layer
