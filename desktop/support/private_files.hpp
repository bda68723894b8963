// The one rule for every file the program writes for itself (its data and
// local-data folders, caches, settings, logs, the bridge file, the
// single-instance runtime folder). Those files hold what the DJ did and
// what failed, so they are the DJ's alone, and nobody else may steer them:
//
// - A folder is reached from "/" one name at a time, each opened relative to
//   the folder before it without following a link blindly; a link is
//   followed only where it was found in a folder that nobody else may change,
//   and its target is walked by the same rule. Every folder on the way
//   belongs to the DJ or to the system and is closed to others, as its
//   access list says where it has one (a sticky folder such as /tmp may be
//   shared, if the entry met in it is the DJ's or the system's and no link);
//   the folder written into belongs to the DJ. A folder of
//   another user, or one that others may change, is never written into:
//   the refusal names it, and is said once on the error output.
// - Files are then opened by name relative to that folder's handle, never
//   through a link: a new file is created exclusively (a temporary under a
//   fresh name, 0600, then renamed over the final name), an appended file
//   must be a plain file of the DJ's with one name.
// Missing folders are created 0700. A folder of the DJ's that is only too
// open to reading is written into as it is; what an older version left more
// open is narrowed by the start's pass alone (`keep_private`), which changes
// only the program's own entries and never a folder that holds the DJ's
// files. Once a folder has been checked this way its path can only be
// changed by the DJ's own processes or the system, so helpers that take
// only a path (SQLite, the web view, the engine) may be given it after the
// check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct stat;

namespace private_files {

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;
// What follows the old name in the name of an entry set aside.
inline constexpr std::string_view kSetAsideInfix = ".found-open-";

// Why the rule refuses a folder (none: a failure of the system, such as a
// folder that cannot be made): it or an entry met on the way belongs to
// another user; others may change it; it is reached through a link that
// lies in a folder others may change (a sticky shared folder, where another
// user may have placed a second name of a link of the DJ's); the path is
// not absolute.
enum class Problem { none, other_owner, open_to_others, link_in_shared_folder, not_absolute };

// The problem's name for the program's callers ("other_owner", ...).
std::string_view problem_name(Problem problem);

// A failed step: its name ("folder", "temp", "open", "read", "write",
// "sync", "persist"), the system's error number and a readable text (the
// system's message, or why a folder or file is refused). A refusal by the
// rule names its problem and the folder or entry it was found at.
struct Failure {
  const char* step = "";
  int error = 0;
  std::string text;
  Problem problem = Problem::none;
  std::filesystem::path where;
};

// A folder of the program's own that could not be used, as the program's
// callers pass it on to the page: "app_folder_refused:<problem>:<folder>",
// the problem's name ("unusable" for a failure of the system) and the folder
// it was found at (`dir`, the folder asked for, when the failure names none).
std::string folder_code(const Failure& failure, const std::filesystem::path& dir);
// The problem and folder of such a code ("unusable" reads as none); no value
// for any other text.
std::optional<std::pair<Problem, std::filesystem::path>> read_folder_code(std::string_view code);

// A folder checked by the rule, held open; what is done in it is done by
// name relative to this handle.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // "/proc/self/fd/<handle>/<name>": the entry `name` of this very folder,
  // for calls that take only a path (bind, connect) and any path length.
  std::string entry_path(std::string_view name) const;
  // The folder's path as the walk found it, every link on the way followed:
  // no link lies on it, and each folder on it was judged by the rule. For
  // calls that take only a path and refuse a link anywhere in it (SQLite's).
  const std::filesystem::path& real_path() const { return real_path_; }

 private:
  friend struct FolderAccess;
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path real_path_;
};

// Opens `dir` (absolute) by the rule above into `out`, creating missing
// folders (0700) when `create` is set. Nothing is narrowed here: a folder
// of the DJ's that is only too open to reading is used as it is (what the
// program writes in it is owner-only), one that others may change is
// refused. Only the start's pass (`keep_private`), which knows which
// entries are the program's, narrows a folder.
std::optional<Failure> open_folder(const std::filesystem::path& dir, Folder& out, bool create = true);

// Opens `dir` as open_folder does (never creating it) for reading alone:
// the folder at its end may also be the superuser's (as a start with sudo
// leaves the program's folders), whose files the DJ may read but the
// program never writes.
std::optional<Failure> open_folder_to_read(const std::filesystem::path& dir, Folder& out);

