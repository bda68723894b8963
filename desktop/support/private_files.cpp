#include "support/private_files.hpp"

#include <cerrno>
#include <cstring>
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

// Narrows one entry of the tree to `mode` when it is the program's own: a
// folder or a regular file of this user that no other name reaches. A file
// with a second name is also someone else's (the playback cache links the
// DJ's tracks), and a file of another user is that user's; both keep their
// mode. The entry is examined and changed through one handle that follows
// no link, so what is checked is what is changed. 0 or the errno.
int tighten_entry(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;  // gone meanwhile
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  unsigned mode = 0;
  if (err == 0 && st.st_uid == ::geteuid()) {
    if (S_ISDIR(st.st_mode))
      mode = kDirMode;
    else if (S_ISREG(st.st_mode) && st.st_nlink == 1)
      mode = kFileMode;
  }
  // Unchanged modes are not set again: a change of mode is a change of the file.
  if (mode != 0 && (st.st_mode & 07777) != mode) {
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(handle.c_str(), mode) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

std::optional<std::string> tighten_tree(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(system_message(errno));
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  // The root first, so nobody else can reach into the tree while it is walked.
  if (const int err = tighten_entry(root)) return system_message(err);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status))
      continue;  // links, sockets, pipes
    if (const int err = tighten_entry(it->path())) return system_message(err);
  }
  if (ec) return ec.message();
  return std::nullopt;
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
