// The categorical network's input: one 30-second window of mono 44,100 Hz
// audio as a linear-magnitude spectrogram, 1025 bins by 3000 frames in a
// batch of one. A centred short-time Fourier transform: the window is
// extended with zeros to 30 s, mirrored about its first and last sample by
// half a frame, framed every 441 samples and weighted by a periodic Hann
// window of 2048 samples. No normalisation, logarithm or mean removal: a
// silent window gives exact zeros.
//
// `FEATURE_SPEC` is the layout every other module of the engine reads for
// the sample rate, the hop and the window length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelto_categorical_features {

struct CategoricalFeatureSpec {
  std::int64_t sample_rate = 44100;
  std::int64_t window_size = 2048;
  std::int64_t hop_size = 441;
  std::int64_t frame_count = 3000;

  constexpr std::int64_t sample_count() const { return hop_size * frame_count; }
  constexpr std::int64_t bin_count() const { return window_size / 2 + 1; }
  bool operator==(const CategoricalFeatureSpec&) const = default;
};

inline constexpr CategoricalFeatureSpec FEATURE_SPEC{};

// One network input, row-major [1, bins, frames]: values[k * frames + t] is
// the magnitude of bin k in frame t.
struct FeatureWindow {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// The periodic Hann window of FEATURE_SPEC, computed in double and rounded
// once to float.
std::vector<float> periodic_hann();

// The network input of one window. Failures, tested in this order:
// "categorical_features_require_44100_hz", "categorical_features_require_mono_audio"
// (no samples), "categorical_features_window_exceeds_30_seconds",
// "categorical_features_nonfinite_audio". Doubles are first rounded to float
// (values beyond the float range become infinities).
FeatureWindow prepare_categorical_window(std::span<const float> samples, double sample_rate = 44100.0);
FeatureWindow prepare_categorical_window(std::span<const double> samples, double sample_rate = 44100.0);

}  // namespace zelto_categorical_features
