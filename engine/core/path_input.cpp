/*
 * Searches the path's whole length, not just up to a terminator.
 */
#include "core/path_input.hpp"

namespace path_input {

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace path_input
