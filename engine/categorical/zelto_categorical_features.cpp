/*
 * Turns one window of mono samples into the magnitude spectrogram held in a FeatureWindow. Both
 * public overloads test the rate first and then share one transform, the double version after
 * rounding its samples to float. The transform validates the samples, builds one zero-padded and
 * mirrored buffer, then slides the Hann window along it and stores a magnitude per bin and frame.
 * No state survives a call.
 */
#include "categorical/zelto_categorical_features.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include "categorical/categorical_common.hpp"
#include "core/fft.hpp"

namespace zelto_categorical_features {

namespace {

using categorical_common::InvalidArgument;

// The exact comparison means no resampling takes place, and a NaN rate is refused too because it
// is unequal to everything.
void check_rate(double sample_rate) {
  if (sample_rate != static_cast<double>(FEATURE_SPEC.sample_rate)) {
    throw InvalidArgument("categorical_features_require_44100_hz");
  }
}

FeatureWindow transform(std::span<const float> x) {
  const auto n = static_cast<std::size_t>(FEATURE_SPEC.sample_count());
  const auto w_len = static_cast<std::size_t>(FEATURE_SPEC.window_size);
  const auto hop = static_cast<std::size_t>(FEATURE_SPEC.hop_size);
  const auto frames = static_cast<std::size_t>(FEATURE_SPEC.frame_count);
  const auto bins = static_cast<std::size_t>(FEATURE_SPEC.bin_count());
  const std::size_t half = w_len / 2;
  if (x.empty()) throw InvalidArgument("categorical_features_require_mono_audio");
  if (x.size() > n) throw InvalidArgument("categorical_features_window_exceeds_30_seconds");
  for (float v : x) {
    if (!std::isfinite(v)) throw InvalidArgument("categorical_features_nonfinite_audio");
  }
  // Zero extension to N, then the mirror extension by half a window at each end.
  std::vector<float> e(n + w_len, 0.0f);
  std::copy(x.begin(), x.end(), e.begin() + static_cast<std::ptrdiff_t>(half));
  const auto at = [&](std::size_t j) { return j < x.size() ? x[j] : 0.0f; };
  // The edge samples themselves are not repeated: e[1023] gets x[1] and e[0] gets x[1024]. For
  // short input the right-hand mirror reads zeros through at().
  for (std::size_t m = 1; m <= half; ++m) {
    e[half - m] = at(m);
    e[half - 1 + n + m] = at(n - 1 - m);
  }
  const std::vector<float> w = periodic_hann();
  FeatureWindow out{{1, static_cast<std::int64_t>(bins), static_cast<std::int64_t>(frames)},
                    std::vector<float>(bins * frames, 0.0f)};
  std::vector<float> frame(w_len);
  std::vector<std::complex<float>> spectrum(bins);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = e.data() + hop * t;
    bool silent = true;
    for (std::size_t i = 0; i < w_len; ++i) {
      frame[i] = src[i] * w[i];
      // Silence is judged after weighting, so a lone sample under the zero weight w[0] also counts
      // as silent.
      silent = silent && frame[i] == 0.0f;
    }
    if (silent) continue;  // the transform of zeros is exactly zero
    fft::rfft(frame, spectrum);
    for (std::size_t k = 0; k < bins; ++k) {
      // Squaring in double keeps large float components from overflowing before the root.
      const double re = spectrum[k].real(), im = spectrum[k].imag();
      out.values[k * frames + t] = static_cast<float>(std::sqrt(re * re + im * im));
    }
  }
  return out;
}

}  // namespace

std::vector<float> periodic_hann() {
  const auto w_len = static_cast<std::size_t>(FEATURE_SPEC.window_size);
  std::vector<float> w(w_len);
  for (std::size_t i = 0; i < w_len; ++i) {
    // Dividing by the full length, not length minus one, puts the peak of 1 at i = 1024.
    const double angle = ((2.0 * std::numbers::pi) * static_cast<double>(i)) / 2048;
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(angle));
  }
  return w;
}

FeatureWindow prepare_categorical_window(std::span<const float> samples, double sample_rate) {
  check_rate(sample_rate);
  return transform(samples);
}

FeatureWindow prepare_categorical_window(std::span<const double> samples, double sample_rate) {
  check_rate(sample_rate);
  std::vector<float> x(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) x[i] = categorical_common::to_float32(samples[i]);
  return transform(x);
}

}  // namespace zelto_categorical_features
