#include "core/dj_permissions.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace dj_permissions {
namespace {

// The process's mask as the kernel reports it; reading it through umask()
// would change it for a moment under every other thread.
int own_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) {
      std::size_t at = 6;
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      return parse_mask(std::string_view(line).substr(at));
    }
  return -1;
}

}  // namespace

int parse_mask(std::string_view text) {
  if (text.empty() || text.size() > 4) return -1;
  int mask = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return -1;
    mask = mask * 8 + (c - '0');
  }
  return mask <= 0777 ? mask : -1;
}

mode_t dj_umask() {
  const int mask = own_mask();
  return mask >= 0 ? static_cast<mode_t>(mask) : kUnknownMask;
}

mode_t file_mode() { return kFileDefault & ~dj_umask(); }
mode_t folder_mode() { return kFolderDefault & ~dj_umask(); }

std::optional<mode_t> take_restart_mask() {
  const std::string name(kMaskVariable);
  const char* given = std::getenv(name.c_str());
  if (given == nullptr) return std::nullopt;
  const std::string_view text = given;
  std::optional<mode_t> mask;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const int m = parse_mask(text.substr(0, colon));
    const std::string own = std::to_string(::getpid());
    if (m >= 0 && text.substr(colon + 1) == own) mask = static_cast<mode_t>(m);
  }
  ::unsetenv(name.c_str());
  return mask;
}

std::vector<std::string> restart_environment() {
  const std::string prefix = std::string(kMaskVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind(prefix, 0) != 0) env.emplace_back(*e);
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(dj_umask() & 0777));
  env.push_back(prefix + text + ":" + std::to_string(::getpid()));
  return env;
}

int set_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // A file system that keeps no modes of its own (FAT, exFAT): through
    // FUSE it may have no such call; mounted for another owner, it shows
    // that owner on what was just made here and refuses the change. Its
    // files have the modes of the mount: there is nothing to set.
    if (err == ENOSYS || err == EOPNOTSUPP) return 0;
    struct stat st {};
    if (err == EPERM && ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid()) return 0;
    return err;
  }
  return 0;
}

std::error_code make_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), kFolderDefault) != 0) {
      const int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
    }
    // Made here: the DJ's mode, on the folder itself even if its name was
    // exchanged for a link meanwhile.
    const int fd = ::open(built.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = fd < 0 ? errno : set_mode(fd, folder_mode());
    if (fd >= 0) ::close(fd);
    if (err != 0) return std::error_code(err, std::generic_category());
  }
  return {};
}

}  // namespace dj_permissions
