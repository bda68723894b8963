// The playback cache: the web view may read local files only below the
// resource folder and the "playback-cache" folder of the local-data folder.
// `prepare_audio_asset` checks that a file is an audio file of a supported
// kind (by extension and by its first bytes), places a copy in that folder
// under a name derived from its path, size and modification time, and
// answers the copy's path. A housekeeping pass at every start empties the
// cache once it has grown past 2 GiB and deletes waveform files older than
// 90 days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace playback_cache {

inline constexpr std::string_view kCacheDirName = "playback-cache";
inline constexpr std::string_view kWaveformDirName = "waveforms";
inline constexpr std::uint64_t kMaxCacheBytes = 2'147'483'648ULL;  // bytes: above this the cache is emptied
inline constexpr std::int64_t kWaveformMaxAgeSeconds = 7'776'000;   // 90 days
inline constexpr std::size_t kSignatureBytes = 16;                   // bytes read for the signature

// The error code of a file this account may not read, or whose folder it
// may not enter ("audio_permission_denied: " and the system's reason); a
// file that is not there fails with "audio_metadata: " and the reason.
inline constexpr std::string_view kPermissionDenied = "audio_permission_denied";

// A failure of the command; what() is its error text.
class AssetError : public errors::Error {
 public:
  AssetError(const std::string& code, const std::string& reason = {});
};

// 64-bit FNV-1a with the standard offset basis and prime.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t seed = 0xcbf29ce484222325ULL);

// The lower-cased extension of a file name ("Track.MP3" -> "mp3"), or
// "audio" when it has none (a leading dot alone is no extension).
std::string cache_extension(const std::filesystem::path& source);

// Whether the first bytes fit the extension's signature.
bool signature_matches(std::string_view extension, std::string_view head);

// "<16 hex digits>.<extension>" for (path text, size, mtime in ms).
std::string cache_file_name(std::string_view source_path, std::uint64_t size, std::uint64_t mtime_ms,
                            const std::filesystem::path& source);

// The whole command: checks the file, copies it into the cache folder below
// `local_data_dir`, returns the copy's path. Throws AssetError.
std::filesystem::path prepare_audio_asset(const std::string& audio_path, const std::filesystem::path& local_data_dir);

// Puts the source's content at `cache_path` (hard link, else a copy through
// a temporary name and a rename); a source that is a symbolic link is cached
// as the file it leads to. Throws AssetError.
void copy_into_playback_cache(const std::filesystem::path& source, const std::filesystem::path& cache_path);

struct FileInfo {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type mtime;
};

// Regular files directly in `folder`; links are not followed and not listed.
std::vector<FileInfo> list_regular_files(const std::filesystem::path& folder);

// The housekeeping pass over the data folder and the local-data folder
// (the playback cache's old place, its size bound, old waveforms). Only
// what the program made there goes: files of its names, plain and the
// DJ's, judged through the folder's handle; a copy still being made is
// left to its run. What it cannot remove is left and said once on the
// error output.
void sweep_app_caches(const std::filesystem::path& data_dir, const std::filesystem::path& local_data_dir,
                      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace playback_cache
