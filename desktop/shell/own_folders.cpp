#include "shell/own_folders.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>

#include "shell/app_paths.hpp"

namespace own_folders {
namespace fs = std::filesystem;
namespace {

// Where a path really leads: its longest part that exists resolved (links
// followed, ".." as the system takes it) with the rest appended as written,
// and the device and inode of every folder from that resolved part up to "/".
struct Location {
  fs::path path;
  std::vector<std::pair<dev_t, ino_t>> folders;
};

Location locate(const fs::path& p) {
  fs::path existing = p;
  fs::path rest;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  Location out;
  char real[PATH_MAX];
  const fs::path resolved = ::realpath(existing.c_str(), real) ? fs::path(real) : existing.lexically_normal();
  out.path = (rest.empty() ? resolved : resolved / rest).lexically_normal();
  for (fs::path q = resolved;; q = q.parent_path()) {
    if (::stat(q.c_str(), &st) == 0) out.folders.emplace_back(st.st_dev, st.st_ino);
    if (!q.has_relative_path()) break;
  }
  return out;
}

// Whether `p` is `root` or lies under it, component by component.
bool within(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> program_folders(const fs::path& app_data_dir) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& p) {
    if (!p.empty() && p.is_absolute()) out.push_back(p);
  };
  add(app_data_dir);
  const auto named = [&](auto folder) {
    try {
      add(folder());
    } catch (const std::exception&) {
      // A folder that cannot be named holds nothing.
    }
  };
  named(&app_paths::data_dir);
  named(&app_paths::local_data_dir);
  named(&app_paths::cache_dir);
  named(&app_paths::runtime_root);
  try {
    for (const auto& dir : app_paths::runtime_dirs()) add(dir);
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<std::string> refusal_for(const fs::path& destination, const std::vector<fs::path>& folders) {
  const Location dest = locate(destination);
  for (const auto& folder : folders) {
    bool inside = within(dest.path, locate(folder).path);
    struct stat st {};
    if (!inside && ::stat(folder.c_str(), &st) == 0)
      for (const auto& [dev, ino] : dest.folders) inside = inside || (dev == st.st_dev && ino == st.st_ino);
    if (inside)
      return "«" + destination.string() + "» está dentro de una carpeta propia de Zelto Key («" + folder.string() +
             "»), que el programa vacía o cambia por su cuenta: lo que se guardara ahí se perdería. Elige otra "
             "carpeta de destino.";
  }
  return std::nullopt;
}

std::optional<std::string> destination_refusal(const fs::path& destination, const fs::path& app_data_dir) {
  return refusal_for(destination, program_folders(app_data_dir));
}

}  // namespace own_folders
