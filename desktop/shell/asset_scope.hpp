// The asset protocol's scope: the web view may read local files through the
// "asset" scheme only below the playback cache and below the resource
// folder. A request names a file by its percent-encoded absolute path; the
// path is decoded, refused when it is not absolute or carries "..", a NUL or
// a broken escape, then resolved with every symbolic link followed, and
// served only when the resolved file is a regular file inside a resolved
// root, so neither a "../" nor a link can lead out of the scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asset_scope {

// Percent-decoding; nothing for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The canonical file for a request path, or nothing when it is refused.
std::optional<std::filesystem::path> resolve(std::string_view request_path,
                                             const std::vector<std::filesystem::path>& roots);

// The scope's roots: <local data>/playback-cache and the resource folder.
std::vector<std::filesystem::path> roots(const std::filesystem::path& local_data_dir,
                                         const std::filesystem::path& resource_dir);

}  // namespace asset_scope
