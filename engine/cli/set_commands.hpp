// The set and catalogue commands: build (an ordered harmonic set with its
// transition labels and statistics), export (a set in one of seven DJ
// formats), dedup (one track per duplicate group) and analyze-catalog
// (catalogue statistics). Each reads a JSON track list from --data (a file,
// or "-" for standard input) and answers with exactly one JSON line on
// standard output, written only after all work has succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/zelto_cli.hpp"
#include "core/input_file.hpp"

namespace set_commands {

using json = nlohmann::ordered_json;

inline constexpr std::string_view INVALID_HARMONIC_REASON = "Metadata armónica incompleta";
// A track whose danceability the build reads (order signal "energy_dance",
// crowd-psychology scoring) but that holds no number there.
inline constexpr std::string_view INVALID_DANCEABILITY_REASON = "Bailabilidad no numérica";
// A track list whose paths cannot be handed to the system.
inline constexpr std::string_view MSG_PATH_NUL =
    "Una canción del set tiene un carácter nulo (U+0000) en su ruta; no se puede exportar.";
inline constexpr std::string_view MSG_NO_VIRTUALDJ_FOLDER =
    "No se encontró la carpeta de VirtualDJ. Abre VirtualDJ una vez y vuelve a exportar.";
inline constexpr std::string_view MSG_NO_SERATO_FOLDER = "No se encontró la carpeta de Serato";

// The pre-filter of the build: no conflict, no key error, a positive finite
// BPM and energy, a usable Camelot code.
bool is_positive_finite(const json& value);
bool has_usable_camelot(const json& value);
bool has_valid_harmonic_metadata(const json& track);
// The pre-filter plus what the set builder needs to read a track without
// failing (the Camelot code as text, a danceability it reads as a number or
// null): a track that fails it is rejected on its own, with the reason,
// instead of ending the whole build. Nothing for a track the build takes.
std::optional<std::string_view> rejection_reason(const json& track, bool reads_danceability);

// (quality, label) of the step from `prev` to `curr`.
std::pair<std::string, std::string> classify_transition(const json& prev, const json& curr);

// The T rule: same code, one or two steps round the wheel, or the relative key.
bool _in_t(const std::string& a, const std::string& b);
// The set statistics of the ordered entries over the pool they came from.
json _compute_set_stats(const std::vector<json>& ordered_tracks, const std::vector<json>& all_tracks);

// The track list of a request document: an array as it is, an object's
// "tracks" (an empty list without it). Fails for anything else, and for a
// track whose "path" holds a NUL.
std::vector<json> track_list(json document);
// The most --data reads, from a file or standard input: the limit of every
// input file of the command line.
inline constexpr std::uint64_t MAX_DATA_BYTES = input_file::MAX_BYTES;

// A --data refused before it is parsed: one that holds more than
// MAX_DATA_BYTES ("data_too_large"), or a path that is not a file and might
// never end (a pipe, a device, a folder: "data_not_a_file").
class RequestRefused : public std::runtime_error {
 public:
  RequestRefused(const std::string& message, std::string code) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Reads --data: standard input for "-", else the named UTF-8 file, at most
// MAX_DATA_BYTES either way.
json read_request(const std::string& data);

// The commands; each writes its answer line on standard output.
void cmd_build(const zelto_cli::Args& args);
void cmd_export(const zelto_cli::Args& args);
void cmd_dedup(const zelto_cli::Args& args);
void cmd_analyze_catalog(const zelto_cli::Args& args);

// Runs one of the commands; a --data it refused becomes its error answer,
// {"error": ..., "code": ...} with status 0 like the commands' other refusals.
void run_command(void (*command)(const zelto_cli::Args&), const zelto_cli::Args& args);

}  // namespace set_commands
