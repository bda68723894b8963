// The one walk to a folder by name that nobody else may steer: from "/"
// one name at a time, each opened relative to the folder before it as the
// entry itself (a link is opened as the link, never followed by the open),
// so what is judged is what is entered. A link is followed only where the
// caller's rules let it, and its target is walked by the same rules (".."
// steps back to the folder the walk came from). The walk ends holding a
// handle of the last folder and of every folder on the way, each with where
// it really is.
//
// The desktop program's own files walk so (private_files: only entries of
// the DJ's or the system's, in folders closed to others), and so do the
// destinations of an AI client's exports, both in the desktop program,
// which judges them against the DJ's folders, and in the engine, which
// looks again before the file takes its name (only links of the DJ's or
// the system's are followed).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <variant>
#include <vector>

namespace folder_walk {

// Links followed in one walk at most, as the system's own resolution does.
inline constexpr int kMaxLinks = 40;

// A descriptor, closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(int fd = -1) : fd_(fd) {}
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A folder on the way: its handle (O_PATH), its status, where it really is
// (every link on the way followed), and a mark the rules may give it.
struct Level {
  Handle fd;
  struct stat st {};
  std::filesystem::path path;
  bool mark = false;
};

// An entry found by name in the folder `here`, links included, held by a
// handle of its own (the entry itself, not what a link leads to). `last`:
// no name of the walk follows it. `via`: the first link the walk followed.
struct Met {
  const Level& here;
  int fd;
  const struct stat& st;
  const std::filesystem::path& path;
  bool last;
  const std::optional<std::filesystem::path>& via;
};

// A folder the walk enters: "/" first (`here` null), then each folder met.
struct Entered {
  const Level* here;
  Level& folder;
  bool last;
  const std::optional<std::filesystem::path>& via;
};

struct Rules {
  // Every entry met, before the walk follows or enters it: whether it may
  // go on. Unset: every entry may.
  std::function<bool(const Met&)> met;
  // Every folder entered: whether the walk may go on; it may mark the
  // folder. Unset: every folder may be entered.
  std::function<bool(const Entered&)> enter;
  // When set, a missing folder is made with this mode (less the process's
  // file-creation mask) and entered.
  std::optional<unsigned> create;
};

struct Walked {
  std::vector<Level> levels;  // from "/" to the last folder, as walked
  std::optional<std::filesystem::path> via;
  const Level& end() const { return levels.back(); }
};

// Why a walk stopped at `where`: the rules refused it (error 0), or the
// system's error (ENOENT: nothing there; ENOTDIR: no folder there; ELOOP:
// too many links; EINVAL: the path is not absolute).
struct Stopped {
  int error = 0;
  std::filesystem::path where;
};

std::variant<Walked, Stopped> walk(const std::filesystem::path& dir, const Rules& rules);

// Whether an entry is the user's of this process or the system's.
bool own_or_system(const struct stat& st);

// The rules of a folder the DJ named as a destination: folders of anyone,
// links only of the DJ's or the system's (another user's link may lead
// anywhere, and be changed at any moment).
Rules destination_rules();

// Whether `path`, walked by destination_rules, still leads to the folder
// held by `fd`.
bool still_reached(const std::filesystem::path& path, int fd);

}  // namespace folder_walk
