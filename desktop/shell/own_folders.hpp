// The program's own folders as destinations of what it writes for the DJ.
// The data folder (with its analysis sessions, playback cache, waveforms
// and diagnostics), the runtime folders and the cache folder are the
// program's: it empties and rewrites them on its own (the sessions go when
// the window closes), so an export, a results table or a diagnostics file
// the DJ asked for there would be lost after being answered as written.
// Every road that writes such a file for the DJ (the set export, the
// results table, the diagnostics export; from the page, `--dispatch` or an
// AI client) asks `destination_refusal` before it writes anything. The
// comparison is by real location: the destination's folders, links
// followed, compared by device and inode with the program's folders (a
// link or a second mount of a folder leads to the same one), and by real
// path for a part that does not exist yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace own_folders {

// The program's folders: `app_data_dir` (the data folder the command works
// with) and those of app_paths that can be named.
std::vector<std::filesystem::path> program_folders(const std::filesystem::path& app_data_dir);

// The Spanish refusal when `destination` (absolute) lies in one of
// `folders` or is one of them; nothing when it lies elsewhere.
std::optional<std::string> refusal_for(const std::filesystem::path& destination,
                                       const std::vector<std::filesystem::path>& folders);

// refusal_for over program_folders(app_data_dir).
std::optional<std::string> destination_refusal(const std::filesystem::path& destination,
                                               const std::filesystem::path& app_data_dir);

}  // namespace own_folders
