// Whether the program's folder can take an update, judged before anything
// is downloaded by what the system answers about each folder and file the
// update changes: the folder that holds the program (the update's folder is
// made there), the program's folder (the exchange moves it) and everything
// in it (the old copy is removed after the exchange). An update that could
// not end in place, or whose old copy could not be removed, is refused with
// the cause, never found out after its download; a trial exchange of two
// empty folders of the updater's own tells whether the disk can exchange at
// all. Nothing here follows a link or crosses into another disk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace updater_place {

// Why an update could not end in place. The code is one of
// "folder_not_writable" (this user may not change a folder: no write
// permission, a read-only disk; detail "<folder> cannot be changed by this
// user (<system's reason>)"), "entry_protected" (the system's attribute
// keeps a file or folder from being changed or removed; "<entry> is
// protected against changes (immutable)" or "(append-only)"),
// "folder_of_another_user" (a folder this user could not empty and
// remove; "<folder> belongs to another user"), "folder_is_mount_point"
// (another disk is mounted at the program's folder or in it; "<entry> is a
// mount point"), "exchange_unsupported" (the disk cannot exchange two
// folders in one step, as exFAT and FAT cannot; "<program folder> is on a
// disk that cannot exchange two folders at once (<system's reason>)") and
// "install_failed" (the trial could not be made). Every detail begins with
// the path it names.
struct Refusal {
  std::string code;
  std::string detail;
};

// The first reason the folder that holds `program_dir`, `program_dir` and
// what it holds could not take an update, walking no deeper than 64 folders
// and never through a link; nothing when they can.
std::optional<Refusal> refusal(const std::filesystem::path& program_dir);

// The two empty folders of the exchange's trial, made in the update's own
// folder and removed after.
inline constexpr const char* kTrialFolders[2] = {"exchange-trial-1", "exchange-trial-2"};

// Tries the exchange in the update's folder open at `staging` (beside
// `program_dir`, on its disk): two empty folders trade places and are
// removed. `made` is called once both are there (tests kill the program
// there). Nothing when the disk exchanges them.
std::optional<Refusal> exchange_refusal(int staging, const std::filesystem::path& program_dir,
                                        const std::function<void()>& made = {});

// Whether the system's attribute keeps the entry open at `fd` from being
// changed or removed (immutable, append-only), as far as its disk says.
bool is_protected(int fd);

}  // namespace updater_place
