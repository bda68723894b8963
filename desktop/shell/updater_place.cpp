#include "shell/updater_place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/private_files.hpp"

namespace updater_place {
namespace fs = std::filesystem;

namespace {

using unique_fd::Fd;

constexpr int kDeepestJudged = 64;

std::string reason_of(int error) { return std::strerror(error); }

// An entry as the system answers for it, without following a link or
// mounting anything: its disk, owner, kind, the attributes that keep it
// from being changed, and whether it is the root of a mount, where the
// system says (else unknown).
struct Seen {
  dev_t dev = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool immutable = false;
  bool append_only = false;
  std::optional<bool> mount_root;
};

// Whether the entry `s`, in a folder on the disk `folder_dev`, is a mount
// point. The system's own answer decides where it gives one: a disk of
// layers (overlay) shows each file with the disk of the layer it lies on,
// not its folder's, though nothing is mounted there. A kernel that does not
// say is judged by the disk alone.
bool is_mount_point(const Seen& s, dev_t folder_dev) { return s.mount_root.value_or(s.dev != folder_dev); }

std::optional<Seen> status_of(int dir, const char* name, int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MODE | STATX_UID, &sx) != 0) return std::nullopt;
  Seen s;
  s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.uid = sx.stx_uid;
  s.mode = sx.stx_mode;
  s.immutable = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  s.append_only = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) s.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return s;
}

std::optional<Refusal> protected_entry(const Seen& s, const fs::path& path) {
  if (!s.immutable && !s.append_only) return std::nullopt;
  return Refusal{"entry_protected",
                 path.string() + " is protected against changes (" + (s.immutable ? "immutable" : "append-only") + ")"};
}

// The first reason a folder of the program's (`s`, at `name` of `dir`) or
// what it holds could not be emptied and removed by this user after the
// exchange; `parent_dev` is its folder's disk.
std::optional<Refusal> judge_folder(int dir, const char* name, const Seen& s, dev_t parent_dev, const fs::path& path,
                                    int depth) {
  if (is_mount_point(s, parent_dev)) return Refusal{"folder_is_mount_point", path.string() + " is a mount point"};
  if (auto p = protected_entry(s, path)) return p;
  if (s.uid != ::geteuid()) return Refusal{"folder_of_another_user", path.string() + " belongs to another user"};
  if (::faccessat(dir, name, R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return Refusal{"folder_not_writable", path.string() + " cannot be changed by this user (" + reason_of(errno) + ")"};
  if (depth >= kDeepestJudged) return std::nullopt;
  const Fd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  for (const std::string& entry : private_files::names_in(folder.get())) {
    const auto seen = status_of(folder.get(), entry.c_str());
    if (!seen) continue;
    const fs::path at = path / entry;
    if (S_ISDIR(seen->mode)) {
      if (auto r = judge_folder(folder.get(), entry.c_str(), *seen, s.dev, at, depth + 1)) return r;
      continue;
    }
    // A file mounted over one of the program's cannot be removed either.
    if (is_mount_point(*seen, s.dev)) return Refusal{"folder_is_mount_point", at.string() + " is a mount point"};
    if (auto p = protected_entry(*seen, at)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> refusal(const fs::path& program_dir) {
  const auto cannot_change = [](const fs::path& folder, int error) {
    return Refusal{"folder_not_writable", folder.string() + " cannot be changed by this user (" + reason_of(error) + ")"};
  };
  // The folder that holds the program is reached as the DJ set it up (a
  // link above the program's folder is followed).
  const fs::path holder = program_dir.parent_path();
  const Fd parent(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto held_by = parent.valid() ? status_of(parent.get(), "", AT_EMPTY_PATH) : std::nullopt;
  if (!held_by) return cannot_change(holder, errno);
  if (auto p = protected_entry(*held_by, holder)) return p;
  if (::faccessat(AT_FDCWD, holder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return cannot_change(holder, errno);
  const std::string name = program_dir.filename().string();
  const auto seen = status_of(parent.get(), name.c_str());
  if (!seen) return cannot_change(program_dir, errno);
  if (!S_ISDIR(seen->mode)) return cannot_change(program_dir, ENOTDIR);
  return judge_folder(parent.get(), name.c_str(), *seen, held_by->dev, program_dir, 0);
}

std::optional<Refusal> exchange_refusal(int staging, const fs::path& program_dir, const std::function<void()>& made) {
  const auto& [first, second] = kTrialFolders;
  for (const char* name : kTrialFolders)
    if (::mkdirat(staging, name, 0700) != 0)
      return Refusal{"install_failed", "cannot prepare the folder beside the program: " + reason_of(errno)};
  if (made) made();
  const int exchanged = ::renameat2(staging, first, staging, second, RENAME_EXCHANGE);
  const int error = errno;
  for (const char* name : kTrialFolders) (void)::unlinkat(staging, name, AT_REMOVEDIR);
  if (exchanged == 0) return std::nullopt;
  // The answer of a disk whose file system has no exchange (the kernel's
  // own, and FUSE's for a driver without it), or of a kernel without it.
  if (error == EINVAL || error == ENOSYS)
    return Refusal{"exchange_unsupported",
                   program_dir.string() + " is on a disk that cannot exchange two folders at once (" + reason_of(error) + ")"};
  return Refusal{"install_failed", "cannot try the exchange beside the program: " + reason_of(error)};
}

bool is_protected(int fd) {
  const auto seen = status_of(fd, "", AT_EMPTY_PATH);
  return seen && (seen->immutable || seen->append_only);
}

}  // namespace updater_place
