// Permissions of what the program makes for the DJ (exports, crates, the
// results table, a diagnostics file in a folder the DJ chose): the DJ's own
// defaults, 0666 for files and 0777 for folders less the DJ's file-creation
// mask, exactly what the DJ's other programs would give them. The DJ's mask
// is the process's own: the desktop program runs with the mask it was
// started with (its own files get owner-only modes from their writers), and
// the engine children it starts inherit it. A writer creates such a file
// under whatever mask the process has and then sets the mode on the open
// file (`set_mode`).
//
// ZELTO_DJ_UMASK is only what the desktop program hands to a restart of
// itself: "<mask>:<pid>", the mask in octal and the process's own id, which
// the restart (the same process, after its exec) keeps. A value that names
// another process, or no process (as an older build wrote it), is not the
// DJ's mask: it came from some other program's environment. The restarted
// program takes the mask and removes the variable before it starts
// anything, so no other program ever sees it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>
#include <system_error>

namespace dj_permissions {

inline constexpr std::string_view kMaskVariable = "ZELTO_DJ_UMASK";  // "<octal mask>:<pid>"
inline constexpr mode_t kFileDefault = 0666;
inline constexpr mode_t kFolderDefault = 0777;
// Used when this process's own mask cannot be read either.
inline constexpr mode_t kUnknownMask = 077;

// The mask of `text` (octal digits only, at most 0777), or -1.
int parse_mask(std::string_view text);

// The DJ's mask: this process's own.
mode_t dj_umask();

// 0666 and 0777 less the DJ's mask.
mode_t file_mode();
mode_t folder_mode();

// The desktop program at its start: the mask a restart of this very process
// was handed in ZELTO_DJ_UMASK, or nothing; the variable is removed from the
// environment either way. Call before any thread starts.
std::optional<mode_t> take_restart_mask();

// The environment for a restart of this process (an exec that keeps its
// id): this process's own, ZELTO_DJ_UMASK naming its mask and its id.
std::vector<std::string> restart_environment();

// Gives the open file or folder `fd`, made by this process, the mode; 0 or
// the errno. 0 also where the file system keeps no modes of its own files
// (FAT or exFAT, through FUSE or mounted for another owner): the mount
// gives them theirs.
int set_mode(int fd, mode_t mode);

// Creates `folder` and its missing parents for the DJ: each folder made here
// gets `folder_mode()`, existing ones are left as they are.
std::error_code make_folders(const std::filesystem::path& folder);

}  // namespace dj_permissions
