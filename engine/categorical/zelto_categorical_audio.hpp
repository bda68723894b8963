// The categorical engine's whole-track rhythm pipeline and what it needs
// around the network: the four network outputs and their check, the
// windowed inference that runs the network over a whole track in
// overlapping 30-second windows joined by linear crossfades, the helpers
// that move beats from the guarded timeline to file seconds, and the
// result record.
//
// The network itself is not called here: callers pass an inference
// callable (in the engine, the model session's `infer`), so this module
// does not depend on any inference runtime.
//
// Guarded timeline: the outputs begin 2 s (200 frames) before the file's
// first sample, so frame f begins at file time (f - 200) / 100 s. The
// pipeline decodes beats, phase and meter on it and moves to file seconds
// only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_features.hpp"
#include "categorical/zelto_categorical_grid.hpp"
#include "categorical/zelto_categorical_grid_mode.hpp"
#include "categorical/zelto_categorical_tempo.hpp"

namespace zelto_categorical_audio {

using categorical_common::Cancelled;
using categorical_common::FloatMatrix;
using categorical_common::Progress;
using zelto_categorical_features::FEATURE_SPEC;
using zelto_categorical_features::FeatureWindow;

inline constexpr double LEADING_GUARD_SECONDS = 2.0;
inline constexpr std::int64_t LEADING_GUARD_FRAMES = 200;
inline constexpr std::int64_t WINDOW_FRAMES = FEATURE_SPEC.frame_count;
inline constexpr std::int64_t OVERLAP_FRAMES = WINDOW_FRAMES / 2;

// The network's outputs in their fixed order, with their category counts
// (none for the transient energy, which is not a distribution).
struct OutputCategory {
  std::string_view name;
  std::optional<std::int64_t> categories;
};
inline constexpr std::array<OutputCategory, 4> OUTPUT_CATEGORIES{{
    {"beat_position_probs", 64},
    {"beat_number_probs", 4},
    {"tempo_probs", 48},
    {"transient_energy", std::nullopt},
}};

// One raw output of one window as the network gives it, batch axis included.
struct RawOutput {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<double>> values;
};
// Name -> raw output, in the order the network answered.
using RawOutputs = std::vector<std::pair<std::string, RawOutput>>;

// One checked output: 32-bit values without the batch axis. `data` points
// into the raw output when it already held floats, else into `owned`.
struct CheckedOutput {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  std::vector<float> owned;
  std::size_t size() const;
};
// The four checked outputs in the order of OUTPUT_CATEGORIES.
using CheckedOutputs = std::vector<std::pair<std::string, CheckedOutput>>;

// Checks one window's outputs; they must outlive the result. Failures, for
// the first output in order that fails: "categorical_model_missing_output_<name>",
// "categorical_model_invalid_output_<name>" (shape, NaN or infinite, below
// 0), "categorical_model_nonprobability_output_<name>" (a frame's sum more
// than 0.00101 from 1).
CheckedOutputs _check_outputs(const RawOutputs& outputs);

// One window's network input in, its raw outputs out.
using InferFn = std::function<RawOutputs(const FeatureWindow& features)>;

// Whole-track outputs on the guarded timeline, F frames.
struct TrackOutputs {
  FloatMatrix beat_position_probs;  // [64, F]
  FloatMatrix beat_number_probs;    // [4, F]
  FloatMatrix tempo_probs;          // [48, F]
  std::vector<float> transient_energy;  // [F]
  std::size_t frame_count() const { return transient_energy.size(); }
};

// Window starts in frames of the guarded timeline for F frames: 0, 1500, ...
std::vector<std::int64_t> window_starts(std::int64_t frame_count);

// Adds one window's checked outputs, weighted by its crossfade, into the
// accumulators.
void _blend_window(TrackOutputs& stitched, std::vector<float>& weights, const CheckedOutputs& values,
                   std::size_t index, std::int64_t start, std::size_t window_count, std::int64_t frame_count,
                   std::span<const float> ramp);

// Runs `infer` over the whole track. The next window's features are prepared
// on one background thread while the network runs. Failures:
// "invalid_categorical_track_audio" (rate, empty, non-finite), the
// interruption "categorical_inference_cancelled" (tested before each window),
// the output checks, "categorical_inference_uncovered_frames".
TrackOutputs infer_categorical_track(std::span<const float> samples, const InferFn& infer,
                                     double sample_rate = 44100.0, const Cancelled& cancelled = {},
                                     const Progress& progress = {});

// ---- Guard timeline helpers ----------------------------------------------------

// Beat frames of the guarded timeline to file seconds: f / 100 rounded to
// float, minus 2.0 in float arithmetic, widened.
std::vector<double> _native_file_seconds(std::span<const double> beat_frames);

// Index of the first beat the fits see: beats before 0 are dropped except
// the last, when it lies no farther from 0 than half the gap to the next.
std::size_t _grid_context_start(std::span<const double> beat_times);

// The fixed candidate, re-anchored as 4/4 at the first usable beat when the
// mean meter support (a sequential float sum) is below 0.82.
std::optional<zelto_categorical_grid::FixedCategoricalGrid> _fixed_candidate_after_meter_support(
    const std::optional<zelto_categorical_grid::FixedCategoricalGrid>& fixed, std::span<const double> beat_times,
    std::span<const double> positions, std::span<const double> energy, std::span<const float> meter_support);

// ---- Result ----------------------------------------------------------------------

struct CategoricalAudioResult {
  std::optional<double> bpm;
  std::vector<double> beats_seconds;
  std::vector<std::uint8_t> beat_positions;
  std::vector<std::uint8_t> meters;
  std::vector<double> beat_support;
  std::vector<double> meter_support;  // the meter decoding's float values, widened exactly
  std::vector<float> transient_energy;
  double coverage_seconds = 0.0;
  std::int64_t family_factor = 0;
  std::vector<std::pair<std::int64_t, double>> family_scores;
  std::optional<zelto_categorical_grid::FixedCategoricalGrid> fixed_grid_candidate;
  std::optional<zelto_categorical_tempo::CategoricalTempoFit> tempo_fit;
  std::optional<zelto_categorical_grid_mode::CategoricalGridMode> grid_mode;
  std::optional<std::vector<double>> tempo_fit_beats_seconds;
  std::optional<std::string> inconclusive_reason;
  std::string grid_selection_policy = "automatic_effective_grid";
  std::optional<zelto_categorical_grid::FixedCategoricalGrid> selected_fixed_grid_candidate;
  std::optional<bool> selected_grid_meter_annotations_reset;
  std::optional<zelto_categorical_grid::CategoricalTempoCurve> selected_tempo_curve;

  // Every field in order, absent values as null, 32-bit values as the double
  // of the same value; "invalid_categorical_result_payload" for a NaN or an
  // infinity anywhere.
  nlohmann::ordered_json to_json() const;
};

// The whole pipeline over one track's samples. Progress: inference 0 to
// 0.65, temporal decoding to 0.95, tempo fit to 0.99, then exactly 1.0.
// Failures: "invalid_categorical_track_audio", "categorical_inference_cancelled"
// (tested once first, then at the stages' own points), and any stage's
// error except the missing phase clock, which gives an inconclusive result.
CategoricalAudioResult analyze_categorical_audio(std::span<const float> samples, const InferFn& infer,
                                                 double sample_rate = 44100.0, const Cancelled& cancelled = {},
                                                 const Progress& progress = {});

}  // namespace zelto_categorical_audio
