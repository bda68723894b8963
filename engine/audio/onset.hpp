// Onset strength envelopes: power spectra of centred, Hann-windowed frames,
// projected onto a triangular mel filterbank, divided by their global
// maximum, then the half-wave rectified difference between each frame and
// the frame `lag` frames earlier, averaged over the mel bands. No log
// compression, smoothing or normalisation of the result.
//
// Envelope value k describes audio time k * hop / sr (frame k is centred on
// sample k * hop); every value lies in [0, 1] for finite input and the first
// `lag` values are 0. The spectral path is 32-bit; envelopes are 64-bit.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/Core>

#include "audio/sample_view.hpp"

namespace onset {

inline constexpr int N_FFT = 1024;  // frame length and transform size
inline constexpr int HOP = 512;     // distance between frame starts
inline constexpr int N_MELS = 64;   // mel bands
inline constexpr double LOW_CUT_HZ = 200.0;  // default upper edge of the low band

using FloatMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// mel(f) = 2595 log10(1 + f / 700) and its inverse, in 64-bit.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

// Frames of the signal (converted to 32-bit; a 2-D view mixed to the mean of
// its channels), centred: padded by n_fft / 2 at each end, mirrored without
// repeating the end samples when the signal is longer than that, zeros
// otherwise. n_frames x n_fft; 0 rows for an empty signal.
// Throws std::invalid_argument for n_fft < 1 or hop < 1.
FloatMatrix _frame(const audio::SampleView& signal, int n_fft, int hop);

// Triangular mel filterbank, n_mels x (n_fft / 2 + 1), weights computed in
// 64-bit and stored in 32-bit, each triangle peaking at 1 (no area
// normalisation). `fmax` absent or 0 means sr / 2; bin frequencies always
// span 0 .. sr / 2.
FloatMatrix _mel_filters(double sr, int n_fft, int n_mels = N_MELS, double fmin = 0.0,
                         std::optional<double> fmax = std::nullopt);

struct StrengthOptions {
  int hop = HOP;
  int n_fft = N_FFT;
  int n_mels = N_MELS;
  double fmin = 0.0;
  std::optional<double> fmax{};  // absent or 0: sr / 2
  int lag = 1;                 // frames, at least 1
};

// One envelope, optionally band-limited by fmin/fmax. Empty with fewer than
// 2 frames (for n_fft 1024: under 512 samples); n_frames zeros for silence.
// Throws std::invalid_argument for lag < 1 (once the difference step is
// reached), hop < 1 or n_fft < 1. Use as onset_strength(y, sr, {.hop = 256}).
std::vector<double> onset_strength(const audio::SampleView& signal, double sr, const StrengthOptions& options = {});

struct StrengthsOptions {
  int hop = HOP;
  int n_fft = N_FFT;
  int n_mels = N_MELS;
  double low_cut_hz = LOW_CUT_HZ;
  int lag = 1;
};

struct BandEnvelopes {
  std::vector<double> full;  // equals onset_strength with the same arguments
  std::vector<double> low;   // mel bands centred at or below low_cut_hz only, own peak, mean over all bands
};

// The full-band and low-band envelopes from one transform. Both empty with
// fewer than 2 frames; each half is judged silent on its own.
BandEnvelopes onset_strengths(const audio::SampleView& signal, double sr, const StrengthsOptions& options = {});

}  // namespace onset
