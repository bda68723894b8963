// Beat selection of the categorical engine: from the decoded half-beat path
// and the network's 64 beat-phase categories, choose the power-of-two pulse
// family that is the beat, fuse the path's confident sections into one
// continuous phase clock and read the beats off it. Beats stay fractional
// frame positions of the network's frame axis (100 per second).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_decoder.hpp"

namespace zelto_categorical_beats {

using categorical_common::FloatArrayView;
using zelto_categorical_decoder::TemporalPath;
using zelto_categorical_decoder::TemporalSpec;

// The selected beats of one track.
struct CategoricalBeats {
  std::vector<double> frames;             // beat positions in frames, ascending, not rounded
  std::vector<std::int32_t> section_ids;  // section of each beat (one clock: all 0)
  std::int64_t family_factor = 0;         // pulses per beat: 2 .. 64; 0 when empty
  std::vector<std::pair<std::int64_t, double>> family_scores;  // by factor, ascending
  std::vector<double> phase_support;      // support of each beat's boundary
  std::optional<double> bpm;              // from the median beat interval

  // The same beats narrowed to those whose `keep` entry is true.
  CategoricalBeats narrowed(const std::vector<bool>& keep) const;
};

// One maximal run of confident frames [start, end) with its half-beat frames.
struct ConfidentSection {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::int64_t> points;
};

// Runs of active frames holding at least two half-beat frames, in order.
std::vector<ConfidentSection> confident_sections(const TemporalPath& path);

// Frame numbers to seconds as the 32-bit quotient frame / rate, widened.
std::vector<double> native_boundary_seconds(std::span<const std::int64_t> points, std::int64_t frames_per_second);

// Fails with "invalid_categorical_beat_phase" for a malformed phase array and
// with CategoricalPhaseInconclusive when the sections give no usable clock.
CategoricalBeats select_categorical_beats(const FloatArrayView& phase_probabilities, const TemporalPath& path,
                                          const TemporalSpec& settings = zelto_categorical_decoder::TEMPORAL_SPEC);

}  // namespace zelto_categorical_beats
