// The backup mechanics both library writers share: SHA-256 of a file, the
// plain-folder test, making a time-stamped backup folder, pruning old
// backups, contents-only copies and the replace-by-rename of one live file.
//
// Every failure here is a std::filesystem::filesystem_error; each writer turns
// them into its own codes. Library files are read by the rule of held_files
// (the writer's own SQLite connection may be open on them). Backup folders are created 0700 and copies 0600:
// a library holds the DJ's whole collection and is nobody else's to read.
//
// A folder with a backup's name holds only complete, verified copies: a
// backup is made under a temporary name and takes its own name only once
// every copy in it is verified and on disk, so a backup that failed (a full
// disk, a killed run) is never counted by pruning and never pushes out a
// good one; pruning takes a backup out of the backups' names before it
// removes anything in it.
//
// The names are the local time a backup began, for the DJ to read; they do
// not say which backup is newer (a clock held in one second, a change of
// time zone that moves the local clock back). Each backup records its place
// in the order the backups took their names, and pruning keeps the newest
// by that order.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writers/exports.hpp"

namespace listwright_backup {

namespace fs = std::filesystem;

inline constexpr int kBackupsKept = 5;
inline constexpr const char* kStampFormat = "%Y%m%d-%H%M%S";
inline constexpr const char* kRestoreSuffix = ".zelto-restore";
// A backup being made, or one being removed by pruning:
// "<prefix><pid>-XXXXXX" in the backup root.
inline constexpr const char* kPartialPrefix = ".zelto-backup-";
// Longer than any step of a backup leaves such a folder unchanged (the copy
// of one library file): one that no run holds and nothing changed in for
// longer is a leftover.
inline constexpr std::chrono::hours kPartialMaxAge{1};
// In each backup folder: its place in the order the backups of its root
// took their names (decimal text and a line end; 1 for the first, at most
// 18 digits: a root at the top gives its newest place again).
inline constexpr const char* kOrderFile = ".zelto-order";

// A clock giving the current local date and time.
using Clock = std::function<std::tm()>;
std::tm local_now();

// A check of the writers' that did not hold (a copy unlike what it copied,
// no database file, a backups folder that is not a plain folder): a
// file-system error whose reason() is the fixed text it was made with.
class CheckFailed : public fs::filesystem_error {
 public:
  CheckFailed(const std::string& reason, const fs::path& path);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Throws CheckFailed with a fixed text (and the path it concerns).
[[noreturn]] void fail(const std::string& what, const fs::path& path = {});

// Why a backup into `backup_root` failed, in the DJ's words, for the
// writers' "backup_failed": the check that did not hold, or the system's
// refusal and where, as a write into the backup's folders
// (exports::write_failure_reason) or as a read of the library's files that
// were being copied, never the system's own English text.
std::string failure_cause(std::exception_ptr failure, const fs::path& backup_root);

// 64 lower-case hexadecimal characters of the SHA-256 of a regular file
// (held_files::File::open_regular), read in 1 MiB pieces.
std::string sha256(const fs::path& path);

// A directory, examined without following a link (a link to a folder is not plain).
bool is_plain_dir(const fs::path& path);

// Whether `name` is a backup folder name: eight digits, "-", six digits, and
// optionally "-" and a number.
bool is_backup_name(const std::string& name);

// A backup being made or removed is a folder kPartialPrefix + "<pid>-XXXXXX"
// of the backup root (0700, the program's mark and plain files only),
// locked by its run while it lives. Removes such folders that no run holds
// and that nothing changed in for longer than kPartialMaxAge (a run killed
// before it could remove its own), whatever process has the id in the name
// by now; nothing else, and one without the mark only where no other user
// may change the backup root (see snapshot_folder). Returns how many it
// removed. Never fails.
int sweep_partial_backups(const fs::path& backup_root);

// Copies the library's files into the folder given, each verified.
using Fill = std::function<void(const fs::path& dir)>;

// Makes one backup in `backup_root` and returns its folder. Creates the
// backup root (with parents; 0700 when new) and checks that it is a plain
// folder ("backup root is a link" otherwise). `fill` copies into a new 0700
// folder of the backup root named kPartialPrefix + "<pid>-XXXXXX", marked
// and held by this run (sweep_partial_backups); once it has returned, every
// file there is synced, and, under a lock on the backup root (flock on the
// folder itself) that every backup into it takes, the
// folder gets kOrderFile with the number after the highest its root's
// backups record, loses the mark, is synced, and takes the name of the stamp that `now` gave
// when the backup began in one rename that never replaces an entry: the
// stamp alone, or, when an entry of the root already bears the stamp, a
// dash and the number after the highest such entry has ("-2", "-3" ...; a
// pruned name is not given out again while a higher one is there). Any
// failure removes what this backup made and passes on. Temporary folders
// left by killed runs are removed first (sweep_partial_backups), so that
// their space is free for this one.
fs::path make_backup(const fs::path& backup_root, const Clock& now, const Fill& fill);

// Removes all but the newest kBackupsKept backup folders of `backup_root`,
// never one of `keep`: newest by recorded order, then by name (stamp, then the
// number after it), so that backups without a record count as the oldest.
// Each folder removed first takes a temporary name (kPartialPrefix), so that
// a run killed while removing it leaves no incomplete folder under a
// backup's name; the next backup sweeps it. Listing errors propagate;
// removal errors are ignored. Folders under a temporary name are no
// backups: never counted here.
void prune_backups(const fs::path& backup_root, const std::vector<fs::path>& keep);

// The newest backup folder of `backup_root` by the order pruning keeps
// (recorded order, then name) that holds a regular file named `database`
// (the library's database file's name): the backup a writer names to the DJ
// for a library found damaged, which holds the library as the last export
// that changed it found it. None when the backup root is missing, is not a
// plain folder, or holds no such backup. Throws filesystem_error when the
// root cannot be listed or a backup in it examined (which backups it holds
// is then unknown).
std::optional<fs::path> newest_backup(const fs::path& backup_root, const std::string& database);

// `own` and every backup a journal in `library_dir` names (a write's own,
// one cut off, a put-back's), which a later run may name to the DJ or put
// back: what no prune may remove. `is_journal` tells a journal's name;
// `backup_of` reads the backup one names (none: it names none) and throws
// filesystem_error when it cannot read it. None when the folder or a journal
// in it cannot be read, which may name any backup.
std::optional<std::vector<fs::path>> kept_beside(
    const fs::path& library_dir, const fs::path& own, const std::function<bool(std::string_view)>& is_journal,
    const std::function<std::optional<fs::path>(const fs::path& journal)>& backup_of);

// Removes the backup folder `dir` of `backup_root` made by an export whose
// write then changed nothing (the library holds what the backup holds), the
// way pruning removes a backup (a temporary name first). Never fails: a
// folder that cannot be removed stays, counted by later pruning.
void discard_backup(const fs::path& backup_root, const fs::path& dir) noexcept;

// The system's reason when the disk refused writing the backup into
// `backup_root` (full: ENOSPC, EDQUOT; read-only: EROFS; no permission:
// EACCES, EPERM), else 0. A refusal to read the library is not one.
int refused_by_disk(const fs::filesystem_error& error, const fs::path& backup_root);
// The answer to a backup of `library` ("la biblioteca de djay Pro") that
// the disk of `backup_root` refused with `err`: it says why, and that
// nothing was changed. It names the folder the system refused: the backup
// root, or, when that could not be made, the nearest folder above it that
// exists.
exports::OsError refused_backup(int err, std::string_view library, const fs::path& backup_root);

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

// A backup's database copy `db_copy` of a library in write-ahead-log mode
// (the copy standing alone, its log folded in, the mode kept) gets an empty
// log and an empty log index beside it ("-wal", "-shm", new files 0600,
// replacing what SQLite left there): put in place of the library's own with
// the copy, as a DJ copying a backup's files back does, they make the
// library read as the copy, where the live log would replay later writes
// over it.
void leave_empty_log(const fs::path& db_copy);

// Copies `from` to `to` and proves the copy by size and digest ("<what>"
// when either differs). Returns the copy's digest.
std::string copy_verified(const fs::path& from, const fs::path& to, const std::string& what);

// Puts `backup` in place of `live` through `live` + ".zelto-restore" and one
// replacing rename. The file put in place has the live file's own mode and
// owner (the owner only where this user may give it), not the backup
// copy's; when there is no live file, those of `like` (the library's
// database file), if it exists. With `always_clean` the temporary file is
// removed on every path; otherwise only a successful rename consumes it.
void replace_from(const fs::path& backup, const fs::path& live, bool always_clean, const fs::path& like);

// The most bytes a writer's journal beside a library is read to.
inline constexpr std::uintmax_t kMaxJournalBytes = 1 << 20;

// Whether `text` is a digest as the writers record them: 64 lower-case
// hexadecimal characters.
bool is_digest(std::string_view text);

// The bytes of `path` when it is a regular file of at most `limit` bytes,
// opened without following a link and without waiting (a FIFO under its
// name is no file to read); no value for anything else (missing, not a
// regular file, larger). Other failures to read throw filesystem_error.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit);

// Removes the file `path` (its absence is no error) and syncs its folder,
// so that the removal is on disk before anything is reported. Throws
// filesystem_error.
void remove_durably(const fs::path& path);

// The library's files a backup folder holds, of `names` (the library's own
// file names, in their order), as the DJ is told to copy them back by hand:
// each in double quotes, the last after " y " ("\"a\", \"b\" y \"c\"").
// Never the backup's own bookkeeping (kOrderFile). The first name alone
// when the folder cannot be read or holds none of them.
std::string library_files_text(const fs::path& backup_dir, const std::vector<std::string>& names);

// Finishes a journal's replacing write that was cut off after its
// temporary file `temp` was whole and before its rename: renames it to
// `journal` and syncs the folder. Throws filesystem_error.
void rename_into_place(const fs::path& temp, const fs::path& journal);

// The state of a set of library files: name -> digest, absent files left out.
using FileState = std::map<std::string, std::string>;
// The digest of every existing file of `paths` (keyed by the given names).
FileState file_state(const std::vector<std::pair<std::string, fs::path>>& paths);

}  // namespace listwright_backup
