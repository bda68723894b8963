// The beat grid and tempo map of a track as the desktop program keeps it: read
// from the engine's rhythm result and from stored BPM values, written inside
// track summaries. Reading checks shape and types only; whether a record may
// be kept is decided by the acceptance rule of the track payload reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rhythm_records {

struct Beat {
  double time = 0;
  double strength = 0;
  std::optional<std::uint8_t> beat_in_bar;
};

struct TempoSegment {
  double start = 0;
  double end = 0;
  double bpm = 0;
  double confidence = 0;
};

struct RhythmAnalysis {
  std::string schema;
  std::uint8_t version = 0;
  std::string source;
  double duration = 0;
  bool complete = false;
  std::string grid_mode;
  double confidence = 0;
  std::optional<std::uint8_t> meter;
  double meter_confidence = 0;
  std::vector<Beat> beats;
  std::vector<TempoSegment> tempo_map;
  std::vector<double> waveform;
};

// Reads a record from an object (members by name) or an array (members by
// position, exactly twelve). Nothing when the value is unreadable.
std::optional<RhythmAnalysis> read_rhythm(const nlohmann::json& value);

// The reader used inside stored values: null is an absent record (outer
// optional set, inner empty); an unreadable value gives no outer value.
std::optional<std::optional<RhythmAnalysis>> parse_rhythm_analysis(const nlohmann::json& value);

// The JSON form: all twelve members in declared order; `meter` and
// `beat_in_bar` null when absent, a number that is not finite as null.
nlohmann::ordered_json rhythm_json(const RhythmAnalysis& record);

// A float as JSON, null when not finite.
nlohmann::ordered_json finite_or_null(double x);

}  // namespace rhythm_records
