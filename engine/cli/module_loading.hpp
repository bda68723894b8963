// Modules that the engine loads by name but that this build may not hold yet
// (the connector session layer, the DJ library readers and playlist
// importers, the connector patch loader). Their bindings fail with
// `ModuleUnavailable`, the engine's module-load failure, which names the
// module; nothing stands in for a missing module with made-up data.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace module_loading {

inline constexpr std::size_t MAX_MODULE_NAME = 100;  // characters

// A module (or an entry of it) that cannot be loaded. Code
// "dependency_missing"; the message names the module.
class ModuleUnavailable : public errors::Error {
 public:
  explicit ModuleUnavailable(std::string module_name);
  const std::string& module_name() const noexcept { return module_name_; }

 private:
  std::string module_name_;
};

// True for identifiers (letters, digits, "_", not starting with a digit)
// joined by dots, at most MAX_MODULE_NAME characters.
bool dotted_identifier(std::string_view name);

// The module name a module-load failure carries when it is a dotted
// identifier; nothing for every other error or name.
std::optional<std::string> missing_dependency_module(std::exception_ptr error);

}  // namespace module_loading
