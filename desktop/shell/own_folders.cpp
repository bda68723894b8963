#include "shell/own_folders.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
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

namespace {

std::string refusal_text(const fs::path& destination, const fs::path& folder) {
  return "«" + destination.string() + "» está dentro de una carpeta propia de Zelto Key («" + folder.string() +
         "»), que el programa vacía o cambia por su cuenta: lo que se guardara ahí se perdería. Elige otra "
         "carpeta de destino.";
}

std::mutex g_hook_mu;
std::function<void(const fs::path&)> g_checked_hook;

void checked(const fs::path& destination) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_checked_hook;
  }
  if (hook) hook(destination);
}

// The device and inode of the folder `fd` holds and of every folder above
// it, each reached through ".." from the one below (so where the folder
// really is, whatever path led to it), up to "/" or the first folder whose
// parent cannot be reached.
std::vector<std::pair<dev_t, ino_t>> real_ancestry(int fd) {
  std::vector<std::pair<dev_t, ino_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  out.emplace_back(st.st_dev, st.st_ino);
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
    const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = up;
    if (at < 0 || ::fstat(at, &st) != 0) break;
    if (out.back() == std::pair{st.st_dev, st.st_ino}) break;  // "/" is its own parent
    out.emplace_back(st.st_dev, st.st_ino);
  }
  if (at >= 0) ::close(at);
  return out;
}

// The refusal when the folder held by `fd`, or a folder above it, is one of
// `folders`.
std::optional<std::string> held_refusal(int fd, const fs::path& destination, const std::vector<fs::path>& folders) {
  const auto ancestry = real_ancestry(fd);
  for (const auto& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;  // a folder that is not there holds nothing
    for (const auto& [dev, ino] : ancestry)
      if (dev == st.st_dev && ino == st.st_ino) return refusal_text(destination, folder);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal_for(const fs::path& destination, const std::vector<fs::path>& folders) {
  const Location dest = locate(destination);
  for (const auto& folder : folders) {
    bool inside = within(dest.path, locate(folder).path);
    struct stat st {};
    if (!inside && ::stat(folder.c_str(), &st) == 0)
      for (const auto& [dev, ino] : dest.folders) inside = inside || (dev == st.st_dev && ino == st.st_ino);
    if (inside) return refusal_text(destination, folder);
  }
  return std::nullopt;
}

std::optional<std::string> destination_refusal(const fs::path& destination, const fs::path& app_data_dir) {
  return refusal_for(destination, program_folders(app_data_dir));
}

Destination::~Destination() {
  if (fd_ >= 0) ::close(fd_);
}

Destination& Destination::operator=(Destination&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

folder_identity::Identity Destination::identity() const { return folder_identity::of_fd(fd_).value_or(folder_identity::Identity{}); }

bool Destination::still_at(const fs::path& path) const { return folder_identity::leads_to(path, fd_); }

Opened open_destination(const fs::path& destination, const std::vector<fs::path>& folders) {
  Opened out;
  if ((out.refusal = refusal_for(destination, folders))) return out;
  // O_PATH: a folder the DJ may write into but not list is a destination too.
  const int fd = ::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  Destination held(fd);
  if ((out.refusal = held_refusal(fd, destination, folders))) return out;
  out.folder.emplace(std::move(held));
  checked(destination);
  return out;
}

std::optional<std::string> reached_refusal(const Reached& reached, const std::vector<fs::path>& folders) {
  if (auto refusal = refusal_for(reached.path, folders)) return refusal;
  if (reached.folder) return held_refusal(reached.folder->fd(), reached.path, folders);
  return std::nullopt;
}

Checked check_destination(const fs::path& destination, const fs::path& app_data_dir) {
  Opened opened = open_destination(destination, program_folders(app_data_dir));
  Checked out;
  out.refusal = std::move(opened.refusal);
  if (opened.folder) out.identity = opened.folder->identity();
  return out;
}

void set_checked_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_checked_hook = std::move(hook);
}

}  // namespace own_folders
