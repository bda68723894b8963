// The audio inventory of an analysis: the fixed list of audio files it
// covers, each with the identity (size, modification time in nanoseconds)
// that ties cached values and prepared results to one version of the file.
// Built once at the start of a preparation, from a music folder or from an
// explicit list of paths (the tracks of chosen DJ playlists); the connector
// probe uses the same collection.
//
// A path is kept as the file system's bytes, whether or not they are UTF-8:
// a name written in another encoding (Latin-1) travels to the engine in the
// programs' one form for such bytes (textfmt's \udcXX escapes) and is
// analysed like any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace audio_inventory {

inline constexpr std::size_t kMaxPathList = 100000;
inline constexpr int kMaxDepth = 64;  // sub-folder levels below the chosen folder

struct AudioIdentity {
  std::string path;  // absolute
  std::uint64_t size_bytes = 0;
  std::uint64_t mtime_ns = 0;  // since 1970-01-01 UTC
  bool operator==(const AudioIdentity&) const = default;
};

// A path of a path list that is not in the inventory, and why: "missing"
// (no file there), "not_a_file" (a folder, a FIFO ...), "not_audio" (not a
// format the analysis reads), "unreadable" (its status cannot be read),
// "not_absolute". A path given twice is in the inventory once, not skipped.
struct SkippedPath {
  std::string path;
  std::string reason;
  bool operator==(const SkippedPath&) const = default;
};

struct Inventory {
  std::vector<AudioIdentity> files;
  std::vector<SkippedPath> skipped;  // path-list mode only, in the list's order
};

// The collection's failure, carrying its text ("prepared_contract_invalid",
// "analysis_inventory_changed", "Carpeta no encontrada: <folder>",
// "read_dir: <system error>", the error in the DJ's words).
class InventoryError : public errors::Error {
 public:
  explicit InventoryError(const std::string& text) : errors::Error(text) {}
};

// True when the final component is a normal name whose extension (after the
// last ".", the dot not first) is a supported audio format, ASCII case ignored.
bool is_supported_audio_path(const std::filesystem::path& path);

// The identity of one file, links followed; nothing when it cannot be
// queried or its modification time is before 1970 or unusable.
std::optional<AudioIdentity> file_identity(const std::filesystem::path& path);

// Folder mode (`paths` absent) or path-list mode, where every path that
// cannot be analysed is named in `skipped`. Throws InventoryError.
Inventory collect_audio_inventory(const std::string& folder, bool recursive,
                                  const std::optional<std::vector<std::string>>& paths);

}  // namespace audio_inventory
