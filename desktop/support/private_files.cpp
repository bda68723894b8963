#include "support/private_files.hpp"

#include "core/folder_walk.hpp"
#include "core/held_files.hpp"
#include "core/unique_fd.hpp"
#include "support/dj_files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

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

void tighten_folder(int handle, const std::filesystem::path& path, int depth, Walk& walk, bool found_open);

// Whether others than the DJ (and the system) may change the entries of the
// folder behind `handle` (defined below).
bool open_to_others(int handle, const struct stat& st);
std::string random_suffix();

// Whether an entry found at a name of the program's in a folder that was
// open to others may be the program's own `made` there: the DJ's (no other
// user's file or folder), no link (another user's second name of a link of
// the DJ's, where hard links are not protected), a folder or else reached
// by no other name (another user's second name of a file of the DJ's), and
// of the kind the program makes there (`own_any`: inside a folder of the
// program's, where every entry is its own and of any kind).
bool may_be_programs(const struct stat& st, Made made) {
  if (st.st_uid != ::geteuid() || S_ISLNK(st.st_mode)) return false;
  if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) return false;
  switch (made) {
    case own_file: return S_ISREG(st.st_mode);
    case own_folder: return S_ISDIR(st.st_mode);
    case own_socket: return S_ISSOCK(st.st_mode);
    default: return true;
  }
}

// Gives the entry `name` of the folder `dir_fd` a name of its own there,
// `.<name>.found-open-` and 6 random letters and digits, so that nothing of
// the program's reaches it by its old name; it is kept, untouched.
void set_aside(int dir_fd, const char* name, const std::filesystem::path& path, Walk& walk, std::string_view why) {
  std::string aside;
  try {
    aside = "." + std::string(name) + std::string(kSetAsideInfix) + random_suffix();
  } catch (const std::exception&) {
    walk.skip(path, "random source unavailable");
    return;
  }
  if (::renameat(dir_fd, name, dir_fd, aside.c_str()) != 0) {
    if (errno != ENOENT) walk.skip(path, system_message(errno));
    return;
  }
  walk.skip(path, std::string(why) + ": set aside as " + aside);
}

// One entry of the folder `dir_fd` (or `root` itself, with AT_FDCWD): opened
// as a handle that follows no link and opens no file (a device or a pipe
// under the name is not touched), examined and changed through that handle,
// so what is checked is what is changed. A folder of the program's own is
// narrowed before it is entered, so nobody else can reach into it meanwhile;
// what was in it is judged as it was found. `placed_by_others`: the folder
// `dir_fd` was open to other users when it was found; what is found there
// and may not be the program's `made` there is set aside.
void tighten_entry(int dir_fd, const char* name, const std::filesystem::path& path, int depth, Walk& walk,
                   bool folder_only, bool placed_by_others, Made made, bool folder_was_closed = false) {
  const int fd = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) walk.skip(path, system_message(errno));  // ENOENT: gone meanwhile
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    walk.skip(path, system_message(errno));
  } else if (placed_by_others && !may_be_programs(st, made)) {
    set_aside(dir_fd, name, path, walk,
              folder_was_closed ? "another user's entry at one of the program's names"
                                : "found in a folder open to other users");
  } else if (const unsigned mode = own_mode(st); mode != 0 && (!folder_only || S_ISDIR(st.st_mode))) {
    const bool found_open = S_ISDIR(st.st_mode) && open_to_others(fd, st);
    // Unchanged modes are not set again: a change of mode is a change of the file.
    if ((st.st_mode & 07777) != mode && ::chmod(handle_name(fd).c_str(), mode) != 0)
      walk.skip(path, system_message(errno));
    else if (S_ISDIR(st.st_mode))
      tighten_folder(fd, path, depth, walk, found_open);
  }
  ::close(fd);
}

