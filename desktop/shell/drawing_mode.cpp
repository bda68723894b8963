/*
 * Looks for a render node the process can open and, finding none, sets GDK_GL so that GTK starts
 * without GL.
 */
#include "shell/drawing_mode.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace drawing_mode {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A folder that can't be opened sets ec, which ends the loop with false.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool choose_before_toolkit(const std::filesystem::path& dri_dir) {
  if (has_render_node(dri_dir)) return false;
  ::setenv("GDK_GL", "disable", 0);
  return true;
}

}  // namespace drawing_mode
