// The second engine's constant-Q (variable-Q) transform, the input of its
// key network. Every bin owns a Hann-windowed complex wavelet at its centre
// frequency; the transform projects short-time spectra onto the wavelets'
// Fourier transforms one octave at a time, from the top octave down, and
// halves the sample rate between octaves (an in-phase half-band decimation)
// while the hop stays a whole number of samples. Amplitude is kept across
// the halvings, so the network's log(1 + |C|) input does not depend on the
// decimation.
//
// Configuration-only results (bin frequencies, the half-band design, the
// octave plans) are built once and kept in small least-recently-used caches;
// cached arrays are never written after they are made.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio/sample_view.hpp"

namespace wendra_cqt {

// Bandwidth factor of the Hann window; the plan's cut-off uses half of it.
inline constexpr double _HANN_BANDWIDTH = 2.0;

inline constexpr double DEFAULT_SR = 44100.0;
inline constexpr std::int64_t DEFAULT_HOP = 8820;
inline constexpr double DEFAULT_FMIN = 65.0;
inline constexpr std::int64_t DEFAULT_N_BINS = 105;
inline constexpr std::int64_t DEFAULT_BINS_PER_OCTAVE = 24;

inline constexpr std::size_t kFrequencyCacheSize = 8;
inline constexpr std::size_t kHalfbandCacheSize = 4;
inline constexpr std::size_t kPlanCacheSize = 8;
inline constexpr int kHalfbandTaps = 127;
inline constexpr double kHalfbandBeta = 9.0;
inline constexpr double kTapThreshold = 1e-12;
inline constexpr double kSparsity = 0.01;
inline constexpr int kChunk = 64;

// ---- Bins and windows ----------------------------------------------------------

// Centre frequencies fmin * 2^(k / B), k = 0 .. n_bins - 1 (n_bins truncated
// toward zero; none when it is not positive). Cached per layout (8 layouts);
// every caller of one layout gets the same array.
std::shared_ptr<const std::vector<double>> bin_frequencies(double fmin = DEFAULT_FMIN,
                                                           double n_bins = static_cast<double>(DEFAULT_N_BINS),
                                                           double bins_per_octave = 24.0);

// Relative bandwidth of every bin from the local bins per octave (one-sided
// differences at the ends, centred inside). Throws std::out_of_range for
// fewer than two frequencies.
std::vector<double> _relative_bandwidth(std::span<const double> freqs);

// Periodic Hann window of n (truncated toward zero) samples; empty for n <= 0.
std::vector<double> _periodic_hann(double n);

// Smallest power of two not below max(value, 2). Throws std::domain_error
// for a value that is not finite.
std::int64_t _next_pow2(double value);

// ---- Half-band decimation ------------------------------------------------------------

struct HalfbandDesign {
  std::vector<double> h;  // taps, summing to 1
  int centre = 0;         // index of the middle tap
};

// Kaiser-windowed sinc low-pass at a quarter of the rate, normalised to unit
// gain at zero frequency. Cached per (taps, beta) (4 designs).
std::shared_ptr<const HalfbandDesign> _halfband_taps(int taps = kHalfbandTaps, double beta = kHalfbandBeta);

// Centred (zero-delay) half-band filter output at the even input instants:
// ceil(n / 2) samples, as two polyphase convolutions. Throws
// std::invalid_argument for an empty signal.
std::vector<float> _decimate2(std::span<const float> signal);
std::vector<double> _decimate2(std::span<const double> signal);

// ---- Octave plan ---------------------------------------------------------------------------

// Row-major complex matrix.
template <class T>
struct ComplexMatrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::complex<T>> data;

  std::complex<T>& at(std::int64_t r, std::int64_t c) { return data[static_cast<std::size_t>(r * cols + c)]; }
  const std::complex<T>& at(std::int64_t r, std::int64_t c) const {
    return data[static_cast<std::size_t>(r * cols + c)];
  }
};

struct OctaveBasis {
  std::pair<std::int64_t, std::int64_t> rows;  // [row_start, row_stop)
  ComplexMatrix<float> basis;                   // rows x width, column j weights spectrum bin offset + j
  std::int64_t n_fft = 0;
  int rate_factor = 0;
  std::int64_t offset = 0;
};

struct CqtPlan {
  std::vector<OctaveBasis> octaves;  // top octave first
  std::vector<double> lengths;       // full-rate wavelet length of every bin
  double cutoff = 0.0;               // highest frequency any wavelet reaches, Hz
};

// The plan of one configuration, cached (8 configurations, keyed on all six
// values); a failed build caches nothing.
std::shared_ptr<const CqtPlan> _plan(double sr, std::int64_t hop_length, double fmin, std::int64_t n_bins,
                                     std::int64_t bins_per_octave, double sparsity = kSparsity);

// How many times `value` halves while it stays a positive even integer.
int _trailing_twos(std::int64_t value);

// Sparsified frequency-domain weights of one octave at the octave's own rate:
// (rows x (n_fft / 2 + 1), n_fft).
std::pair<ComplexMatrix<double>, std::int64_t> _wavelet_basis(double sr, std::span<const double> freqs,
                                                              std::span<const double> alpha,
                                                              double sparsity = kSparsity);

// ---- Transform -----------------------------------------------------------------------------

// One octave's projection: centred frames of n_fft samples every `hop`
// samples, their real FFT, the kept band times the weights. Frames are read
// in place and spectra held for `chunk` frames at a time.
ComplexMatrix<float> _response(std::span<const float> signal, std::int64_t n_fft, std::int64_t hop,
                               const ComplexMatrix<float>& basis, std::int64_t offset, int chunk = kChunk);

// The constant-Q matrix of `y` (mono, or samples x channels averaged to
// mono): n_bins rows ascending from fmin, 1 + L // hop_length columns.
// An empty signal or one holding a non-finite sample gives n_bins x 0.
// Throws std::invalid_argument when the bins reach above the Nyquist
// frequency ("CQT bins reach ... Hz, above Nyquist (... Hz); use a lower
// fmin or fewer bins"), and for a hop_length below 1.
ComplexMatrix<float> cqt(const audio::SampleView& y, double sr = DEFAULT_SR, std::int64_t hop_length = DEFAULT_HOP,
                         double fmin = DEFAULT_FMIN, std::int64_t n_bins = DEFAULT_N_BINS,
                         std::int64_t bins_per_octave = DEFAULT_BINS_PER_OCTAVE);

}  // namespace wendra_cqt
