// Test-only: network outputs an ideal categorical network would give for a
// known beat sequence, so the rhythm stages can be checked end to end against
// exactly known beats and tempi without a model; and the code of a thrown error.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "categorical/categorical_common.hpp"

namespace categorical_test {

using categorical_common::FloatMatrix;

// The code of the error that `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.what();
  }
  return "no error";
}

struct IdealBeat {
  double frame;  // network frame of the beat
  int position;  // bar position, 1 = bar start
};

// Beats every `period` frames from `first` on (earlier beats fill the start),
// counting bars of `meter` beats with the beat at `first` a bar start.
inline std::vector<IdealBeat> constant_beats(double period, std::size_t frames, double first = 0.0, int meter = 4) {
  std::vector<IdealBeat> beats;
  const auto before = static_cast<int>(std::ceil(first / period)) + 1;
  for (int k = -before; first + k * period <= static_cast<double>(frames) + period; ++k) {
    beats.push_back({first + k * period, ((k % meter) + meter) % meter + 1});
  }
  return beats;
}

// Beats with the given successive beat periods (frames) from `first`, bars of `meter`.
inline std::vector<IdealBeat> beats_from_periods(const std::vector<double>& periods, double first, int meter = 4) {
  std::vector<IdealBeat> beats;
  double at = first;
  for (std::size_t k = 0; k <= periods.size(); ++k) {
    beats.push_back({at, static_cast<int>(k % static_cast<std::size_t>(meter)) + 1});
    if (k < periods.size()) at += periods[k];
  }
  return beats;
}

struct IdealOutputs {
  FloatMatrix phase;        // [64, frames]
  FloatMatrix tempo;        // [48, frames]
  FloatMatrix beat_number;  // [4, frames]
  std::vector<float> energy;
};

// `beats` must start at or before frame 0 and end after the last frame.
inline IdealOutputs ideal_outputs(const std::vector<IdealBeat>& beats, std::size_t frames) {
  IdealOutputs out{FloatMatrix(64, frames), FloatMatrix(48, frames), FloatMatrix(4, frames),
                   std::vector<float>(frames, 0.0f)};
  std::size_t k = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    const auto frame = static_cast<double>(t);
    while (k + 2 < beats.size() && beats[k + 1].frame <= frame) ++k;
    const double start = beats[k].frame;
    const double period = beats[k + 1].frame - start;
    const double phi = std::clamp((frame - start) / period, 0.0, 0.999999);
    const auto c = static_cast<std::size_t>(std::floor(64.0 * phi));
    out.phase(c, t) = 0.8f;
    out.phase((c + 1) % 64, t) = 0.1f;
    out.phase((c + 63) % 64, t) = 0.1f;
    const auto category = static_cast<std::size_t>(std::clamp(std::lround(period / 2.0) - 15, 0L, 47L));
    out.tempo(category, t) = 1.0f;
    for (std::size_t b = 0; b < 4; ++b) out.beat_number(b, t) = 0.05f;
    out.beat_number(static_cast<std::size_t>(beats[k].position - 1), t) = 0.85f;
    if (std::fabs(frame - start) < 0.5) out.energy[t] = 0.5f;
  }
  return out;
}

}  // namespace categorical_test
