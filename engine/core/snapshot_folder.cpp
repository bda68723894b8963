#include "core/snapshot_folder.hpp"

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

// The names in the folder open at `dir` (none of "." and ".."): 0, or the
// system's error when it cannot be read whole.
int names_in(int dir, std::vector<std::string>& out) {
  Fd copy(::dup(dir));
  DIR* listing = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr) return errno;
  copy.release();  // the listing's now
  ::rewinddir(listing);  // from the start, wherever an earlier listing of the same handle left off
  errno = 0;
  for (const dirent* e; (e = ::readdir(listing)) != nullptr; errno = 0) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  return err;
}

// Whether the folder open at `folder` is a leftover of the kind: judged by
// its handle, then locked (the lock kept on `folder` while the caller
// removes it); its files in `files`, its folders of the nested kind in
// `folders`.
bool is_leftover(int folder, const Kind& kind, std::vector<std::string>& files, std::vector<std::string>& folders) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kMode)
    return false;
  const auto age = std::chrono::seconds(::time(nullptr) - st.st_mtime);
  if (age <= kind.max_age) return false;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;  // a run holds it, or the file system has no locks
  std::vector<std::string> names;
  if (names_in(folder, names) != 0) return false;
  for (std::string& name : names) {
    struct stat f {};
    if (::fstatat(folder, name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (kind.nested && S_ISDIR(f.st_mode) && kind.nested->named(name)) {
      folders.push_back(std::move(name));
      continue;
    }
    if ((kind.holds && !kind.holds(name)) || !S_ISREG(f.st_mode) || f.st_uid != ::geteuid()) return false;
    files.push_back(std::move(name));
  }
  return true;
}

}  // namespace

Fd hold(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  while (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fd();
    if (errno != EINTR) break;  // no locks on this file system: held all the same
  }
  return fd;
}

Held::Held(const fs::path& dir, const std::string& prefix) {
  std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  const auto failed = [&](int err) {
    return fs::filesystem_error("cannot create snapshot folder", tmpl, std::error_code(err, std::generic_category()));
  };
  if (!::mkdtemp(tmpl.data())) throw failed(errno);
  // Locked before anything is put in it (a folder just made is too young
  // for any sweep meanwhile), and owner-only through that handle, as the
  // sweep knows it, whatever the creation mask left.
  lock_ = hold(tmpl);
  const int held_errno = errno;  // when not held: another's lock, or why it would not open
  if (!lock_.valid() || ::fchmod(lock_.get(), kMode) != 0) {
    const int err = lock_.valid() ? errno : held_errno == EWOULDBLOCK ? EBUSY : held_errno;
    lock_.close();
    ::rmdir(tmpl.c_str());
    throw failed(err);
  }
  path_ = tmpl;
}

Held::~Held() {
  std::error_code ec;
  remove(ec);
}

void Held::remove() {
  std::error_code ec;
  remove(ec);
  if (ec) throw fs::filesystem_error("cannot remove snapshot folder", path_, ec);
}

void Held::remove(std::error_code& ec) noexcept {
  ec.clear();
  if (path_.empty()) return;
  fs::remove_all(path_, ec);
  if (!ec) release();
}

void Held::release() noexcept {
  path_.clear();
  lock_.close();
}

namespace {

// The sweep of the folder open at `parent` (its path `dir`, for the texts).
int sweep_in(int parent, const fs::path& dir, const Kind& kind, const Failed& failed) {
  const auto tell = [&](const fs::path& where, int err) {
    if (failed) failed(where, std::error_code(err, std::generic_category()));
  };
  std::vector<std::string> names;
  if (const int err = names_in(parent, names)) tell(dir, err);  // what was listed is still swept
  int removed = 0;
  for (const std::string& name : names) {
    if (!kind.named(name)) continue;
    const Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::vector<std::string> files, folders;
    if (!folder.valid() || !is_leftover(folder.get(), kind, files, folders)) continue;
    int err = 0;
    for (const std::string& file : files)
      if (::unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT && err == 0) err = errno;
    if (err != 0) {
      tell(dir / name, err);
      continue;
    }
    if (!folders.empty() && sweep_in(folder.get(), dir / name, *kind.nested, failed) != static_cast<int>(folders.size()))
      continue;  // one of them is not a leftover yet: the folder stays for it
    // Only where its name still reaches the folder judged.
    struct stat held {}, named {};
    if (::fstat(folder.get(), &held) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
      continue;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    else if (errno != ENOENT) tell(dir / name, errno);
  }
  return removed;
}

}  // namespace

int sweep(const fs::path& dir, const Kind& kind, const Failed& failed) {
  const Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (failed) failed(dir, std::error_code(errno, std::generic_category()));
    return 0;
  }
  return sweep_in(parent.get(), dir, kind, failed);
}

}  // namespace snapshot_folder
