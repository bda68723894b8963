// Temporal decoder of the categorical engine: turns the network's per-frame
// beat-phase (64 categories) and tempo (48 half-beat periods) probabilities
// into the most likely half-beat state path, by a sparse Viterbi search over a
// clock of half-beat periods (15 to 62 frames at 100 frames per second) with
// low-confidence escape states.
//
// Every score is a single-precision float-bit approximation of log2
// (`log_score`), and later stages add and compare these scores, so the float
// operations here are written out one by one: keep them in 32 bits and in the
// order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "categorical/categorical_common.hpp"

namespace zelto_categorical_decoder {

using categorical_common::Cancelled;
using categorical_common::FloatArrayView;
using categorical_common::FloatMatrix;
using categorical_common::Progress;

// Settings of the decoder. Periods are in network frames; settings are only
// validated when a state space is built from it.
struct TemporalSpec {
  std::int64_t frames_per_second = 100;
  std::int64_t first_full_period = 30;   // shortest full beat, frames
  std::int64_t last_full_period = 124;   // longest full beat, frames
  std::int64_t phase_categories = 64;
  std::int64_t low_confidence_length = 16;
  double tempo_shape = 4.0;
  double enter_low_confidence = 0.0001;
  double leave_low_confidence = 0.0001;
  double transition_floor = 0.000001;
  std::vector<std::int64_t> observation_radii{2, 4};  // box half-widths, categories

  // Half-beat periods first_full_period / 2 .. last_full_period / 2 (floor
  // division), rebuilt on every call. Index i is tempo category i.
  std::vector<std::int32_t> periods() const;

  bool operator==(const TemporalSpec&) const = default;
};

struct TemporalSpecHash {
  std::size_t operator()(const TemporalSpec& settings) const;
};

// The default settings, shared read-only.
extern const TemporalSpec TEMPORAL_SPEC;

// The decoded half-beat path of one track.
struct TemporalPath {
  std::vector<std::int32_t> states;        // state per frame
  std::vector<std::int32_t> full_periods;  // full beat period per frame, frames
  std::vector<bool> active;                // regular (not low-confidence) state
  std::vector<std::int64_t> halfbeat_frames;
  std::vector<float> phase_strength;
  double score = 0.0;
};

// Float-bit base-2 logarithm: the bits of the float read as an unsigned
// integer, converted to float, times 2^-23, minus 126.94269561767578. Zero maps
// to -126.94269561767578; nothing is added to the input.
float log_score(float value);
std::vector<float> log_score(std::span<const float> values);
// The double is rounded to a float first.
std::vector<float> log_score(std::span<const double> values);

// The uniform prior of `state_count` states: log_score(max(2^-23, 1 / count))
// in single precision.
float initial_log_score(std::int64_t state_count);

// Sum of box windows of the given radii around each coordinate, linearly
// interpolated between whole categories; wraps around when `circular`.
FloatMatrix box_weights(std::span<const double> coordinates, std::size_t category_count,
                        std::span<const std::int64_t> radii, bool circular);

// Checks one network probability array ([categories, frames], or with a
// leading axis of 1) and returns it as [categories, frames]. Fails with
// "invalid_categorical_<name>_probabilities".
FloatMatrix probabilities(const FloatArrayView& values, std::size_t category_count, const char* name);

// The half-beat state space of one set of settings: regular states grouped by period
// (phase step k of period i is state starts[i] + k), then the low-confidence
// block of each period; observation weights; sparse transitions stored by
// target. Immutable once built.
class CategoricalStateSpace {
 public:
  explicit CategoricalStateSpace(const TemporalSpec& settings);

  TemporalSpec settings;
  std::vector<std::int32_t> periods;
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> ends;
  std::int64_t regular_count = 0;
  std::vector<std::int32_t> low_starts;
  std::vector<std::int32_t> low_ends;
  std::int64_t state_count = 0;
  std::vector<std::int32_t> period_index;
  std::vector<std::int32_t> full_periods;
  std::vector<double> phases;
  FloatMatrix phase_weights;  // [regular_count, phase_categories / 2]
  FloatMatrix tempo_weights;  // [P, P]

  // Transitions: incoming[s] lists (source, weight) sorted by source.
  std::vector<std::vector<std::pair<std::int64_t, double>>> incoming;
  std::vector<std::int32_t> multi_states;
  std::vector<std::int32_t> predecessor;
  std::size_t width = 0;
  std::vector<std::int32_t> multi_sources;  // [M, width]
  std::vector<float> multi_scores;          // [M, width], -inf padding
  std::vector<std::int32_t> multi_row;      // -1 for single-predecessor states

  // Log observation scores [state_count, n] and the phase strength [n] of n
  // frames of folded phase [H, n] and tempo [P, n] probabilities.
  std::pair<FloatMatrix, std::vector<float>> observation_scores(const FloatMatrix& folded_phase,
                                                                const FloatMatrix& tempo,
                                                                double global_phase_peak) const;

  // The same scores laid out frame-major ([n, state_count]) for columns
  // [first, first + n) of full-track arrays; the decoder's form. `tempo` is
  // [P, folded_phase.cols], row-major.
  void frame_scores(const FloatMatrix& folded_phase, const float* tempo, std::size_t first,
                    std::size_t n, double global_phase_peak, FloatMatrix& frame_major,
                    float* strength) const;

 private:
  void construct_transitions();
  // Non-zero phase and tempo weights per row, in column order.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> phase_terms_;
  std::vector<std::vector<std::pair<std::uint32_t, float>>> tempo_terms_;
};

// The memoised state space of `settings` (least recently used, at most 4 settings).
std::shared_ptr<const CategoricalStateSpace> categorical_state_space(const TemporalSpec& settings = TEMPORAL_SPEC);

// Decodes the whole track in chunks of 256 frames. `cancelled` is asked
// before each chunk ("categorical_decode_cancelled"); `progress` receives the
// fraction of frames decoded after each chunk.
TemporalPath decode_temporal_path(const FloatArrayView& phase_probabilities, const FloatArrayView& tempo_probabilities,
                                  const TemporalSpec& settings = TEMPORAL_SPEC, const Cancelled& cancelled = {},
                                  const Progress& progress = {});

}  // namespace zelto_categorical_decoder
