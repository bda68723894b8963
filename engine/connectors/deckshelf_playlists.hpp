// The playlist importers: the playlists and crates of rekordbox, Serato,
// djay Pro and VirtualDJ, each read into one playlist record of local audio
// files, with the entries that cannot be analysed counted and explained.
//
// They only read. SQLite libraries open through open_readonly_sqlite; the
// encrypted rekordbox library only as a disposable snapshot in a private
// folder removed on every path; VirtualDJ lists are streamed with expat (no
// DTD, no external entity, the amplification guard on) from a folder walk
// that follows no link. An entry that is a network path on Windows is never
// opened, not even to test that it exists.
//
// Units: deckshelf_playlists.cpp (records, rekordbox, Serato),
// deckshelf_playlists_djay.cpp (djay Pro), deckshelf_playlists_vdj.cpp
// (VirtualDJ).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/deckshelf.hpp"

namespace deckshelf {

// The most playlists a listing of one library holds. A library of more:
// djay Pro's, rekordbox's and Serato's listings keep the newest (by the
// library's own order of its records, where a new playlist, an export's
// among them, comes last), VirtualDJ's the first in the folders' order;
// either lists them in its usual order and notes how many were left out
// (deckbridge::note_left_out).
inline constexpr std::size_t MAX_PLAYLISTS = 2000;
inline constexpr std::size_t MAX_PLAYLIST_ENTRIES = 20000;
inline constexpr std::size_t MAX_MISSING_ITEMS = 200;
inline constexpr std::uintmax_t MAX_LIST_FILE_BYTES = 33554432;
inline constexpr std::array<std::string_view, 8> PLAYLIST_AUDIO_EXTENSIONS{".mp3", ".wav",  ".flac", ".m4a",
                                                                         ".aiff", ".aif", ".ogg",  ".wma"};
inline constexpr const char* _DJAY_ROOT_PLAYLIST = "mediaItemPlaylist-root";
// How deep a listing follows a playlist tree: a playlist is listed under at
// most MAX_FOLDER_DEPTH folders whose names, joined, take at most
// MAX_FOLDER_TEXT_BYTES. One deeper is not listed, nor anything below it,
// and the read notes deckbridge::kPlaylistsTooDeep.
inline constexpr std::size_t MAX_FOLDER_DEPTH = 64;
inline constexpr std::size_t MAX_FOLDER_TEXT_BYTES = 4096;

// Serato's crate tables and the columns read from them, in check order.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> _SERATO_CRATE_COLUMNS = {
    {"space", {"id", "name"}},
    {"container", {"id", "parent_id", "name", "type", "list_order", "space_id"}},
    {"location_container", {"id", "container_id"}},
    {"container_asset", {"id", "asset_id", "location_container_id", "list_order"}},
    {"asset", {"id", "location_id"}},
};
inline constexpr std::int64_t _SERATO_CRATE = 1;
inline constexpr std::int64_t _SERATO_ROOT = 0;
inline constexpr const char* kSeratoCollation = "serato_asset_string_comparator";

// rekordbox's playlist tree and entries.
inline constexpr const char* kPlaylistTable = "DjmdPlaylist";
inline constexpr const char* kSongPlaylistTable = "DjmdSongPlaylist";

// ---- Records ----------------------------------------------------------------------------------

struct MissingItem {
  std::string name;
  std::string reason;  // not_local, network_path, unsupported_format, duplicate, not_found, over_limit
  std::optional<std::int64_t> count{};  // only on "over_limit"
  bool operator==(const MissingItem&) const = default;
};

struct PlaylistRecord {
  std::string brand;
  std::string id;
  std::string name;
  std::string folder;
  std::vector<std::string> tracks;
  std::int64_t missing = 0;
  std::vector<MissingItem> missing_items;  // written only when missing != 0
  // {brand, id, name, folder, tracks, missing[, missing_items]}.
  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json to_json(const std::vector<PlaylistRecord>& records);

// The folder paths of one walk of a playlist tree. Each path is a node that
// names its parent's node and adds one name, so that everything below a
// folder shares its path instead of copying it: a walk costs memory in
// proportion to the folders it enters, whatever their nesting and names.
class FolderPaths {
 public:
  static constexpr std::size_t kTop = static_cast<std::size_t>(-1);  // the empty path, at the top level

  // The path `parent` extended by `name`, or no value when that path passes
  // the listing's limits (MAX_FOLDER_DEPTH, MAX_FOLDER_TEXT_BYTES).
  std::optional<std::size_t> extend(std::size_t parent, std::string name);
  // The path's names, outermost first, joined with " / " ("" for kTop).
  std::string text(std::size_t path) const;

 private:
  struct Node {
    std::size_t parent;
    std::string name;
    std::size_t depth;  // names on the path
    std::size_t bytes;  // of its text
  };
  std::vector<Node> nodes_;
};

// The text of an identifier or name as a library stores it: absent gives "",
// numbers their decimal text.
std::string _playlist_text(const Value& value);

// Whether a path is a network path under Windows rules (always false on macOS).
bool _is_network_path(const std::optional<std::string>& path);
// Why an entry is not a track, or no value when it is one.
std::optional<std::string> _missing_reason(const std::optional<std::string>& path, const std::set<std::string>& seen);
// Of `count` playlists in listing order, each aged by `age` (larger: newer;
// equal ages: the later one newer), the positions of the MAX_PLAYLISTS
// newest, in listing order; the rest are noted as left out.
std::vector<std::size_t> _newest_listed(std::size_t count, const std::function<std::int64_t(std::size_t)>& age);
// One playlist record from the library's location values of its entries.
PlaylistRecord _playlist(std::string_view brand, const Value& playlist_id, const Value& name, const std::string& folder,
                         const std::vector<Value>& entries);

// ---- rekordbox -----------------------------------------------------------------------------------

// Records of the normal playlists of plain rows (no file is touched but the
// existence checks of the entries). ConnectorProbeFailure "unsupported_schema"
// when a row lacks a field read without a default.
std::vector<PlaylistRecord> rekordbox_playlists_from_rows(const std::vector<Row>& playlists,
                                                          const std::vector<Row>& songs,
                                                          const std::vector<Row>& contents);
// The normal playlists of a master database, read from a disposable snapshot.
std::vector<PlaylistRecord> rekordbox_playlists(const fs::path& master_path);

// ---- Serato ------------------------------------------------------------------------------------

std::vector<PlaylistRecord> serato_playlists(const fs::path& db_path);

// ---- djay Pro ----------------------------------------------------------------------------------

std::vector<PlaylistRecord> djay_playlists(const fs::path& db_path);

// ---- VirtualDJ ---------------------------------------------------------------------------------

std::vector<fs::path> virtualdj_list_dirs();
// The lists read; each list that cannot be read is noted as unreadable
// (deckbridge::note_unreadable) instead.
std::vector<PlaylistRecord> virtualdj_lists(const std::vector<fs::path>& dirs);
// What one list file gave: its song paths in list order (absent where a song
// has no path); or none, because its root is not a list's (a filter folder)
// or because it cannot be read (not well-formed XML, an encoding the parser
// does not read, too large, not a regular file, an error of the system).
struct ListFile {
  enum class Kind { list, not_a_list, unreadable };
  Kind kind = Kind::list;
  std::vector<Value> entries;
};
ListFile _virtualdj_list_entries(const fs::path& path);

}  // namespace deckshelf
