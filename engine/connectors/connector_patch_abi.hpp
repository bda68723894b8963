// What a patched connector module exports. A patched module is a shared
// library `<module>.so` with one C function, `zelto_connector_table`, that
// returns the module's table: the table version it was built for, the
// module it replaces, and a function that binds the module's operations in
// place of the built-in ones (the connector layer's reader table, and for
// the connector session layer the facade's entries). The engine binds a
// table only when its version is this build's and its module is the one
// the patch declares.
#pragma once

#include <cstdint>

namespace deckbridge {
struct Readers;
}
namespace keyhub {
struct Bindings;
}

namespace connector_patch_abi {

inline constexpr std::uint32_t kTableVersion = 1;
inline constexpr const char* kTableSymbol = "zelto_connector_table";

struct ConnectorTable {
  std::uint32_t version;
  const char* module;
  void (*bind)(deckbridge::Readers& readers, keyhub::Bindings& facade);
};

using TableFunction = const ConnectorTable* (*)();

}  // namespace connector_patch_abi
