/*
 * Resolves an absolute path one name at a time instead of leaving that to the kernel. walk keeps a
 * queue of names still to take and a stack of open folders: a folder pushes a level, ".." pops
 * one, and a link puts its target's names at the front of the queue. The caller's rules judge an
 * entry through its open descriptor before it is followed or entered. still_reached repeats a walk
 * under destination_rules and compares its end with a held descriptor.
 */
#include "core/folder_walk.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace folder_walk {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

bool own_or_system(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::variant<Walked, Stopped> walk(const std::filesystem::path& dir, const Rules& rules) {
  if (!dir.is_absolute()) return Stopped{EINVAL, dir};
  Walked w;
  {
    Level root{Handle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (root.fd.get() < 0 || ::fstat(root.fd.get(), &root.st) != 0) return Stopped{errno, "/"};
    const bool last = dir.relative_path().empty();
    if (rules.enter && !rules.enter(Entered{nullptr, root, last, w.via})) return Stopped{0, "/"};
    w.levels.push_back(std::move(root));
  }
  std::deque<std::string> todo;
  for (const auto& part : dir.relative_path()) todo.push_back(part.string());
  // Only names left that change nothing ("", ".") count as none.
  const auto nothing_follows = [&] {
    for (const auto& name : todo)
      if (!name.empty() && name != ".") return false;
    return true;
  };
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The root level is never popped, so "/.." stays at "/".
      if (w.levels.size() > 1) w.levels.pop_back();
      continue;
    }
    const Level& here = w.levels.back();
    const std::filesystem::path path = here.path / name;
    Handle fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT && rules.create) {
      if (::mkdirat(here.fd.get(), name.c_str(), *rules.create) != 0 && errno != EEXIST) return Stopped{errno, path};
      // Another process may have made the name first (EEXIST); whatever lies there now is opened
      // and judged like any other entry.
      fd = Handle(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) return Stopped{errno, path};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Stopped{errno, path};
    const bool last = nothing_follows();
    if (rules.met && !rules.met(Met{here, fd.get(), st, path, last, w.via})) return Stopped{0, path};
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Stopped{ELOOP, path};
      char target[PATH_MAX];
      // The empty name reads the link held by `fd` itself, so another link put under the same name
      // since the open is not what gets read.
      const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
      if (n < 0) return Stopped{errno, path};
      // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
      if (static_cast<std::size_t>(n) >= sizeof target) return Stopped{ENAMETOOLONG, path};
      const std::filesystem::path to(std::string(target, static_cast<std::size_t>(n)));
      if (!w.via) w.via = path;
      std::vector<std::string> parts;
      for (const auto& part : to.relative_path()) parts.push_back(part.string());
      // With "b" still queued, a link to "x/y" makes the queue x, y, b.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      // An absolute target starts again from the held root; a relative one goes on from the link's
      // own folder, still the last level.
      if (to.is_absolute()) w.levels.resize(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Stopped{ENOTDIR, path};
    Level entered{std::move(fd), st, path};
    // `here` points into `levels`, so it is used before push_back, which may move the elements.
    if (rules.enter && !rules.enter(Entered{&here, entered, last, w.via})) return Stopped{0, path};
    w.levels.push_back(std::move(entered));
  }
  return w;
}

Rules destination_rules() {
  Rules r;
  r.met = [](const Met& m) { return !S_ISLNK(m.st.st_mode) || own_or_system(m.st); };
  return r;
}

bool still_reached(const std::filesystem::path& path, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  const auto walked = walk(path, destination_rules());
  const auto* w = std::get_if<Walked>(&walked);
  return w && w->end().st.st_dev == held.st_dev && w->end().st.st_ino == held.st_ino;
}

}  // namespace folder_walk