// The names in the folder behind `handle`, "." and ".." left out; nothing
// (and a line in `walk`) when it cannot be listed.
std::optional<std::vector<std::string>> list_names(int handle, const std::filesystem::path& path, Walk& walk) {
  const int fd = ::open(handle_name(handle).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    walk.skip(path, system_message(errno));
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    walk.skip(path, system_message(errno));
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) walk.skip(path, system_message(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The entries of the folder behind `handle`, each found by name in that
// folder's own descriptor.
void tighten_folder(int handle, const std::filesystem::path& path, int depth, Walk& walk, bool found_open) {
  if (depth >= kMaxDepth) {
    walk.skip(path, "nested too deep");
    return;
  }
  const auto names = list_names(handle, path, walk);
  if (!names) return;
  for (const std::string& name : *names)
    tighten_entry(handle, name.c_str(), path / name, depth + 1, walk, false, found_open, own_any);
}

}  // namespace

std::vector<std::string> tighten_tree(const std::filesystem::path& root) {
  Walk walk;
  tighten_entry(AT_FDCWD, root.c_str(), root, 0, walk, true, false, own_folder);
  return walk.problems;
}

bool is_set_aside(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const auto at = name.rfind(kSetAsideInfix);
  if (at == std::string_view::npos || at < 2) return false;
  const std::string_view tail = name.substr(at + kSetAsideInfix.size());
  if (tail.size() != 6) return false;
  for (char c : tail)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

namespace {

using unique_fd::Fd;

Failure failed(const char* step, int err) { return Failure{step, err, system_message(err), Problem::none, {}}; }

// A folder refused by the rule is said once per process on the error
// output, the program's log, whoever asked for it.
Failure refused(Problem problem, std::filesystem::path where, std::string text) {
  static std::mutex lock;
  static std::set<std::string> said;
  {
    std::lock_guard guard(lock);
    if (said.insert(text).second)
      std::cerr << "private files: " << text << "; nothing of the program's is written there\n";
  }
  return Failure{"folder", problem == Problem::not_absolute ? EINVAL : EPERM, std::move(text), problem,
                 std::move(where)};
}

bool trusted_owner(const struct stat& st) { return folder_walk::own_or_system(st); }

// Whether the DJ's primary group is the DJ's alone: a user private group,
// named as the user and listing no other member (the group whose write bit
// a file-creation mask of 002 leaves on, as Debian gives such users).
bool own_private_group(gid_t gid) {
  if (gid != ::getegid()) return false;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &user) != 0 || !user) return false;
  const std::string name = user->pw_name;
  long gsize = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gbuf(static_cast<std::size_t>(gsize > 0 ? gsize : 16384));
  struct group gr {};
  struct group* found = nullptr;
  while (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) == ERANGE) gbuf.resize(gbuf.size() * 2);
  if (!found || name != found->gr_name) return false;
  for (char** member = found->gr_mem; member && *member; ++member)
    if (name != *member) return false;
  return true;
}

// Whether the user `uid` is the DJ or the system.
bool trusted_user(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether the folder's access list lets anyone but the DJ (and the system)
// change its entries; nothing when it has no list beyond its mode bits or
// the list cannot be read. With a list, the group bits of the mode are the
// list's mask, so the group's own entry and every named entry are read
// through that mask.
std::optional<bool> acl_open_to_others(int handle, const struct stat& st) {
  const std::string path = handle_name(handle);
  if (::acl_extended_file(path.c_str()) != 1) return std::nullopt;
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return std::nullopt;
  struct Entry {
    acl_tag_t tag;
    bool writes;
    id_t id;
  };
  std::vector<Entry> entries;
  bool mask_writes = true;
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) continue;
    const bool writes = ::acl_get_perm(perms, ACL_WRITE) == 1;
    id_t id = static_cast<id_t>(-1);
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = ::acl_get_qualifier(entry);
      if (q != nullptr) {
        id = tag == ACL_USER ? static_cast<id_t>(*static_cast<uid_t*>(q)) : static_cast<id_t>(*static_cast<gid_t*>(q));
        ::acl_free(q);
      }
    }
    if (tag == ACL_MASK) mask_writes = writes;
    entries.push_back({tag, writes, id});
  }
  ::acl_free(acl);
  for (const Entry& e : entries) {
    switch (e.tag) {
      case ACL_USER:
        if (e.writes && mask_writes && !trusted_user(static_cast<uid_t>(e.id))) return true;
        break;
      case ACL_GROUP_OBJ:
        if (e.writes && mask_writes && !own_private_group(st.st_gid)) return true;
        break;
      case ACL_GROUP:
        if (e.writes && mask_writes && !own_private_group(static_cast<gid_t>(e.id))) return true;
        break;
      case ACL_OTHER:
        if (e.writes) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Whether users other than the DJ (and the system) may change the entries
// of the folder behind `handle`: its access list says so, or, without one,
// its others' write bit, or its group's unless the group is the DJ's own
// private group.
bool open_to_others(int handle, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (const auto by_list = acl_open_to_others(handle, st)) return *by_list;
  return (st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid);
}

std::string random_suffix() {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : r) out += kAlnum[c % 62];
  return out;
}

}  // namespace

