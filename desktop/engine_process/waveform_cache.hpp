// Waveform peaks of one audio file for the front end's overview: computed by
// the engine's `waveform` sub-command and kept as one small JSON file per
// (file identity, resolution) in the `waveforms` folder of the application
// data folder, named by a 64-bit FNV-1a hash of the lower-cased path, the
// file's size and modification time, and the number of peaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "shell/app_handle.hpp"

namespace waveform_cache {

inline constexpr std::uint64_t kDefaultPoints = 1024;
inline constexpr std::uint64_t kMinPoints = 64;
inline constexpr std::uint64_t kMaxPoints = 4096;
inline constexpr std::string_view kFolderName = "waveforms";
inline constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// A command failure; what() is the command's error text.
class WaveformError : public errors::Error {
 public:
  explicit WaveformError(const std::string& text) : errors::Error(text) {}
};

// 1024 when absent, else clamped to 64..4096.
std::uint64_t effective_points(std::optional<std::uint64_t> points);

// The cache key of an audio file's identity and resolution.
std::uint64_t cache_key(std::string_view audio_path, std::uint64_t size, std::uint64_t mtime_ms, std::uint64_t points);
// 16 lower-case hexadecimal digits and ".json".
std::string cache_file_name(std::uint64_t key);

// Nothing when `text` is exactly one JSON value of the payload's form
// (followed by white space at most), else the reason.
std::optional<std::string> check_payload(std::string_view text);

// The peaks as the JSON text of the payload, from the cache or a fresh
// engine run. Throws WaveformError.
std::string get_waveform(app_handle::AppHandle& app, const std::string& audio_path, std::optional<std::uint64_t> points);

}  // namespace waveform_cache
