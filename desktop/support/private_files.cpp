#include "support/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace private_files {
namespace {

std::string system_message(int err) { return std::strerror(err); }

}  // namespace

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Folders below the root that the walk enters at most.
constexpr int kMaxDepth = 128;

struct Walk {
  std::vector<std::string> problems;
  void skip(const std::filesystem::path& path, const std::string& reason) {
    problems.push_back(path.string() + ": " + reason);
  }
};

// The name that reaches exactly the file a handle was opened on.
std::string handle_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The mode an entry gets when it is the program's own: a folder or a regular
// file of this user that no other name reaches. A file with a second name is
// also someone else's (the playback cache links the DJ's tracks), and an
// entry of another user is that user's; both keep their mode (0 here).
unsigned own_mode(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return 0;
  if (S_ISDIR(st.st_mode)) return kDirMode;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) return kFileMode;
  return 0;
}

void tighten_folder(int handle, const std::filesystem::path& path, int depth, Walk& walk);

// One entry of the folder `dir_fd` (or `root` itself, with AT_FDCWD): opened
// as a handle that follows no link and opens no file (a device or a pipe
// under the name is not touched), examined and changed through that handle,
// so what is checked is what is changed. A folder of the program's own is
// narrowed before it is entered, so nobody else can reach into it meanwhile.
void tighten_entry(int dir_fd, const char* name, const std::filesystem::path& path, int depth, Walk& walk,
                   bool folder_only) {
  const int fd = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) walk.skip(path, system_message(errno));  // ENOENT: gone meanwhile
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    walk.skip(path, system_message(errno));
  } else if (const unsigned mode = own_mode(st); mode != 0 && (!folder_only || S_ISDIR(st.st_mode))) {
    // Unchanged modes are not set again: a change of mode is a change of the file.
    if ((st.st_mode & 07777) != mode && ::chmod(handle_name(fd).c_str(), mode) != 0)
      walk.skip(path, system_message(errno));
    else if (S_ISDIR(st.st_mode))
      tighten_folder(fd, path, depth, walk);
  }
  ::close(fd);
}

// The entries of the folder behind `handle`, each found by name in that
// folder's own descriptor.
void tighten_folder(int handle, const std::filesystem::path& path, int depth, Walk& walk) {
  if (depth >= kMaxDepth) {
    walk.skip(path, "nested too deep");
    return;
  }
  const int fd = ::open(handle_name(handle).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    walk.skip(path, system_message(errno));
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    walk.skip(path, system_message(errno));
    ::close(fd);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) walk.skip(path, system_message(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Links, sockets and pipes as listed are left alone without a look.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_DIR && e->d_type != DT_REG) continue;
    tighten_entry(::dirfd(dir), e->d_name, path / e->d_name, depth + 1, walk, false);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<std::string> tighten_tree(const std::filesystem::path& root) {
  Walk walk;
  tighten_entry(AT_FDCWD, root.c_str(), root, 0, walk, true);
  return walk.problems;
}

std::optional<std::string> ensure_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::string("empty path");
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kDirMode) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return system_message(ENOTDIR);
    }
    return system_message(err);
  }
  return std::nullopt;
}

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path())
    if (auto err = ensure_dir(path.parent_path())) return err;
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return system_message(errno);
  // A temporary file left by an earlier run may carry wider bits.
  bool ok = ::fchmod(fd, kFileMode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return system_message(err);
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace private_files
