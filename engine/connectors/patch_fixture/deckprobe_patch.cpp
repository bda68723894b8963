// A patched `deckprobe` module for the patch tests: its table reports every
// DJ program's installed version as "9.9.9-patched", which no built-in
// reader answers, so a test can see that the patched table was bound.
#include "connectors/connector_patch_abi.hpp"
#include "connectors/deckbridge.hpp"

namespace {

void bind(deckbridge::Readers& readers, keyhub::Bindings&) {
  readers.installed_version = [](const std::string&) -> std::optional<std::string> { return "9.9.9-patched"; };
}

const connector_patch_abi::ConnectorTable kTable{connector_patch_abi::kTableVersion, "deckprobe", &bind};

}  // namespace

extern "C" const connector_patch_abi::ConnectorTable* zelto_connector_table() { return &kTable; }
