#include "writers/snapshot_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace snapshot_folder {
namespace fs = std::filesystem;
using unique_fd::Fd;

namespace {

constexpr unsigned kMode = 0700;

// The names in the folder open at `dir` (none of "." and ".."); false when
// it cannot be read whole.
bool names_in(int dir, std::vector<std::string>& out) {
  Fd copy(::dup(dir));
  DIR* listing = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr) return false;
  copy.release();  // the listing's now
  errno = 0;
  for (const dirent* e; (e = ::readdir(listing)) != nullptr; errno = 0) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const bool whole = errno == 0;
  ::closedir(listing);
  return whole;
}

// Whether the folder open at `folder` (at `name` of `dir`) is a leftover of
// the kind: judged by its handle, then locked (the lock kept on `folder`
// while the caller removes it).
bool is_leftover(int folder, const Kind& kind, std::vector<std::string>& files) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kMode)
    return false;
  const auto age = std::chrono::seconds(::time(nullptr) - st.st_mtime);
  if (age <= kind.max_age) return false;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;  // a run holds it
  if (!names_in(folder, files)) return false;
  for (const std::string& file : files) {
    struct stat f {};
    if (::fstatat(folder, file.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(f.st_mode) || f.st_uid != ::geteuid())
      return false;
  }
  return true;
}

}  // namespace

Held::Held(const fs::path& dir, const std::string& prefix) {
  std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw fs::filesystem_error("cannot create snapshot folder", tmpl, std::error_code(errno, std::generic_category()));
  path_ = tmpl;
  // Locked before anything is put in it; a folder just made is too young
  // for any sweep meanwhile.
  lock_ = Fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  while (lock_.valid() && ::flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

Held::~Held() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int sweep(const fs::path& dir, const Kind& kind) {
  const Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!parent.valid() || (!names_in(parent.get(), names) && names.empty())) return 0;
  int removed = 0;
  for (const std::string& name : names) {
    if (!kind.named(name)) continue;
    const Fd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::vector<std::string> files;
    if (!folder.valid() || !is_leftover(folder.get(), kind, files)) continue;
    bool emptied = true;
    for (const std::string& file : files)
      emptied = (::unlinkat(folder.get(), file.c_str(), 0) == 0 || errno == ENOENT) && emptied;
    struct stat held {}, named {};
    if (emptied && ::fstat(folder.get(), &held) == 0 &&
        ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace snapshot_folder
