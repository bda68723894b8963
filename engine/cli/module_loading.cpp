/*
 * Validates dotted module names in a single pass, and recovers the name from a captured load
 * failure only when it passes that same check.
 */
#include "cli/module_loading.hpp"

namespace module_loading {

ModuleUnavailable::ModuleUnavailable(std::string module_name)
    : errors::Error("dependency_missing", "module " + module_name + " is not available in this build"),
      module_name_(std::move(module_name)) {}

bool dotted_identifier(std::string_view name) {
  if (name.empty() || name.size() > MAX_MODULE_NAME) return false;
  bool at_start = true;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (letter || (digit && !at_start)) {
      at_start = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves at_start set, so "a." fails here; ".a" and "a..b" already fail at the
  // dot.
  return !at_start;
}

std::optional<std::string> missing_dependency_module(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ModuleUnavailable& e) {
    if (dotted_identifier(e.module_name())) return e.module_name();
  } catch (...) {
  }
  // Reached for other exceptions and for a name that fails the check.
  return std::nullopt;
}

}  // namespace module_loading
