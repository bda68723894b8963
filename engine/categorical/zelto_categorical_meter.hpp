// Meter decoding of the categorical engine: for every selected beat, its
// position in the bar and whether the bar has three or four beats, from the
// network's beat-number head alone (four categories per frame, category k
// meaning "beat k + 1 of a bar"). Seven closed bar states (three of 3/4, four
// of 4/4), each with exactly one predecessor, so a section keeps one meter and
// its positions count cyclically; the support says how well the head backs
// the chosen labelling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_beats.hpp"

namespace zelto_categorical_meter {

using categorical_common::FloatArrayView;
using categorical_common::FloatMatrix;
using zelto_categorical_beats::CategoricalBeats;

// Keeps the support's division defined when all evidence is zero.
inline constexpr float METER_SUPPORT_EPSILON = 1e-6f;

// The bar states, in tie order: 0 -> 1 -> 2 -> 0 is 3/4, 3 -> 4 -> 5 -> 6 -> 3 is 4/4.
inline constexpr std::array<int, 7> STATE_METERS{3, 3, 3, 4, 4, 4, 4};
inline constexpr std::array<int, 7> STATE_POSITIONS{0, 1, 2, 0, 1, 2, 3};  // 0-based
inline constexpr std::array<int, 7> STATE_PREDECESSORS{2, 0, 1, 6, 3, 4, 5};

struct CategoricalMeter {
  std::vector<std::uint8_t> positions;  // 1 = first beat of the bar
  std::vector<std::uint8_t> meters;     // beats per bar, 3 or 4
  std::vector<float> support;           // 0 .. 1
};

// Fails with "invalid_categorical_beat_number_probabilities" (tested first) or
// "invalid_categorical_meter_beats".
CategoricalMeter decode_categorical_meter(const FloatArrayView& beat_number_probabilities,
                                          const CategoricalBeats& beats);

// Mean head values between each beat and the next ([N, 4]).
FloatMatrix beat_number_observations(const FloatMatrix& probabilities, std::span<const double> frames);

// Best of the seven cyclic labellings of n rows of 32-bit scores ([n, 4]).
std::vector<std::int32_t> closed_meter_path(const FloatMatrix& log_likelihoods);

// Share of the chosen bar state in the evidence of each beat's bar window.
std::vector<float> cyclic_meter_support(const FloatMatrix& likelihoods, std::span<const std::int32_t> positions,
                                        int meter);

}  // namespace zelto_categorical_meter