// Creates `dir` and any missing parents (new folders 0700) and checks the
// whole way by the rule; an existing folder is fine. The failure's text
// (errno set to its number).
std::optional<std::string> ensure_dir(const std::filesystem::path& dir);
// The same, with the whole failure.
std::optional<Failure> ensure_folder(const std::filesystem::path& dir);

// Writes `bytes` under `name` in `folder`: an exclusive temporary ".tmp" +
// 6 random letters and digits (0600), flushed to the device when `sync` is
// set, renamed over `name`. The temporary is removed on any failure.
std::optional<Failure> replace_in(const Folder& folder, std::string_view name, std::string_view bytes,
                                  bool sync = true);
// The same for a path: its folder is created and checked first.
std::optional<Failure> write_file(const std::filesystem::path& path, std::string_view bytes, bool sync = true);
// write_file, with only the failure's text.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text);
// Whether `name` is `prefix` and 6 letters or digits: a temporary replace_in
// writes under (".tmp"), or a folder made by mkdtemp with that prefix.
bool is_temporary_name(std::string_view name, std::string_view prefix = ".tmp");

// Appends `bytes` in one write to `name` in `folder`, creating it (0600)
// when missing; an existing entry must be a plain file of the DJ's that no
// other name reaches.
std::optional<Failure> append_in(const Folder& folder, std::string_view name, std::string_view bytes);

// Why a file opened as one of the program's own is not one: it is no
// plain file, it belongs to another user, or another name reaches it (a
// second name another user gave it, or one of a file of someone else's);
// nothing when it is a plain file of the DJ's with one name. Every open of
// the program's own files judges the open file's status by this.
std::optional<std::string> own_file_problem(const struct stat& st);

// What follows a file's path in the refusal of one that is not the
// program's own, before the reason.
inline constexpr std::string_view kNotOwnFile = " is not a plain file of the program's own: ";

// Reads the whole plain file `name` of `folder` into `out`, without
// following a link or waiting on a pipe. What is opened must be a file of
// the program's own (own_file_problem); the refusal's text is
// "<path> is not a plain file of the program's own: <why>", `where` the
// file. A file larger than `max_bytes`, when given, is refused ("<path>:
// larger than <n> bytes").
std::optional<Failure> read_whole(const Folder& folder, std::string_view name, std::string& out,
                                  std::optional<std::uint64_t> max_bytes = std::nullopt);
// Judges the file `name` of `folder` as read_whole does, reading nothing:
// for a file of the program's own that a helper given only its path (the
// engine) reads.
std::optional<Failure> check_own_file(const Folder& folder, std::string_view name);
// The same, nothing when missing, not a plain file, or unreadable.
std::optional<std::string> read_in(const Folder& folder, std::string_view name);
// The same for a path, its folder checked by the rule (never created).
std::optional<std::string> read_own_file(const std::filesystem::path& path);

// Whether users other than the DJ (and the system) may change the entries
// of the folder open at `folder`: its access list says so, or, without
// one, its others' write bit, or its group's unless the group is the DJ's
// own private group. A folder whose status cannot be read counts as open.
bool others_may_change(int folder);

// The names in the folder open at `folder`, "." and ".." left out, read
// from its start (wherever an earlier listing of the same open folder left
// off); none when it cannot be listed.
std::vector<std::string> names_in(int folder);

// Removes the file `name` of `folder` (not a folder); whether it was removed.
bool remove_in(const Folder& folder, std::string_view name);

// Removes `path` and everything under it, its folder checked by the rule
// first; each entry is removed by name in the folder it was found in and
// no link is followed, so a folder swapped for a link meanwhile leads
// nowhere. A folder of another user is not entered. What cannot be removed
// is left and the removal goes on with the rest. Missing: nothing to do.
// The first entry left: `where` the entry, its text "<entry>: <why>".
std::optional<Failure> remove_tree(const std::filesystem::path& path);
// The same for the entry `name` of the folder open at `dir` (`shown` is its
// path in the texts), for a folder the caller reached by a rule of its own:
// the first entry left's text.
std::optional<std::string> remove_tree_at(int dir, std::string_view name, const std::filesystem::path& shown);
// The same for a tree the caller judged as one the program made itself (an
// update's folder): its folders of the DJ's that lack the owner's access
// (a read-only program folder moved in there) get it back first, so that
// all of it goes.
std::optional<std::string> remove_own_tree_at(int dir, std::string_view name, const std::filesystem::path& shown);

