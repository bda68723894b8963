// The Camelot wheel: the fixed tables between note names, modes and Camelot
// codes, key-name conversion, the interface's sort value, the four levels of
// harmonic compatibility, and BPM outliers of a group of tracks.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace camelot {

inline constexpr std::size_t kKeyCount = 24;

// Fixed-capacity text usable in constant expressions (derived table values).
struct Text {
  std::array<char, 16> buf{};
  std::size_t len = 0;
  constexpr std::string_view view() const { return {buf.data(), len}; }
  constexpr operator std::string_view() const { return view(); }
};

// A keyed table that keeps the row order of the master table.
template <class Value>
struct Table {
  std::array<std::string_view, kKeyCount> keys{};
  std::array<Value, kKeyCount> values{};

  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  struct Iterator {
    const Table* t;
    std::size_t i;
    constexpr Entry operator*() const { return {t->keys[i], std::string_view(t->values[i])}; }
    constexpr Iterator& operator++() {
      ++i;
      return *this;
    }
    constexpr bool operator==(const Iterator& o) const { return i == o.i; }
  };
  constexpr Iterator begin() const { return {this, 0}; }
  constexpr Iterator end() const { return {this, kKeyCount}; }
  constexpr std::size_t size() const { return kKeyCount; }

  constexpr std::optional<std::string_view> find(std::string_view key) const {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (keys[i] == key) return std::string_view(values[i]);
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view key) const { return find(key).has_value(); }
  // Throws std::out_of_range for a key that is not in the table.
  std::string_view at(std::string_view key) const;
};

// The master table: (note name, mode word) -> Camelot code, in row order.
struct CamelotMapRow {
  std::string_view note;
  std::string_view mode;
  std::string_view code;
};

struct CamelotMap {
  std::array<CamelotMapRow, kKeyCount> rows;
  constexpr auto begin() const { return rows.begin(); }
  constexpr auto end() const { return rows.end(); }
  constexpr std::size_t size() const { return kKeyCount; }
  constexpr std::optional<std::string_view> find(std::string_view note, std::string_view mode) const {
    for (const auto& r : rows) {
      if (r.note == note && r.mode == mode) return r.code;
    }
    return std::nullopt;
  }
};

inline constexpr CamelotMap CAMELOT_MAP{{{
    {"C", "major", "8B"},   {"C", "minor", "5A"},   {"C#", "major", "3B"}, {"C#", "minor", "12A"},
    {"D", "major", "10B"},  {"D", "minor", "7A"},   {"D#", "major", "5B"}, {"D#", "minor", "2A"},
    {"E", "major", "12B"},  {"E", "minor", "9A"},   {"F", "major", "7B"},  {"F", "minor", "4A"},
    {"F#", "major", "2B"},  {"F#", "minor", "11A"}, {"G", "major", "9B"},  {"G", "minor", "6A"},
    {"G#", "major", "4B"},  {"G#", "minor", "1A"},  {"A", "major", "11B"}, {"A", "minor", "8A"},
    {"A#", "major", "6B"},  {"A#", "minor", "3A"},  {"B", "major", "1B"},  {"B", "minor", "10A"},
}}};

namespace detail {
constexpr Text concat(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  Text t;
  for (std::string_view part : {a, b, c}) {
    for (char ch : part) t.buf[t.len++] = ch;
  }
  return t;
}

enum class Column { key, musical, openkey, mode };

constexpr Table<Text> derive(Column col) {
  Table<Text> t;
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    const auto& r = CAMELOT_MAP.rows[i];
    const bool major = r.mode == "major";
    t.keys[i] = r.code;
    switch (col) {
      case Column::key: t.values[i] = concat(r.note, " ", r.mode); break;
      case Column::musical: t.values[i] = concat(r.note, major ? "" : "m"); break;
      case Column::openkey: t.values[i] = concat(r.note); break;
      case Column::mode: t.values[i] = concat(major ? "1" : "0"); break;
    }
  }
  return t;
}
}  // namespace detail

