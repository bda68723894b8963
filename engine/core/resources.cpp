/*
 * Finds shipped files by starting from the running program's folder and testing for an installed
 * layout before falling back to paths fixed at build time. The functions that take a folder hold
 * the layout rules, and those without arguments apply them to this process.
 */
#include "core/resources.hpp"

#include <system_error>

namespace resources {

namespace fs = std::filesystem;

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path core_dir_of(const fs::path& program_dir) {
  std::error_code ec;
  // The error code overload makes a folder that cannot be examined count as absent instead of
  // throwing.
  for (const fs::path& installed : {program_dir / "_internal" / "zelto_key_core", program_dir / "zelto_key_core"})
    if (fs::is_directory(installed, ec)) return installed;
  return fs::path(ZELTO_DEV_CORE_DIR);
}

fs::path core_dir() { return core_dir_of(program_dir()); }

fs::path models_dir() { return core_dir() / "models"; }

fs::path resource_dir_of(const fs::path& program_dir) {
  const fs::path dist = program_dir.parent_path();
  // Only the folder names are compared, not the disk: /app/resources/binaries/dist/engine gives
  // /app/resources.
  if (dist.filename() == "dist" && dist.parent_path().filename() == "binaries")
    return dist.parent_path().parent_path();
  return fs::path(ZELTO_DEV_RESOURCE_DIR);
}

fs::path resource_dir() { return resource_dir_of(program_dir()); }

fs::path app_models_dir(const fs::path& resource_dir) { return resource_dir / "models"; }

fs::path categorical_model_dir(const fs::path& resource_dir) {
  return app_models_dir(resource_dir) / std::string(kCategoricalModelFolder);
}

fs::path onnxruntime_library() {
  std::error_code ec;
  fs::path installed = program_dir() / "libonnxruntime.so.1";
  if (fs::exists(installed, ec)) return installed;
  return fs::path(ZELTO_DEV_ORT_LIBRARY);
}

}  // namespace resources
