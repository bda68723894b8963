#include "core/snapshot_folder.hpp"

#include "core/held_files.hpp"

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
constexpr unsigned kMarkMode = 0600;

// Whether the entry `st` of the folder open at `folder` is the mark: a plain
// file of this user's with one name, owner-only, holding the mark's text.
bool is_mark(int folder, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 07777) != kMarkMode ||
      st.st_size != static_cast<off_t>(kMark.size()))
    return false;
  const Fd mark(::openat(folder, kMarkFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!mark.valid() || ::fstat(mark.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return false;
  char text[64];
  ssize_t n;
  while ((n = ::read(mark.get(), text, sizeof text)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(kMark.size()) && std::string_view(text, kMark.size()) == kMark;
}

// Whether no other user may rename or remove the entries of the folder
// open at `dir`: it is this user's or the system's, and others may not
// write in it, or it is sticky (where only an entry's owner may move it).
// The group's write counts as others' (an access list's named entries are
// held by that same mask).
bool no_other_may_change(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Whether the folder open at `folder` is a leftover of the kind: judged by
// its handle, then locked (the lock kept on `folder` while the caller
// removes it); its files in `files` (the mark left out), its folders of the
// nested kind in `folders`. One without the mark only where `closed` (its
// folder is one no other user may change).
bool is_leftover(int folder, const Kind& kind, bool closed, std::vector<std::string>& files,
                 std::vector<std::string>& folders) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kMode)
    return false;
  const auto age = std::chrono::seconds(::time(nullptr) - st.st_mtime);
  if (age <= kind.max_age) return false;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;  // a run holds it, or the file system has no locks
  std::vector<std::string> names;
  if (held_files::names_in(folder, names) != 0) return false;
  bool marked = false;
  for (std::string& name : names) {
    struct stat f {};
    if (::fstatat(folder, name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (name == kMarkFile) {
      if (!S_ISREG(f.st_mode) || f.st_uid != ::geteuid()) return false;
      marked = is_mark(folder, f);
      continue;
    }
    if (kind.nested && S_ISDIR(f.st_mode) && kind.nested->named(name)) {
      folders.push_back(std::move(name));
      continue;
    }
    if ((kind.holds && !kind.holds(name)) || !S_ISREG(f.st_mode) || f.st_uid != ::geteuid()) return false;
    files.push_back(std::move(name));
  }
  return marked || closed;
}

// Whether the name `name` of the folder open at `parent` still reaches the
// folder open at `folder`.
bool still_named(int parent, const char* name, int folder) {
  struct stat held {}, named {};
  return ::fstat(folder, &held) == 0 && ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Empties the folder open at `folder` (remove_held's rule); the first
// error, or 0.
int empty_folder(int folder) {
  std::vector<std::string> names;
  int first = held_files::names_in(folder, names);
  const auto keep = [&](int err) {
    if (err != ENOENT && first == 0) first = err;
  };
  bool marked = false;
  for (const std::string& name : names) {
    if (name == kMarkFile) {
      marked = true;
      continue;
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      keep(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!inner.valid()) {
        keep(errno);
        continue;
      }
      if (const int err = empty_folder(inner.get())) {
        keep(err);
        continue;
      }
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) keep(errno);
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      keep(errno);
    }
  }
  // The mark goes last: a folder that keeps anything keeps it too.
  if (first == 0 && marked && ::unlinkat(folder, kMarkFile, 0) != 0) keep(errno);
  return first;
}

}  // namespace

int write_mark(int folder) {
  const Fd mark(::openat(folder, kMarkFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kMarkMode));
  if (!mark.valid()) return errno;
  // Owner-only whatever the creation mask, as the sweep knows it.
  if (::fchmod(mark.get(), kMarkMode) != 0) return errno;
  for (std::size_t done = 0; done < kMark.size();) {
    const ssize_t n = ::write(mark.get(), kMark.data() + done, kMark.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void remove_held(const fs::path& path, int folder, std::error_code& ec) noexcept {
  ec.clear();
  int err = empty_folder(folder);
  if (err == 0) {
    const Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = path.filename().string();
    if (!parent.valid()) err = errno;
    else if (still_named(parent.get(), name.c_str(), folder) && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
      err = errno;
    if (err == ENOENT) err = 0;  // gone already
  }
  if (err != 0) ec = std::error_code(err, std::generic_category());
}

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
  // The mark before anything else: a folder a sweep may find marked
  // holds nothing but the program's own.
  if (const int err = write_mark(lock_.get())) {
    std::error_code ec;
    remove_held(tmpl, lock_.get(), ec);
    lock_.close();
    // Named by the file that could not be written, as a copy into the
    // folder that fails is.
    throw fs::filesystem_error("cannot create snapshot folder", fs::path(tmpl) / kMarkFile,
                               std::error_code(err, std::generic_category()));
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
  remove_held(path_, lock_.get(), ec);
  if (!ec) release();
}

void Held::unmark() {
  if (!path_.empty() && ::unlinkat(lock_.get(), kMarkFile, 0) != 0 && errno != ENOENT)
    throw fs::filesystem_error("cannot unmark snapshot folder", path_, std::error_code(errno, std::generic_category()));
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
  if (const int err = held_files::names_in(parent, names)) tell(dir, err);  // what was listed is still swept
  const bool closed = no_other_may_change(parent);
  int removed = 0;
  for (const std::string& name : names) {
    if (!kind.named(name)) continue;
    const Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::vector<std::string> files, folders;
    if (!folder.valid() || !is_leftover(folder.get(), kind, closed, files, folders)) continue;
    int err = 0;
    for (const std::string& file : files)
      if (::unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT && err == 0) err = errno;
    if (err != 0) {
      tell(dir / name, err);
      continue;
    }
    if (!folders.empty() && sweep_in(folder.get(), dir / name, *kind.nested, failed) != static_cast<int>(folders.size()))
      continue;  // one of them is not a leftover yet: the folder stays for it
    // The mark last, once nothing else is left.
    if (::unlinkat(folder.get(), kMarkFile, 0) != 0 && errno != ENOENT) {
      tell(dir / name, errno);
      continue;
    }
    // Only where its name still reaches the folder judged.
    if (!still_named(parent, name.c_str(), folder.get())) continue;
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
