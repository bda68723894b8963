/*
 * Works out the per-user folders from the environment on every call, keeping no state, and finds
 * the resources from the program's own location. It creates no folder; callers get paths that may
 * not exist yet.
 */
#include "shell/app_paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "shell/app_handle.hpp"

namespace app_paths {
namespace fs = std::filesystem;
namespace {

// $<xdg_var>, else $HOME/<home_relative>; each only when absolute.
fs::path xdg_folder(const char* xdg_var, const char* home_relative) {
  // A relative value counts as unset: XDG_DATA_HOME=data falls through to HOME.
  if (const char* v = std::getenv(xdg_var); v && *v == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / home_relative;
  throw app_handle::PathError(std::string("no home folder: neither ") + xdg_var + " nor HOME is set");
}

}  // namespace

fs::path data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share") / std::string(kIdentifier); }

fs::path local_data_dir() { return data_dir(); }

fs::path cache_dir() { return xdg_folder("XDG_CACHE_HOME", ".cache") / std::string(kIdentifier); }

fs::path runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return fs::path(v) / std::string(kIdentifier);
  return cache_dir() / "run";
}

std::vector<fs::path> runtime_dirs() {
  // Outside the try, so having no usable folder at all still throws. Without XDG_RUNTIME_DIR both
  // paths are equal and the list has one entry.
  std::vector<fs::path> dirs{runtime_dir()};
  try {
    if (const fs::path under_cache = cache_dir() / "run"; under_cache != dirs.front()) dirs.push_back(under_cache);
  } catch (const app_handle::PathError&) {
    // No cache folder to fall back on.
  }
  return dirs;
}

fs::path runtime_root() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return runtime_dir();
  // Here runtime_dir() is cache_dir() / "run", so the parent is the program's cache folder.
  return runtime_dir().parent_path();
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw app_handle::PathError("own executable: " + ec.message());
  return exe;
}

fs::path resource_dir() {
  std::error_code ec;
  fs::path beside = own_executable().parent_path() / "resources";
  // The error code makes a missing folder read as false instead of throwing.
  if (fs::is_directory(beside, ec)) return beside;
  return fs::path(ZELTO_DEV_RESOURCE_DIR);
}

}  // namespace app_paths