struct FolderAccess {
  static Folder adopt(int fd, const std::filesystem::path& path, const std::filesystem::path& real_path) {
    Folder out;
    out.fd_ = fd;
    out.path_ = path;
    out.real_path_ = real_path;
    return out;
  }
};

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), real_path_(std::move(other.real_path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    real_path_ = std::move(other.real_path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Folder::entry_path(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(name);
}

std::string_view problem_name(Problem problem) {
  switch (problem) {
    case Problem::other_owner: return "other_owner";
    case Problem::open_to_others: return "open_to_others";
    case Problem::link_in_shared_folder: return "link_in_shared_folder";
    case Problem::not_absolute: return "not_absolute";
    case Problem::none: break;
  }
  return "none";
}

std::string folder_code(const Failure& failure, const std::filesystem::path& dir) {
  const std::string_view problem = failure.problem == Problem::none ? "unusable" : problem_name(failure.problem);
  return "app_folder_refused:" + std::string(problem) + ":" + (failure.where.empty() ? dir : failure.where).string();
}

std::optional<std::pair<Problem, std::filesystem::path>> read_folder_code(std::string_view code) {
  constexpr std::string_view kPrefix = "app_folder_refused:";
  if (code.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  code.remove_prefix(kPrefix.size());
  const auto colon = code.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = code.substr(0, colon);
  for (Problem p : {Problem::other_owner, Problem::open_to_others, Problem::link_in_shared_folder, Problem::not_absolute})
    if (problem_name(p) == name) return std::pair{p, std::filesystem::path(code.substr(colon + 1))};
  if (name != "unusable") return std::nullopt;
  return std::pair{Problem::none, std::filesystem::path(code.substr(colon + 1))};
}

namespace {

// The walk of open_folder. With `accept_open_end`, a folder of the DJ's at
// its end is taken whatever others may do in it (for the start's pass, which
// judges it and its entries itself); every folder on the way is judged
// alike. `real`, when given, gets the folder's path with every link on the
// way followed.
std::optional<Failure> reach_folder(const std::filesystem::path& dir, Folder& out, bool create, bool accept_open_end,
                                    std::filesystem::path* real = nullptr, bool system_end = false) {
  if (!dir.is_absolute()) return refused(Problem::not_absolute, dir, dir.string() + " is not an absolute path");
  // The walk's own refusal, with its text; a folder's mark: others may add
  // entries to it (a sticky folder).
  std::optional<Failure> refusal;
  const auto named = [](const std::filesystem::path& p, const std::optional<std::filesystem::path>& via) {
    return via ? p.string() + " (reached through the link " + via->string() + ")" : p.string();
  };
  const auto refuse = [&](Problem problem, const std::filesystem::path& p, std::string text) {
    refusal = refused(problem, p, std::move(text));
    return false;
  };
  folder_walk::Rules rules;
  if (create) rules.create = kDirMode;
  // Every entry on the way is the DJ's or the system's, links included:
  // only they can have put it in a folder that passed the judgement.
  rules.met = [&](const folder_walk::Met& m) {
    if (!trusted_owner(m.st)) return refuse(Problem::other_owner, m.path, named(m.path, m.via) + " belongs to another user");
    // In a folder others may add to, a link of the DJ's may have been
    // given a second name there by another user: it is not followed.
    if (S_ISLNK(m.st.st_mode) && m.here.mark)
      return refuse(Problem::link_in_shared_folder, m.path,
                    named(m.path, m.via) + " is a link in " + m.here.path.string() + ", a folder other users may change");
    return true;
  };
  // Judges a folder met on the way. The DJ's folder at the end of the walk
  // is taken as it is with `accept_open_end`.
  rules.enter = [&](const folder_walk::Entered& e) {
    const struct stat& st = e.folder.st;
    const std::filesystem::path& p = e.folder.path;
    if (!trusted_owner(st)) return refuse(Problem::other_owner, p, named(p, e.via) + " belongs to another user");
    const bool own_end = accept_open_end && e.here && e.last && st.st_uid == ::geteuid();
    if (!own_end && open_to_others(e.folder.fd.get(), st)) {
      if ((st.st_mode & S_ISVTX) == 0) return refuse(Problem::open_to_others, p, named(p, e.via) + " is open to other users");
      e.folder.mark = true;  // others may add entries, but not rename or remove ours
    }
    return true;
  };
  const auto walked = folder_walk::walk(dir, rules);
  if (const auto* stopped = std::get_if<folder_walk::Stopped>(&walked))
    return refusal ? *refusal : failed("folder", stopped->error);
  const auto& w = std::get<folder_walk::Walked>(walked);
  const folder_walk::Level& last = w.end();
  if (last.st.st_uid != ::geteuid() && !(system_end && last.st.st_uid == 0))
    return refused(Problem::other_owner, last.path, named(last.path, w.via) + " belongs to another user");
  if (last.mark) return refused(Problem::open_to_others, last.path, named(last.path, w.via) + " is open to other users");
  Fd handle(::openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return failed("folder", errno);
  out = FolderAccess::adopt(handle.release(), dir, last.path);
  if (real) *real = last.path;
  return std::nullopt;
}

}  // namespace

std::optional<Failure> open_folder(const std::filesystem::path& dir, Folder& out, bool create) {
  return reach_folder(dir, out, create, false);
}

std::optional<Failure> open_folder_to_read(const std::filesystem::path& dir, Folder& out) {
  return reach_folder(dir, out, false, false, nullptr, true);
}

namespace {

// The last name of `path`, a trailing separator left out.
std::filesystem::path last_name(std::filesystem::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path.filename();
}

}  // namespace

std::vector<std::string> keep_private(const std::filesystem::path& root, const OwnNames& own) {
  Walk walk;
  Folder folder;
  std::filesystem::path real;
  if (auto failure = reach_folder(root, folder, false, true, &real)) {
    // Missing: made by its first writer. A refusal by the rule is said on
    // the error output.
    if (failure->problem == Problem::none && failure->error != ENOENT) walk.skip(root, failure->text);
    return walk.problems;
  }
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) {
    walk.skip(root, system_message(errno));
    return walk.problems;
  }
  // As it was found: others may have placed entries in it.
  const bool found_open = open_to_others(folder.fd(), st);
  const auto names = list_names(folder.fd(), root, walk);
  if (!names) return walk.problems;
  // Whether the folder bears the program's own name: the DJ's link to a
  // folder of theirs leads to one of another name (their music folder).
  const bool programs_name = last_name(real) == last_name(root);
  // The program's alone: every entry is one of its own names, or another
  // user's (placed while the folder was open, never the DJ's nor the
  // system's). A folder of the DJ's at another name is the DJ's, except in
  // a folder of the program's own name that others could change: there it
  // may be one of the program's that another user renamed (a runtime folder
  // swapped away), and the DJ's files tell.
  bool programs_alone = true;
  for (const std::string& name : *names) {
    if (own(name)) continue;
    struct stat entry {};
    if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      programs_alone = false;
      break;
    }
    if (trusted_owner(entry) && !(found_open && programs_name && S_ISDIR(entry.st_mode))) {
      programs_alone = false;
      break;
    }
  }
  if (!programs_alone && found_open) {
    // A folder of the DJ's that others may change: it cannot be made
    // private without changing what the DJ keeps there, so nothing of the
    // program's is written there (the refusal is said once).
    Folder judged;
    (void)open_folder(root, judged, false);
    return walk.problems;
  }
  if (programs_alone && (st.st_mode & 07777) != kDirMode) {
    // Owner-only through the very folder that was checked (with an access
    // list, the mask goes to nothing, so its named entries give nobody
    // anything); from now on only the DJ's processes change its entries.
    if (::fchmod(folder.fd(), kDirMode) != 0 || ::fstat(folder.fd(), &st) != 0) {
      walk.skip(root, system_message(errno));
      return walk.problems;
    }
    if (open_to_others(folder.fd(), st)) {
      Folder judged;
      (void)open_folder(root, judged, false);
      return walk.problems;
    }
  }
  // The program's own entries, judged as the folder was found: listed again
  // now that nobody else may add to it. What was set aside is kept as it is.
  const auto now = list_names(folder.fd(), root, walk);
  if (!now) return walk.problems;
  // Another user's entry at one of the program's names is never the
  // program's, even in a folder closed now: an earlier build narrowed a
  // folder found open and kept what it held.
  for (const std::string& name : *now)
    if (const Made made = own(name)) {
      struct stat entry {};
      const bool others = ::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                          !trusted_owner(entry);
      tighten_entry(folder.fd(), name.c_str(), root / name, 1, walk, false,
                    (found_open || others) && made != own_any, made, !found_open);
    }
  return walk.problems;
}

bool keep_new_entries_owner_only(const Folder& folder) {
  acl_t acl = ::acl_from_text("u::rwx,g::---,o::---");
  if (acl == nullptr) return false;
  const bool set = ::acl_set_file(handle_name(folder.fd()).c_str(), ACL_TYPE_DEFAULT, acl) == 0;
  ::acl_free(acl);
  return set;
}

std::optional<Failure> ensure_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return Failure{"folder", ENOENT, "empty path", Problem::none, {}};
  Folder folder;
  return open_folder(dir, folder, true);
}

std::optional<std::string> ensure_dir(const std::filesystem::path& dir) {
  if (auto f = ensure_folder(dir)) {
    errno = f->error;
    return f->text;
  }
  return std::nullopt;
}

std::optional<Failure> replace_in(const Folder& folder, std::string_view name, std::string_view bytes, bool sync) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    try {
      tmp = ".tmp" + random_suffix();
    } catch (const std::exception&) {
      return Failure{"temp", EIO, "random source unavailable", Problem::none, {}};
    }
    fd = ::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno != EEXIST) return failed("temp", errno);
  }
  if (fd < 0) return failed("temp", EEXIST);
  std::optional<Failure> failure;
  // Exactly owner-only, whatever the file-creation mask.
  if (::fchmod(fd, kFileMode) != 0)
    failure = failed("temp", errno);
  else if (!write_all(fd, bytes))
    failure = failed("write", errno);
  else if (sync && ::fsync(fd) != 0)
    failure = failed("sync", errno);
  if (::close(fd) != 0 && !failure) failure = failed("write", errno);
  const std::string final_name(name);
  if (!failure && ::renameat(folder.fd(), tmp.c_str(), folder.fd(), final_name.c_str()) != 0)
    failure = failed("persist", errno);
  if (failure) {
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return failure;
  }
  if (sync) (void)::fsync(folder.fd());  // the rename itself reaches the device
  return std::nullopt;
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::optional<Failure> write_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  Folder folder;
  if (auto f = open_folder(path.parent_path(), folder, true)) return f;
  return replace_in(folder, path.filename().string(), bytes, sync);
}

