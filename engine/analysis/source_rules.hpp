// The value rules of the DJ-library sources that the track analysis applies
// to every track: a number taken only when finite, a source choice reduced to
// its brand token, and the choice of BPM, key and energy among a DJ program's
// library, the file's tags and name, and the audio. They read no library
// themselves; the facade binds them under the library module's names until
// that module supplies its own, and the library lookup itself
// (`resolve_external_metadata`) answers only when no library is named.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace source_rules {

using Record = nlohmann::ordered_json;

// The brand tokens, in the order the libraries are queried.
inline constexpr std::string_view AUDIO = "audio";
inline constexpr std::string_view MIXEDINKEY = "mixedinkey";
inline constexpr std::array<std::string_view, 4> LIBRARY_BRANDS{"serato", "rekordbox", "virtualdj", "djay"};

// The last piece of a path's text split at every "/" and "\\", so that a
// path written with either separator gives its file name on every platform.
std::string windows_safe_basename(std::string_view path);

// Null for null; otherwise the value as a double, null when it is not a
// number (a numeric text counts), NaN or infinite. Booleans count as 0/1.
std::optional<double> finite_or_none(const Record& value);

// "serato", "rekordbox", "virtualdj", "djay" ("djaypro" too), "mixedinkey" or
// "audio" for a choice after trimming, lower-casing and removing "_" and "-";
// anything else (and null or empty) is "audio".
std::string normalize_metadata_source(const std::optional<std::string>& choice);

struct Pick {
  Record value;
  Record token;
};

Pick choose_bpm_for_source(std::string_view source, const Record& external, const Record& tag_bpm,
                           const Record& filename_bpm, const Record& audio_bpm, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source);
Pick choose_key_for_source(std::string_view source, const Record& external, const Record& tag_camelot,
                           const Record& filename_camelot, const Record& audio_camelot, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source);
Pick choose_energy_for_source(std::string_view source, const Record& external, const Record& tag_energy,
                              const Record& audio_energy);

// The library records of the brands among `choices` (normalised first): an
// empty record when no library brand is chosen. A chosen library needs the
// library readers, which fail with keyhub::ModuleUnavailable "deckshelf"
// until they are part of the build.
Record resolve_external_metadata(const std::filesystem::path& file_path, const std::vector<std::string>& choices);

}  // namespace source_rules
