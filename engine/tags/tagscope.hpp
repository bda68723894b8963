// Tag metadata: BPM and Camelot key from a file's name and tags, energy from
// the tags (with the conventions of Mixed In Key and rekordbox), and the
// immutable tag snapshot that the first phase of a prepared analysis reads
// once per file. Nothing here decodes audio or writes a file, and nothing
// keeps state between calls: every function may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tags/tag_reader.hpp"

namespace tagscope {

// Source labels of the metadata triple.
inline constexpr std::string_view SOURCE_FILENAME = "nombre";
inline constexpr std::string_view SOURCE_TAGS = "tags";

// Energy source labels.
inline constexpr std::string_view ENERGY_SOURCE_MIXEDINKEY = "mixedinkey";
inline constexpr std::string_view ENERGY_SOURCE_REKORDBOX = "rekordbox-tag";
inline constexpr std::string_view ENERGY_SOURCE_TAG = "tag";

// Source token of BPM and key in a tag snapshot.
inline constexpr std::string_view SNAPSHOT_SOURCE = "tag";

// Accepted BPM ranges: file names and normalised tag fields, and the raw
// ID3 tempo frame.
inline constexpr int BPM_MIN = 60;
inline constexpr int BPM_MAX = 200;
inline constexpr int RAW_BPM_MIN = 20;
inline constexpr int RAW_BPM_MAX = 300;

// Energy scales: the standard 1..10 scale and rekordbox's 1..5 scale, which is
// doubled.
inline constexpr double ENERGY_MAX = 10.0;
inline constexpr double REKORDBOX_ENERGY_MAX = 5.0;
inline constexpr double REKORDBOX_ENERGY_MULTIPLIER = 2.0;

// BPM (whole number), Camelot code ("1A".."12B") and the label of where they
// came from. The label is present exactly when one of the values is.
// Unpacks as `auto [bpm, camelot, source] = ...`.
struct MetadataTriple {
  std::optional<int> bpm;
  std::optional<std::string> camelot;
  std::optional<std::string> source;
  bool operator==(const MetadataTriple&) const = default;
};

// BPM and Camelot code written into a file name stem (no folder, no
// extension): "128 - 8A - Artist - Title", "8A - 128 - ...", or a code and a
// tempo anywhere as words of their own. Gives (bpm, code, "nombre"),
// (none, code, "nombre") or nothing at all; never a BPM without a code.
MetadataTriple extract_from_filename(std::string_view stem);

// BPM and Camelot code from the file's tags: first the normalised fields,
// then, unless both were found, the raw entries (tempo and key frames, Mixed
// In Key's key object, the comment). Never throws for any file: an
// unreadable, missing or untagged file gives the triple of absents.
MetadataTriple extract_from_tags(const std::filesystem::path& file_path);

// Energy level (1.0..10.0, one decimal) with the label of the convention
// that supplied it.
struct EnergyReading {
  std::optional<double> level;
  std::optional<std::string> source;
  bool operator==(const EnergyReading&) const = default;
};

struct WithSource {};
inline constexpr WithSource with_source{};

// Energy level from the tags, searched in a fixed order of six sources (text
// frames, ratings, plain fields, MP4 freeform items, comments, Mixed In Key's
// energy object); the first valid level wins. Never throws for any file.
std::optional<double> extract_energy_from_tags(const std::filesystem::path& file_path);
// The same with its source label: `extract_energy_from_tags(path, with_source)`.
EnergyReading extract_energy_from_tags(const std::filesystem::path& file_path, WithSource);

// A level on the standard 1..10 scale, rounded to one decimal; no value for
// text that is not a plain decimal number or a number outside the scale.
std::optional<double> parse_standard_energy(std::string_view raw);
std::optional<double> parse_standard_energy(double raw);
// A level on rekordbox's 1..5 scale, doubled onto 2..10 and rounded to one
// decimal; no value otherwise.
std::optional<double> parse_rekordbox_energy(std::string_view raw);
std::optional<double> parse_rekordbox_energy(double raw);

// One read of a file's tag values. A value type: copies never change.
struct TagSnapshot {
  std::optional<int> bpm;
  std::optional<std::string> bpm_source;     // "tag" with bpm
  std::optional<std::string> camelot;
  std::optional<std::string> key_source;     // "tag" with camelot
  std::optional<double> energy;              // 1.0..10.0, one decimal
  std::optional<std::string> energy_source;  // "mixedinkey", "rekordbox-tag" or "tag"
  std::optional<std::int64_t> duration_ms;   // only when asked for and known
  bool operator==(const TagSnapshot&) const = default;
};

struct SnapshotOptions {
  // Also read the audio stream's length.
  bool include_duration = false;
};

// BPM, key, energy and (when asked) the stream length of one file, from one
// read of its tags. A missing, unreadable or untagged file gives absent
// values; it never throws for a property of the file.
TagSnapshot read_tag_snapshot(const std::filesystem::path& file_path, SnapshotOptions options = {});

// The same two searches over a file already read (no value: not a
// recognised format), so that one read serves both.
MetadataTriple extract_from_tag_file(const std::optional<tagreader::TagFile>& file);
EnergyReading extract_energy_from_tag_file(const std::optional<tagreader::TagFile>& file);

namespace detail {

// The value rounded to one decimal when minimum 1.0 <= value <= `maximum`,
// after multiplying by `multiplier`.
std::optional<double> parse_numeric_energy(std::string_view raw, double maximum, double multiplier = 1.0);

// "rekordbox-tag" when the case-folded label contains "energylevel",
// "mixedinkey" when it contains "energy level", else "tag".
std::string energy_tag_source(std::string_view label);

// A BPM text read as a decimal number and rounded to a whole number (ties to
// even); no value for other text, NaN or infinity.
std::optional<double> parse_bpm_text(std::string_view text);

// Whole milliseconds of a stream length in seconds (ties to even); no value
// unless the length is finite and above zero.
std::optional<std::int64_t> duration_ms_from_seconds(double seconds);

// Standard Base64 with characters outside the alphabet ignored; no value on
// a wrong length or padding.
std::optional<std::string> decode_base64_lenient(std::string_view text);

}  // namespace detail

}  // namespace tagscope
