// The application's per-user folders on this system. The data folder and
// the local-data folder are one folder named after the bundle identifier
// under the user's data folder ($XDG_DATA_HOME, else ~/.local/share). The
// resource folder holds the run-time layout (binaries, tools, models):
// "resources" beside the program, else the source tree's in a development
// build. The private runtime folder holds the single-instance socket: under
// $XDG_RUNTIME_DIR when it is set, else under the user's cache folder,
// since the runtime folder may be unset.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace app_paths {

inline constexpr std::string_view kIdentifier = "com.dorvik.zeltokey";

// Throw app_handle::PathError when neither the XDG variable nor HOME names
// an absolute folder.
std::filesystem::path data_dir();
std::filesystem::path local_data_dir();
std::filesystem::path runtime_dir();
// The runtime folders in order of preference: runtime_dir(), and under
// $XDG_RUNTIME_DIR also the one under the cache folder, which a launch uses
// when another user made the first unusable. The last is the DJ's own
// wherever the system's runtime folder lies; the single instance's lock
// there decides which launch is the instance.
std::vector<std::filesystem::path> runtime_dirs();
// The program's own folder in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), which holds the runtime folder when $XDG_RUNTIME_DIR is unset.
std::filesystem::path cache_dir();
// The program's own folder that holds the runtime folder: the runtime folder
// itself under $XDG_RUNTIME_DIR, else its parent under the cache folder
// (named after the identifier, so the program's too).
std::filesystem::path runtime_root();
std::filesystem::path resource_dir();

// The running program's own file (read from /proc/self/exe).
std::filesystem::path own_executable();

}  // namespace app_paths
