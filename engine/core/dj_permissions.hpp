// Permissions of what the program makes for the DJ (exports, crates, the
// results table, a diagnostics file in a folder the DJ chose): the DJ's own
// defaults, 0666 for files and 0777 for folders less the DJ's file-creation
// mask, exactly what the DJ's other programs would give them. The desktop
// program runs with the DJ's mask (its own files get owner-only modes from
// their writers) and names that mask in ZELTO_DJ_UMASK, which every child
// inherits, so the engine it runs gives the DJ's files the same modes as on
// the command line. A writer creates such a file under whatever mask the
// process has and then sets the mode on the open file (`set_mode`).
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace dj_permissions {

inline constexpr std::string_view kMaskVariable = "ZELTO_DJ_UMASK";  // octal text, 0 to 777
inline constexpr mode_t kFileDefault = 0666;
inline constexpr mode_t kFolderDefault = 0777;
// Used when this process's own mask cannot be read either.
inline constexpr mode_t kUnknownMask = 077;

// The mask of `text` (octal digits only, at most 0777), or -1.
int parse_mask(std::string_view text);

// The DJ's mask: ZELTO_DJ_UMASK when it holds one, else this process's own.
mode_t dj_umask();

// 0666 and 0777 less the DJ's mask.
mode_t file_mode();
mode_t folder_mode();

// The desktop program at its start: keeps the DJ's mask (`mask`) in
// ZELTO_DJ_UMASK for itself and its children, unless the variable already
// holds one (a program restarted by an older build inherits that build's
// narrowed mask and the variable naming the DJ's). Call before any thread
// starts.
void remember_dj_umask(mode_t mask);

// Gives the open file or folder `fd` the mode; 0 or the errno.
int set_mode(int fd, mode_t mode);

// Creates `folder` and its missing parents for the DJ: each folder made here
// gets `folder_mode()`, existing ones are left as they are.
std::error_code make_folders(const std::filesystem::path& folder);

}  // namespace dj_permissions