std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  if (auto f = write_file(path, text, true)) return f->text;
  return std::nullopt;
}

namespace {

// The refusal of an entry of `folder` opened as a file of the program's own.
Failure not_own_file(const char* step, int err, const Folder& folder, const std::string& entry, const std::string& why) {
  const std::filesystem::path file = folder.path() / entry;
  return Failure{step, err, file.string() + std::string(kNotOwnFile) + why, Problem::none, file};
}

}  // namespace

bool others_may_change(int folder) {
  struct stat st {};
  return ::fstat(folder, &st) != 0 || open_to_others(folder, st);
}

std::optional<std::string> own_file_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is no plain file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (st.st_nlink != 1) return "another name reaches it";
  return std::nullopt;
}

std::optional<Failure> append_in(const Folder& folder, std::string_view name, std::string_view bytes) {
  const std::string entry(name);
  const auto not_own = [&](int err, const std::string& why) { return not_own_file("open", err, folder, entry, why); };
  Fd fd;
  for (int attempt = 0; attempt < 4 && fd.get() < 0; ++attempt) {
    // No link is followed and no pipe waits for a reader.
    fd = Fd(::openat(folder.fd(), entry.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno == ELOOP) return not_own(errno, "it is a link");
    if (errno == ENXIO) return not_own(errno, "it is no plain file");
    if (errno != ENOENT) return failed("open", errno);
    fd = Fd(::openat(folder.fd(), entry.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kFileMode));
    if (fd.get() < 0 && errno != EEXIST) return failed("open", errno);
  }
  if (fd.get() < 0) return failed("open", EEXIST);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("open", errno);
  if (auto why = own_file_problem(st)) return not_own(EPERM, *why);
  if (!write_all(fd.get(), bytes)) return failed("write", errno);
  if (::close(fd.release()) != 0) return failed("write", errno);
  return std::nullopt;
}

namespace {

// Opens the entry `name` of `folder` for reading as a file of the program's
// own: no link followed, no pipe waited on, and judged by its status before
// a byte is read (another user's file, or a second name of one, is neither
// read nor taken for the program's).
std::optional<Failure> open_own(const Folder& folder, const std::string& entry, Fd& fd, struct stat& st) {
  fd = Fd(::openat(folder.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ELOOP) return not_own_file("read", ELOOP, folder, entry, "it is a link");
  if (fd.get() < 0) return failed("read", errno);
  if (::fstat(fd.get(), &st) != 0) return failed("read", errno);
  if (auto why = own_file_problem(st)) return not_own_file("read", EPERM, folder, entry, *why);
  return std::nullopt;
}

}  // namespace

std::optional<Failure> check_own_file(const Folder& folder, std::string_view name) {
  Fd fd;
  struct stat st {};
  return open_own(folder, std::string(name), fd, st);
}

std::optional<Failure> read_whole(const Folder& folder, std::string_view name, std::string& out,
                                  std::optional<std::uint64_t> max_bytes) {
  const std::string entry(name);
  Fd fd;
  struct stat st {};
  if (auto f = open_own(folder, entry, fd, st)) return f;
  const auto too_large = [&] {
    return Failure{"read", EFBIG, (folder.path() / entry).string() + ": larger than " + std::to_string(*max_bytes) + " bytes",
                   Problem::none, {}};
  };
  if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes) return too_large();
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (max_bytes && out.size() > *max_bytes) return too_large();  // grew while it was read
  }
  return std::nullopt;
}

