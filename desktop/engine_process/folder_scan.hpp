// The folder scan before an analysis: the audio files of a folder (its top
// level, or every subfolder down to 64 levels, never through a link to a
// folder), by the name's extension, sorted by path, without the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace folder_scan {

inline constexpr int kMaxDepth = 64;
inline constexpr std::string_view kExtensions[] = {"mp3", "wav", "flac", "m4a", "aiff", "aif", "ogg", "wma"};

struct AudioFileEntry {
  std::string path;      // invalid UTF-8 replaced
  std::string filename;  // the last component, invalid UTF-8 replaced
  std::string ext;       // "." and the extension in ASCII lower case
  bool operator==(const AudioFileEntry&) const = default;
};

// "Carpeta no encontrada: <folder>" or "read_dir: <reason>" (in the DJ's words).
class ScanError : public errors::Error {
 public:
  explicit ScanError(const std::string& text) : errors::Error(text) {}
};

// The last component of a path when it is an ordinary name (trailing
// separators and inner "." components ignored); nothing for "/", "." or a
// path ending in "..".
std::optional<std::string> last_name(std::string_view path);

// The entry of a path whose name has a supported extension; looks at the
// name only.
std::optional<AudioFileEntry> is_supported_audio_path(std::string_view path);

// The audio files of the folder, sorted by path. Throws ScanError.
std::vector<AudioFileEntry> walk_audio_files(const std::string& folder, bool recursive);

// The command's reply: {count, files, folder, folder_name, recursive} as
// compact JSON text. Throws ScanError.
std::string scan_folder(const std::string& folder, bool recursive);

}  // namespace folder_scan