// Code -> "C major"; code -> "C" / "Cm"; code -> root note name (not Open Key
// notation, despite the name); code -> "1" (major) / "0" (minor).
inline constexpr Table<Text> CAMELOT_TO_KEY = detail::derive(detail::Column::key);
inline constexpr Table<Text> CAMELOT_TO_MUSICAL = detail::derive(detail::Column::musical);
inline constexpr Table<Text> CAMELOT_TO_OPENKEY = detail::derive(detail::Column::openkey);
inline constexpr Table<Text> CAMELOT_TO_MODE = detail::derive(detail::Column::mode);

// The set of the 24 codes, for membership tests.
struct CodeSet {
  std::array<std::string_view, kKeyCount> codes;
  constexpr bool contains(std::string_view code) const {
    for (auto c : codes) {
      if (c == code) return true;
    }
    return false;
  }
  constexpr auto begin() const { return codes.begin(); }
  constexpr auto end() const { return codes.end(); }
  constexpr std::size_t size() const { return kKeyCount; }
};

inline constexpr CodeSet VALID_CAMELOT = [] {
  CodeSet s{};
  for (std::size_t i = 0; i < kKeyCount; ++i) s.codes[i] = CAMELOT_MAP.rows[i].code;
  return s;
}();

// Placeholder for a missing key where a code is expected.
inline constexpr std::string_view kMissingKey = "??";

// Camelot code of a free-form key name ("Am", "Bbm", " c#m ", "A Minor"), or
// no value when the text is not a key name in the table.
std::optional<std::string> note_name_to_camelot(std::string_view key_str);

// Sort value of a code for the interface: "1A".."12A" -> 1..12, "1B".."12B"
// -> 13..24; "??", unreadable text and a missing value -> 0.
long long camelot_sort_value(std::string_view camelot);
long long camelot_sort_value(const std::optional<std::string_view>& camelot);

// The codes a DJ can mix into, in four levels of decreasing safety.
struct CompatibleKeys {
  std::vector<std::string> primary;      // neighbours and the relative key
  std::vector<std::string> extended;     // two steps either way
  std::vector<std::string> modulation;   // seven steps forward, both letters
  std::vector<std::string> last_resort;  // four steps either way
  bool operator==(const CompatibleKeys&) const = default;
};

// Four empty lists for text that cannot be read.
CompatibleKeys get_compatible_keys(std::string_view camelot);

// BPM outliers.
inline constexpr std::size_t kOutlierMinTracks = 5;   // at most this many: no outliers
inline constexpr double kOutlierMinStdev = 2.0;       // spread below this: no outliers
inline constexpr double kOutlierDefaultThreshold = 2.0;
inline constexpr double kOutlierMaxShare = 0.2;       // more outliers than this share: widen
inline constexpr double kOutlierWideThreshold = 2.5;

// Indices into the input, each list in input order; every index lands in
// exactly one list. A BPM that is not finite is never part of the statistics
// and always lands in `outliers`.
struct OutlierSplit {
  std::vector<std::size_t> main;
  std::vector<std::size_t> outliers;
};

OutlierSplit detect_bpm_outliers(std::span<const double> bpms, double threshold = kOutlierDefaultThreshold);

template <class Track>
struct TrackSplit {
  std::vector<Track> main;
  std::vector<Track> outliers;
};

// The same over track records; `bpm_of(track)` gives a track's BPM.
template <class Track, class BpmOf>
TrackSplit<Track> detect_bpm_outliers(const std::vector<Track>& tracks, BpmOf bpm_of,
                                      double threshold = kOutlierDefaultThreshold) {
  std::vector<double> bpms;
  bpms.reserve(tracks.size());
  for (const auto& t : tracks) bpms.push_back(static_cast<double>(bpm_of(t)));
  OutlierSplit split = detect_bpm_outliers(std::span<const double>(bpms), threshold);
  TrackSplit<Track> out;
  out.main.reserve(split.main.size());
  for (auto i : split.main) out.main.push_back(tracks[i]);
  for (auto i : split.outliers) out.outliers.push_back(tracks[i]);
  return out;
}

// The same over the engine's JSON track records, which must each hold a
// numeric "bpm" (nlohmann::json::out_of_range without the key, type_error
// when it is not a number).
TrackSplit<nlohmann::ordered_json> detect_bpm_outliers(const std::vector<nlohmann::ordered_json>& tracks,
                                                       double threshold = kOutlierDefaultThreshold);

}  // namespace camelot