std::optional<std::string> read_in(const Folder& folder, std::string_view name) {
  std::string out;
  if (read_whole(folder, name, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_own_file(const std::filesystem::path& path) {
  Folder folder;
  if (open_folder(path.parent_path(), folder, false)) return std::nullopt;
  return read_in(folder, path.filename().string());
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  (void)held_files::names_in(folder, out);  // what could be read
  return out;
}

bool remove_in(const Folder& folder, std::string_view name) {
  return ::unlinkat(folder.fd(), std::string(name).c_str(), 0) == 0;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = dj_files::read(path, dj_files::Links::follow);
  if (auto* bytes = std::get_if<std::string>(&text)) return std::move(*bytes);
  return std::nullopt;
}

namespace {

// What a removal left: one failure per entry it could not remove, `where`
// the entry, its text "<entry>: <why>".
using Left = std::vector<Failure>;

void leave(Left& left, const std::filesystem::path& path, int err, std::string why,
           Problem problem = Problem::none) {
  left.push_back(Failure{"remove", err, path.string() + ": " + why, problem, path});
}

// Gives the folder `name` of `dir` (`st`, a folder of the DJ's) back the
// owner's access, through a handle that reaches exactly it: what a folder
// without write permission holds can then go too.
bool give_back_owner_access(int dir, const std::string& name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return true;
  const Fd at(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!at.valid() || ::fstat(at.get(), &opened) != 0) return false;
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    errno = EAGAIN;  // changed while it was removed
    return false;
  }
  return ::chmod(handle_name(at.get()).c_str(), (opened.st_mode & 07777) | S_IRWXU) == 0;
}

// Removes the entry `name` of the folder `dir`, a folder with what it holds.
// It goes on past what it cannot remove, so that all else goes; a folder
// that keeps an entry is left because of that entry, which alone is noted.
// With `restore`, a folder of the DJ's that lacks the owner's access gets it
// back before it is entered.
void remove_entry(int dir, const std::string& name, const std::filesystem::path& path, int depth, Left& left,
                  bool restore = false) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) leave(left, path, errno, system_message(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) leave(left, path, errno, system_message(errno));
    return;
  }
  if (st.st_uid != ::geteuid()) return leave(left, path, EPERM, "it belongs to another user", Problem::other_owner);
  if (depth >= kMaxDepth) return leave(left, path, ELOOP, "nested too deep");
  if (restore && !give_back_owner_access(dir, name, st)) {
    if (errno != ENOENT) leave(left, path, errno, system_message(errno));
    return;
  }
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) leave(left, path, errno, system_message(errno));
    return;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return leave(left, path, EAGAIN, "changed while it was removed");
  const int listing = ::dup(fd.get());
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    const int err = errno;
    if (listing >= 0) ::close(listing);
    return leave(left, path, err, system_message(err));
  }
  const std::size_t before = left.size();
  for (const dirent* e; (e = ::readdir(entries)) != nullptr;) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    remove_entry(fd.get(), entry, path / entry, depth + 1, left, restore);
  }
  ::closedir(entries);
  if (left.size() != before) return;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) leave(left, path, errno, system_message(errno));
}

