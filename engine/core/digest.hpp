// SHA-256 identities of files and bytes (model files, library files).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace digest {

// Size of the pieces a file is read in.
inline constexpr std::size_t kReadChunk = 1 << 20;

// Lower-case hexadecimal SHA-256 of a file's bytes, read in 1 MiB pieces.
// Throws errors::Error with code "not_found", "permission_denied" or
// "io_error" when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// The same, calling `before_piece` before every read of a piece (also before
// the final read that finds the end), so that a caller can stop between
// pieces by throwing from it.
std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& before_piece);

// Lower-case hexadecimal SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);

}  // namespace digest
