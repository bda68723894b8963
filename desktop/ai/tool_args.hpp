// The arguments of the AI tools that read music: which music (a folder, a
// list of files or a DJ program's playlist) and where BPM, key and energy
// come from, with their defaults; plus the small value helpers the tools
// share. A bad argument is a ToolFailure "invalid_arguments" whose Spanish
// message names the argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool_args {

struct FolderInput {
  std::string path;
  bool recursive = true;
};
struct FilesInput {
  std::vector<std::string> paths;
};
struct PlaylistInput {
  std::string software;  // "rekordbox", "virtualdj", "serato", "djay"
  std::string playlist_id;
};
using AnalysisInput = std::variant<FolderInput, FilesInput, PlaylistInput>;

struct AnalysisSources {
  std::string bpm, key, energy;
  std::optional<std::string> missing_data;  // "use_zelto" or "discard"
  bool chosen_by_dj = false;
  bool bpm_given = false, key_given = false, energy_given = false;
  bool operator==(const AnalysisSources&) const = default;
};

inline constexpr std::string_view kPathNotAbsolute = "`path` debe ser una ruta absoluta.";
// How the messages that refuse a path holding a NUL name that character.
inline constexpr std::string_view kNulCharacter = "el carácter nulo (U+0000)";

std::optional<std::string> read_path_argument(const nlohmann::json& arguments);
AnalysisInput parse_analysis_input(const nlohmann::json& arguments);
// The playlist of a DJ program named by the members `software` and
// `playlist_id` of an object; the messages name them after `prefix`
// ("playlist." inside `build_set`'s arguments, nothing for
// `read_dj_playlist`, whose arguments are the playlist).
PlaylistInput parse_playlist_arguments(const nlohmann::json& object, std::string_view prefix);
AnalysisSources parse_analysis_sources(const nlohmann::json& arguments, const AnalysisInput& input);

// Absent (not an object, missing, not a text, blank) or the trimmed text
// when it is one of `accepted`; else "invalid_arguments".
std::optional<std::string> optional_choice_argument(const nlohmann::json& arguments, const std::string& name,
                                                    const std::vector<std::string>& accepted);

// Two leading characters, each "/" or "\": a network share.
bool is_network_path(std::string_view text);
// "djay Pro", "Serato", "Rekordbox", "VirtualDJ", "Mixed In Key", else "Zelto".
std::string source_label(std::string_view token);
// "a, b ni c" for the separator "ni".
std::string join_with_last(const std::vector<std::string>& items, std::string_view separator);

// Wheel number 1..12 and letter, from a trimmed, upper-cased code.
std::optional<std::pair<int, char>> parse_camelot_code(std::string_view text);
// A track that can take part in a set: usable Camelot, positive BPM and energy.
bool is_usable_track(const nlohmann::json& track);
// The text "title" of every object element, in order.
std::vector<std::string> collect_titles(const nlohmann::json* list);

// The cache key of an input: {"Folder":{…}}, {"Files":[…]} or {"Playlist":{…}}.
std::string serialise_input(const AnalysisInput& input);
// A stored run serves a new request: every source the new request names
// and its `missing_data` are the stored ones.
bool sources_match(const AnalysisSources& wanted, const AnalysisSources& stored);

}  // namespace tool_args