// Removes `path` with all it holds; what was left. The exit's removal of
// every session may remove the same folder at the same time: an entry that
// vanished under us is no failure, and the removal goes on until `path` is
// gone or the same entries stay.
Left remove_all_of(const std::filesystem::path& path) {
  Folder parent;
  if (auto f = open_folder(path.parent_path(), parent, false)) {
    if (f->error == ENOENT) return {};
    f->text = path.string() + ": " + f->text;
    f->where = path;
    return {*f};
  }
  Left left;
  for (int attempt = 0; attempt < 16; ++attempt) {
    left.clear();
    remove_entry(parent.fd(), path.filename().string(), path, 0, left);
    struct stat st {};
    if (left.empty() || ::fstatat(parent.fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // What cannot be removed stays so; only entries removed meanwhile by
    // someone else are worth another pass.
    bool raced = false;
    for (const Failure& f : left) raced = raced || f.error == ENOENT || f.error == ENOTEMPTY || f.error == EAGAIN;
    if (!raced) break;
  }
  return left;
}

}  // namespace

std::optional<Failure> remove_tree(const std::filesystem::path& path) {
  Left left = remove_all_of(path);
  if (left.empty()) return std::nullopt;
  return left.front();
}

void say_once(const std::string& line) {
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard guard(lock);
  if (said.insert(line).second) std::cerr << "private files: " << line << "\n";
}

std::optional<Failure> remove_leftover(const std::filesystem::path& path) {
  const Left left = remove_all_of(path);
  for (const Failure& f : left) say_once("cannot remove " + f.text + "; left in place");
  if (left.empty()) return std::nullopt;
  return left.front();
}

std::optional<std::string> remove_tree_at(int dir, std::string_view name, const std::filesystem::path& shown) {
  Left left;
  remove_entry(dir, std::string(name), shown, 0, left);
  if (left.empty()) return std::nullopt;
  return left.front().text;
}

std::optional<std::string> remove_own_tree_at(int dir, std::string_view name, const std::filesystem::path& shown) {
  Left left;
  remove_entry(dir, std::string(name), shown, 0, left, true);
  if (left.empty()) return std::nullopt;
  return left.front().text;
}

}  // namespace private_files