// Housekeeping's removal of what earlier runs left (stale analysis
// sessions, old cache files, superseded patches), which never stops the job
// it precedes: `path` is removed as remove_tree removes it, and each entry
// that cannot be removed is left where it is and said once per process on
// the error output, "private files: cannot remove <entry>: <why>; left in
// place". The first entry left, as remove_tree gives it.
std::optional<Failure> remove_leftover(const std::filesystem::path& path);

// Says `line` on the error output as "private files: <line>", once per
// process whoever asks again.
void say_once(const std::string& line);

// Makes an existing tree private: `root` and every folder under it 0700,
// every regular file 0600, of what is the program's own. Each entry is
// examined and changed through a handle opened relative to the folder it
// was found in, never through a path looked up again, so a folder swapped
// for a link meanwhile leads nowhere outside the tree. Links are neither
// followed nor changed, and a `root` that is a link or no folder is left
// alone; so are entries of another user (a folder of another user is not
// entered) and regular files with more than one name (a hard link reaches a
// file that is also someone else's, such as the DJ's track linked into the
// playback cache). A folder that others could change when it was found is
// narrowed first, then what may have been placed in it by another user (an
// entry of theirs, a link, or anything but a folder with a second name,
// which may be their second name of an entry of the DJ's) is set aside
// under a name of its own (`.<name>.found-open-` and 6 letters and
// digits), kept and never followed. Modes already right are not set
// again. Missing `root`: nothing to do. An entry that cannot be handled is
// skipped and the walk goes on; each such entry (and each one set aside)
// gives one line "<path>: <reason>".
std::vector<std::string> tighten_tree(const std::filesystem::path& root);

// What the program makes at a name directly in one of its folders: nothing
// (not one of its names; zero, so that the answer reads as whether the name
// is the program's), a plain file, a folder, a socket, or anything (an
// entry set aside, which the program keeps as it is and never opens).
enum Made : unsigned char { not_own = 0, own_file, own_folder, own_socket, own_any };

// The names of one of the program's folders that are its own, with what it
// makes at each.
using OwnNames = std::function<Made(std::string_view name)>;

// The start's pass over one of the program's own folders, `root` (reached by
// the rule above; missing: nothing to do). Only the program's own entries in
// it, `own` by name, are made private as tighten_tree makes them; the DJ's
// files and folders at any other name keep their modes. The folder itself
// is narrowed to 0700 only when it holds nothing but the program's entries
// (and what other users placed there): otherwise it is the DJ's folder
// (their link to a folder of theirs), used as it is when only the DJ may
// change it, and left untouched, refused (said on the error output), when
// others may. A folder of the DJ's inside counts as the DJ's, except in a
// folder found open that bears the program's own name (not the DJ's link to
// a folder of another name), where it may be one of the program's that
// another user renamed away. Entries are judged as the folder was found: in
// one that was open to others, an entry at one of the program's names is
// the program's only when it is the DJ's, no link, of the kind the program
// makes there and, unless a folder, reached by no other name; anything else
// found there (another user's file or folder, a second name they gave an
// entry of the DJ's) is set aside before anything opens or follows it, and
// the program makes its entry anew. The lines of what could not be handled
// or was set aside.
std::vector<std::string> keep_private(const std::filesystem::path& root, const OwnNames& own);

// Whether `name` is one that keep_private or tighten_tree gave an entry it
// set aside.
bool is_set_aside(std::string_view name);

// Gives the folder a default access list that makes whatever is created in
// it (and in folders made in it) owner-only, whatever the creating
// process's file-creation mask: for a folder handed to a library that
// writes there with the DJ's mask (the web view). False where the file
// system keeps no access lists; the start-up tightening then narrows what
// was made.
bool keep_new_entries_owner_only(const Folder& folder);

// Writes all of `text` to `fd`, retrying short and interrupted writes.
bool write_all(int fd, std::string_view text);

// The whole content of a regular file (links followed), or nothing when it
// cannot be read or is anything else (dj_files::read).
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace private_files
