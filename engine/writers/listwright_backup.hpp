// The backup mechanics both library writers share: SHA-256 of a file, the
// plain-folder test, claiming a time-stamped backup folder, pruning old
// backups, contents-only copies and the replace-by-rename of one live file.
//
// Every failure here is a std::filesystem::filesystem_error; each writer turns
// them into its own codes. Library files are read by the rule of held_files
// (the writer's own SQLite connection may be open on them). Backup folders are created 0700 and copies 0600:
// a library holds the DJ's whole collection and is nobody else's to read.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace listwright_backup {

namespace fs = std::filesystem;

inline constexpr int kBackupsKept = 5;
inline constexpr const char* kStampFormat = "%Y%m%d-%H%M%S";
inline constexpr const char* kRestoreSuffix = ".zelto-restore";

// A clock giving the current local date and time.
using Clock = std::function<std::tm()>;
std::tm local_now();

// A file-system error with a fixed text (and the path it concerns).
[[noreturn]] void fail(const std::string& what, const fs::path& path = {});

// 64 lower-case hexadecimal characters of the file's SHA-256, read in 1 MiB pieces.
std::string sha256(const fs::path& path);

// A directory, examined without following a link (a link to a folder is not plain).
bool is_plain_dir(const fs::path& path);

// Whether `name` is a backup folder name: eight digits, "-", six digits, and
// optionally "-" and a number.
bool is_backup_name(const std::string& name);

// Creates the backup root (with parents), checks that it is a plain folder
// ("backup root is a link" otherwise) and claims a new folder named by the
// stamp of `now` (then "-2", "-3" ... when taken). The new folder is 0700.
fs::path claim_backup_folder(const fs::path& backup_root, const Clock& now);

// Removes all but the newest kBackupsKept backup folders of `backup_root`,
// never `keep`. Listing errors propagate; removal errors are ignored.
void prune_backups(const fs::path& backup_root, const fs::path& keep);

// Test seam: the primitive that copies one file's contents. The default
// writes `to` (created or truncated, mode 0600) from `from` and syncs it.
using CopyFn = std::function<void(const fs::path& from, const fs::path& to)>;
void copy_contents(const fs::path& from, const fs::path& to);
class ScopedCopy {
 public:
  explicit ScopedCopy(CopyFn copy);
  ~ScopedCopy();
  ScopedCopy(const ScopedCopy&) = delete;
  ScopedCopy& operator=(const ScopedCopy&) = delete;

 private:
  CopyFn saved_;
};

// Copies `from` to `to` and proves the copy by size and digest ("<what>"
// when either differs). Returns the copy's digest.
std::string copy_verified(const fs::path& from, const fs::path& to, const std::string& what);

// Puts `backup` in place of `live` through `live` + ".zelto-restore" and one
// replacing rename. With `always_clean` the temporary file is removed on
// every path; otherwise only a successful rename consumes it.
void replace_from(const fs::path& backup, const fs::path& live, bool always_clean);

// The state of a set of library files: name -> digest, absent files left out.
using FileState = std::map<std::string, std::string>;
// The digest of every existing file of `paths` (keyed by the given names).
FileState file_state(const std::vector<std::pair<std::string, fs::path>>& paths);

}  // namespace listwright_backup
