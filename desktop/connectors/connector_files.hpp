// File helpers of connector maintenance. A file that other processes may
// read is replaced, never written in place: the bytes go to ".tmp" plus six
// random letters or digits in the same folder, are flushed, and the
// temporary file is renamed over the target. Small JSON files of the patch
// store are read only when they are regular files themselves (links are
// not followed) of at most 65,536 bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace connector_files {

inline constexpr std::size_t kMaxSmallJsonBytes = 65536;

// ".tmp" followed by six random letters or digits.
std::string temp_name();

// Writes `bytes` to a temporary file in `path`'s folder (which must exist),
// flushes it to the device and renames it onto `path`. The temporary file
// is removed on failure; the error, or nothing on success.
std::optional<std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file (not a link) of at most `limit`
// bytes; nothing otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The JSON value of a regular file (not a link) of at most 65,536 bytes.
std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& path);

// Whether the path names something, a dangling link included.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace connector_files
