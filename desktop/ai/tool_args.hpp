// The arguments of the AI tools: the one typed reader through which every
// tool reads each of its arguments; which music (a folder, a list of files or
// a DJ program's playlist) and where BPM, key and energy come from, with
// their defaults; plus the small value helpers the tools share. A bad
// argument is a ToolFailure "invalid_arguments" whose Spanish message names
// the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool_args {

// Reads the arguments of one tool call (or the members of one object among
// them, whose names then carry `prefix`, as "playlist."). An argument that
// is missing or null is absent; one of the kind asked for gives its value;
// one of any other kind is refused, never taken as absent or as a default:
// "invalid_arguments" with "`<prefix><name>` debe ser <what>.", where `what`
// is the kind ("un texto", "true o false", ...) or the argument's own
// accepted values, or with `refusal` when the tool has its own message.
// Arguments that are not an object hold no argument at all. The reader
// refers to the arguments it was given: they must outlive it.
class ToolArguments {
 public:
  explicit ToolArguments(const nlohmann::json& arguments, std::string prefix = {});

  // The text trimmed; a blank text counts as absent.
  std::optional<std::string> text(std::string_view name, std::string_view what = "un texto",
                                  std::string_view refusal = {}) const;
  std::optional<bool> flag(std::string_view name) const;
  // Any JSON number, as a double.
  std::optional<double> number(std::string_view name, std::string_view what = "un número") const;
  // A JSON integer that is not negative.
  std::optional<std::uint64_t> whole(std::string_view name, std::string_view what = "un número entero") const;
  // A list whose every element is a text, each trimmed (blank ones stay as
  // empty texts).
  std::optional<std::vector<std::string>> texts(std::string_view name,
                                                std::string_view what = "una lista de textos") const;
  // An object, read by a reader of its own whose names carry "<name>.".
  std::optional<ToolArguments> object(std::string_view name, std::string_view what = "un objeto") const;

  // "`<prefix><name>`", and "`<prefix><name>` debe ser <what>."
  std::string quoted(std::string_view name) const;
  std::string must_be(std::string_view name, std::string_view what) const;

 private:
  const nlohmann::json* present(std::string_view name) const;
  [[noreturn]] void refuse(std::string_view name, std::string_view what, std::string_view refusal = {}) const;
  const nlohmann::json* arguments_;  // the caller's, which outlives the reader; none when not an object
  std::string prefix_;
};

struct FolderInput {
  std::string path;
  bool recursive = true;
};
// A path an MCP client handed back as it was shown: the real path (or the
// path unchanged, when it names no file), or, where two or more entries of
// one folder on the way are shown alike, those entries' paths in `sharing`.
struct ShownPath {
  std::string path;
  std::vector<std::string> sharing;
  bool operator==(const ShownPath&) const = default;
};

struct FilesInput {
  std::vector<std::string> paths;
  std::vector<ShownPath> shared;  // tracks asked for by a name several files share
};
struct PlaylistInput {
  std::string software;  // "rekordbox", "virtualdj", "serato", "djay"
  std::string playlist_id;
};
using AnalysisInput = std::variant<FolderInput, FilesInput, PlaylistInput>;

// An MCP client reads a name whose bytes are not UTF-8 with each such byte
// as U+FFFD, and may hand that text back: the path of the real file or
// folder it was shown for, where exactly one entry of each folder on the way
// is shown so; the entries shown alike where several are (`sharing`); the
// path unchanged otherwise (it then names no file).
ShownPath real_path_of_shown(const std::string& path);
// A name with each byte that is not UTF-8 written as "\xNN", so that names
// an MCP client is shown alike can be told apart.
std::string with_visible_bytes(std::string_view bytes);
// What the answer says of a path whose shown name several entries share:
// the path as shown and each entry, its bytes that are not UTF-8 as \xNN,
// and what to do.
std::string shared_name_message(const ShownPath& shown);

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

// What `path` must be, in the messages that refuse it.
inline constexpr std::string_view kPathKind = "un texto con la ruta absoluta de una carpeta";

// The trimmed `path`, absent when it is missing, null or blank; a `path` of
// another kind is refused.
std::optional<std::string> read_path_argument(const nlohmann::json& arguments);
AnalysisInput parse_analysis_input(const nlohmann::json& arguments);
// The playlist of a DJ program named by the members `software` and
// `playlist_id` of an object; the messages name them as the reader does
// ("playlist.software" inside `build_set`'s arguments, "software" for
// `read_dj_playlist`, whose arguments are the playlist).
PlaylistInput parse_playlist_arguments(const ToolArguments& object);
AnalysisSources parse_analysis_sources(const nlohmann::json& arguments, const AnalysisInput& input);

// Absent (missing, null, blank) or the trimmed text when it is one of
// `accepted`; any other value, a text or not, is refused with the list:
// "`<name>` debe ser uno de: a, b, c.".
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
