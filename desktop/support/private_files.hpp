// Files of the support code hold what the user did and what failed, so they
// are private to the user: folders are created 0700 and files 0600. Small
// state files are replaced whole: the text goes to "<name>.tmp" beside the
// file, is flushed to disk, and is then renamed over the file, so a reader
// sees either the old or the new content, never a half-written one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace private_files {

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// Creates `dir` and any missing parents (new folders 0700); an existing
// folder is fine. The system's error message on failure.
std::optional<std::string> ensure_dir(const std::filesystem::path& dir);

// Writes `text` to `<path>.tmp` (0600) and renames it over `path`, creating
// the parent folder first. The system's error message on failure; on a
// failed rename the temporary file is removed.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text);

// Makes an existing tree private: `root` and every folder under it 0700,
// every regular file 0600, of what is the program's own. Each entry is
// examined and changed through a handle opened relative to the folder it
// was found in, never through a path looked up again, so a folder swapped
// for a link meanwhile leads nowhere outside the tree. Links are neither
// followed nor changed, and a `root` that is a link or no folder is left
// alone; so are entries of another user (a folder of another user is not
// entered) and regular files with more than one name (a hard link reaches a
// file that is also someone else's, such as the DJ's track linked into the
// playback cache). Modes already right are not set again. Missing `root`:
// nothing to do. An entry that cannot be handled is skipped and the walk
// goes on; each such entry gives one line "<path>: <reason>".
std::vector<std::string> tighten_tree(const std::filesystem::path& root);

// Writes all of `text` to `fd`, retrying short and interrupted writes.
bool write_all(int fd, std::string_view text);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace private_files
