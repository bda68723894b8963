// Danceability: how steady and repetitive a track's rhythm is, by detrended
// fluctuation analysis of its loudness envelope (the standard deviation of
// 10 ms frames). A steady pulse makes the fluctuation grow slowly with the
// window length; the raw value is the mean of 1/alpha over the local slopes,
// mapped to a level 1.0..10.0 through the deciles of a reference library.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto_danceability {

inline constexpr int SAMPLE_RATE = 22050;
inline constexpr double FRAME_SECONDS = 0.01;
inline constexpr double MIN_SECONDS = 20.0;
inline constexpr std::pair<double, double> TAU_SECONDS{0.31, 8.0};
inline constexpr int N_SCALES = 18;
inline constexpr std::string_view DANCE_ENGINE = "zelto-dance-dfa-1";
inline constexpr int DANCE_FIELD_VERSION = 1;
inline constexpr std::array<double, 9> RAW_DECILES{1.729, 2.084, 2.441, 2.662, 2.849, 3.149, 3.575, 4.004, 4.53};

// Population standard deviation of each whole frame of round(sr * 0.01) samples.
std::vector<double> envelope(std::span<const double> samples, double sr = SAMPLE_RATE);

// F(tau): pooled RMS of the residuals after a straight line is removed from
// each whole window of `tau` profile values. Needs tau >= 2 and one window.
double _fluctuation(std::span<const double> profile, std::size_t tau);

// The window lengths in frames for an envelope of `frames` frames: 18 values
// spaced evenly in the logarithm from 31 to min(800, frames / 4), rounded.
std::vector<std::size_t> dfa_scales(std::size_t frames);

struct DfaResult {
  double raw = 0.0;             // mean of 1 / alpha, above 0 and at most 20
  std::vector<double> alphas;   // local slopes, each at least 0.05
};

// No value for audio under 20 s of frames, silent or constant audio, or a
// zero fluctuation at some scale.
std::optional<DfaResult> dfa_raw(std::span<const double> samples, double sr = SAMPLE_RATE);
std::optional<DfaResult> dfa_raw(std::span<const float> samples, double sr = SAMPLE_RATE);

// The level 1.0..10.0 of a raw value, piecewise linear over the deciles
// (default RAW_DECILES; otherwise at least two ascending values); no value
// for an absent raw value; NaN stays NaN. Throws std::invalid_argument for a
// table of fewer than two values.
std::optional<double> dance_level(std::optional<double> raw,
                                  std::optional<std::span<const double>> deciles = std::nullopt);

}  // namespace zelto_danceability
