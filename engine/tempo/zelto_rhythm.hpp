// Beat tracking and tempo map: the "zelto.rhythm@1" record and its strict
// validator, and the audio-only beat tracker that fills it. Anchored on the
// tempo that tempo estimation chose, the tracker decodes a beat path from
// band-wise onset observations, refines the beat times on the samples,
// decides 3/4 or 4/4 and builds a fixed or flexible tempo map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"

namespace zelto_rhythm {

// The longest stretch of a track, in seconds from its start, that beat
// tracking analyses. The whole-track decode for beat tracking stops here.
inline constexpr double MAX_SECONDS = 900.0;

// The record's "version".
inline constexpr int RHYTHM_VERSION = 1;

// Target frame rate of the onset observations, frames per second.
inline constexpr int OBSERVATION_FPS = 100;

// The record's "schema".
inline constexpr std::string_view RHYTHM_SCHEMA = "zelto.rhythm@1";

// ---------------------------------------------------------------------------
// Record validation

// True only when `value` is a complete, well-formed "zelto.rhythm@1" record:
// exact types (a JSON boolean never counts as a number), finite numbers in
// closed ranges, ascending beats, contiguous tempo segments. Only reads the
// value; keys it does not know are ignored.
bool valid_rhythm(const nlohmann::json& value);
bool valid_rhythm(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------
// Analysis

// The whole decoded track (mono, or one row per sample instant with one or
// two channels), its sample rate and the tempo that tempo estimation chose
// (the anchor) in, one "zelto.rhythm@1" record out. No value when the input
// cannot be analysed, shows no usable pulse, or yields no record that
// `valid_rhythm` accepts. Times in the record are seconds from the start of
// the supplied samples.
std::optional<nlohmann::ordered_json> analyze_rhythm(const audio::SampleView& y, double sr, double anchor_bpm);

// ---------------------------------------------------------------------------
// Stages of the analysis, in the order the driver runs them. They share the
// envelope frame (about OBSERVATION_FPS per second) as their unit of time.

// Per-frame observations of a mono signal.
struct Observations {
  std::vector<double> onset;   // onset envelope in [0, 1]; element 0 is 0.0
  std::vector<double> low;     // normalised low band (30 to 180 Hz) alone
  std::vector<double> levels;  // RMS of each frame's raw samples
  std::vector<double> times;   // centre of each frame, seconds
  double fps = 0.0;            // frames per second (sr / hop)
};

// Onset observations at about OBSERVATION_FPS frames per second: half-wave
// rectified log-magnitude spectral differences in three bands, each divided
// by three times its local mean over 4 s and clipped to [0, 1], weighted
// 0.45 / 0.35 / 0.2. No value when the signal is shorter than one frame.
std::optional<Observations> _observations(std::span<const double> y, double sr);

struct LocalPeriods {
  std::vector<double> periods;      // beat period in frames at every envelope frame
  std::vector<double> periodicity;  // certainty of each 2-second observation, in [0, 1]
};

// Tempo observations at 2-second intervals, resolved around the pulse anchor:
// autocorrelation of 12-second sections searched between 0.65 and 1.55 times
// the anchor period, with a small continuity penalty.
LocalPeriods _local_periods(std::span<const double> onset, double fps, double anchor);

// The best-scoring chain of onset peaks under the local beat period, as
// ascending envelope frame numbers; empty when there are fewer than 4 peaks.
std::vector<std::int64_t> _decode_beats(std::span<const double> onset, std::span<const double> periods, double fps);

// Moves each beat to the steepest 4 ms rise of signal energy between 65 ms
// before and 45 ms after its frame time; a beat whose refined time would not
// follow the previous one keeps its frame time.
std::vector<double> _refine_times(std::span<const double> y, double sr, std::span<const std::int64_t> frames,
                                  std::span<const double> times);

struct MeterDecision {
  std::optional<int> meter;  // 3 or 4 beats per bar; none when abstaining
  std::optional<int> phase;  // index of the first bar-opening beat, modulo meter
  double confidence = 0.0;
};

// 3/4 or 4/4 and the bar phase from per-beat accents; abstains below a
// relative margin of 0.12 between the two strongest bar positions.
MeterDecision _meter(std::span<const double> strengths, std::span<const double> low);

struct TempoSegment {
  double start = 0.0;
  double end = 0.0;
  double bpm = 0.0;
  double confidence = 0.0;
};

struct TempoMap {
  std::vector<TempoSegment> segments;
  std::string grid_mode;  // "fixed" or "flexible"
};

// One constant segment ("fixed") when the smoothed local tempos stay within a
// tolerance that grows with the anchor, else segments cut where the tempo
// departs from the running median ("flexible"). Empty when no local tempo is
// plausible.
TempoMap _tempo_map(std::span<const double> beat_times, std::span<const double> strengths, double anchor);

}  // namespace zelto_rhythm
