#include "audio/onset.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/fft.hpp"

namespace onset {

namespace {

void check_framing(int n_fft, int hop) {
  if (n_fft < 1) throw std::invalid_argument("n_fft must be at least 1");
  if (hop < 1) throw std::invalid_argument("hop must be at least 1");
}

// The centred signal: n_fft / 2 samples added at each end (mirrored about
// the end samples when the signal is longer than that, zeros otherwise),
// and the number of whole frames in it. Mono 32-bit input is read in place;
// anything else is converted once.
class Centred {
 public:
  Centred(const audio::SampleView& signal, int n_fft, int hop) : n_fft_(n_fft), hop_(hop) {
    check_framing(n_fft, hop);
    n_ = signal.rows();
    pad_ = static_cast<std::size_t>(n_fft / 2);
    if (n_ == 0) return;
    y_ = signal.contiguous_f32();
    if (y_ == nullptr) {
      owned_ = signal.mono_f32();
      y_ = owned_.data();
    }
    const auto padded = static_cast<long long>(n_ + 2 * pad_);
    const long long span = padded - n_fft;
    // Floor division: a padded signal shorter than one frame gives no frame.
    const long long frames = 1 + (span >= 0 ? span / hop : -((-span + hop - 1) / hop));
    n_frames_ = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  }

  std::size_t n_frames() const { return n_frames_; }

  // Copies frame k (n_fft samples of the padded signal from k * hop) to `out`.
  void frame(std::size_t k, float* out) const {
    const auto begin = static_cast<long long>(k) * hop_ - static_cast<long long>(pad_);
    if (begin >= 0 && begin + n_fft_ <= static_cast<long long>(n_)) {
      std::copy_n(y_ + begin, n_fft_, out);
      return;
    }
    for (int i = 0; i < n_fft_; ++i) out[i] = at(begin + i);
  }

 private:
  // Sample i of the signal, i counted from its first sample, outside it padded.
  float at(long long i) const {
    const auto n = static_cast<long long>(n_);
    if (i >= 0 && i < n) return y_[i];
    if (n_ <= pad_) return 0.0f;
    return i < 0 ? y_[-i] : y_[2 * (n - 1) - i];
  }

  int n_fft_, hop_;
  std::size_t n_ = 0, pad_ = 0, n_frames_ = 0;
  const float* y_ = nullptr;
  std::vector<float> owned_;
};

// numpy-style linspace: start + i * step, the last point exactly `stop`.
std::vector<double> linspace(double start, double stop, std::size_t num) {
  std::vector<double> out(num);
  if (num == 0) return out;
  if (num == 1) {
    out[0] = start;
    return out;
  }
  const double step = (stop - start) / static_cast<double>(num - 1);
  for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
  out[num - 1] = stop;
  return out;
}

std::vector<float> symmetric_hann(int n) {
  std::vector<float> w(static_cast<std::size_t>(n));
  if (n == 1) {
    w[0] = 1.0f;
    return w;
  }
  for (int i = 0; i < n; ++i) {
    w[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / static_cast<double>(n - 1)));
  }
  return w;
}

// The filterbank with each band's non-zero bin range, so that the
// projection touches only the bins a triangle covers.
struct Filterbank {
  FloatMatrix weights;
  std::vector<std::pair<std::size_t, std::size_t>> span;  // [first, last) per band
};

Filterbank sparse_filterbank(double sr, int n_fft, int n_mels, double fmin, std::optional<double> fmax) {
  Filterbank fb;
  fb.weights = _mel_filters(sr, n_fft, n_mels, fmin, fmax);
  const auto bins = static_cast<std::size_t>(fb.weights.cols());
  fb.span.resize(static_cast<std::size_t>(n_mels));
  for (int b = 0; b < n_mels; ++b) {
    std::size_t first = bins, last = 0;
    for (std::size_t j = 0; j < bins; ++j) {
      if (fb.weights(b, static_cast<Eigen::Index>(j)) != 0.0f) {
        first = std::min(first, j);
        last = j + 1;
      }
    }
    fb.span[static_cast<std::size_t>(b)] = first < last ? std::make_pair(first, last) : std::make_pair(bins, bins);
  }
  return fb;
}

// Mel spectrogram (frames x bands, 32-bit) of the power spectra of the
// centred, Hann-windowed frames. No value with fewer than 2 frames.
std::optional<FloatMatrix> mel_spectrogram(const audio::SampleView& signal, int hop, int n_fft,
                                           const Filterbank& fb) {
  const Centred centred(signal, n_fft, hop);
  if (centred.n_frames() < 2) return std::nullopt;
  const std::vector<float> window = symmetric_hann(n_fft);
  const auto n_bins = static_cast<std::size_t>(n_fft / 2 + 1);
  const auto n_mels = static_cast<Eigen::Index>(fb.span.size());
  FloatMatrix mel(static_cast<Eigen::Index>(centred.n_frames()), n_mels);
  std::vector<float> frame(static_cast<std::size_t>(n_fft));
  std::vector<std::complex<float>> spectrum(n_bins);
  std::vector<float> power(n_bins);
  for (std::size_t k = 0; k < centred.n_frames(); ++k) {
    centred.frame(k, frame.data());
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] *= window[i];
    fft::rfft(std::span<const float>(frame), std::span<std::complex<float>>(spectrum));
    for (std::size_t j = 0; j < n_bins; ++j) {
      const float re = spectrum[j].real(), im = spectrum[j].imag();
      power[j] = re * re + im * im;
    }
    for (Eigen::Index b = 0; b < n_mels; ++b) {
      const auto [first, last] = fb.span[static_cast<std::size_t>(b)];
      const float* w = fb.weights.row(b).data();
      float acc = 0.0f;
      for (std::size_t j = first; j < last; ++j) acc += power[j] * w[j];
      mel(static_cast<Eigen::Index>(k), b) = acc;
    }
  }
  return mel;
}

// Largest value; NaN when any value is NaN.
float nan_max(const FloatMatrix& m) {
  float peak = -std::numeric_limits<float>::infinity();
  const float* p = m.data();
  for (Eigen::Index i = 0; i < m.size(); ++i) {
    if (std::isnan(p[i])) return p[i];
    peak = std::max(peak, p[i]);
  }
  return peak;
}

// The envelope of a mel spectrogram: divided by its peak, lag-differenced
// along the frames, rectified, averaged over all bands, `lag` zeros first.
std::vector<double> flux(const FloatMatrix& mel, int lag) {
  const auto n_frames = static_cast<std::size_t>(mel.rows());
  const Eigen::Index n_mels = mel.cols();
  const float peak = nan_max(mel);
  if (peak <= 0.0f) return std::vector<double>(n_frames, 0.0);
  if (lag < 1) throw std::invalid_argument("lag must be at least 1");
  const FloatMatrix scaled = mel / peak;
  const auto ulag = static_cast<std::size_t>(lag);
  std::vector<double> env(std::max(n_frames, ulag), 0.0);
  for (std::size_t k = ulag; k < n_frames; ++k) {
    const float* cur = scaled.row(static_cast<Eigen::Index>(k)).data();
    const float* prev = scaled.row(static_cast<Eigen::Index>(k - ulag)).data();
    double sum = 0.0;
    for (Eigen::Index b = 0; b < n_mels; ++b) {
      const float d = cur[b] - prev[b];
      // std::max(d, 0) would drop a NaN; keep it, as the rectifier must.
      sum += static_cast<double>(std::isnan(d) ? d : std::max(d, 0.0f));
    }
    env[k] = static_cast<double>(static_cast<float>(sum / static_cast<double>(n_mels)));
  }
  return env;
}

}  // namespace

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

FloatMatrix _frame(const audio::SampleView& signal, int n_fft, int hop) {
  const Centred centred(signal, n_fft, hop);
  FloatMatrix frames(static_cast<Eigen::Index>(centred.n_frames()), n_fft);
  for (std::size_t k = 0; k < centred.n_frames(); ++k) centred.frame(k, frames.row(static_cast<Eigen::Index>(k)).data());
  return frames;
}

FloatMatrix _mel_filters(double sr, int n_fft, int n_mels, double fmin, std::optional<double> fmax) {
  if (n_fft < 1) throw std::invalid_argument("n_fft must be at least 1");
  if (n_mels < 0) throw std::invalid_argument("n_mels must not be negative");
  const double top = (!fmax || *fmax == 0.0) ? sr / 2.0 : *fmax;
  const std::vector<double> mels = linspace(hz_to_mel(fmin), hz_to_mel(top), static_cast<std::size_t>(n_mels) + 2);
  std::vector<double> points(mels.size());
  std::transform(mels.begin(), mels.end(), points.begin(), mel_to_hz);
  const auto n_bins = static_cast<std::size_t>(n_fft / 2 + 1);
  const std::vector<double> freqs = linspace(0.0, sr / 2.0, n_bins);
  FloatMatrix fb(n_mels, static_cast<Eigen::Index>(n_bins));
  for (int b = 0; b < n_mels; ++b) {
    const double lo = points[static_cast<std::size_t>(b)];
    const double mid = points[static_cast<std::size_t>(b) + 1];
    const double hi = points[static_cast<std::size_t>(b) + 2];
    const double rise = std::max(mid - lo, 1e-9);
    const double fall = std::max(hi - mid, 1e-9);
    for (std::size_t j = 0; j < n_bins; ++j) {
      const double f = freqs[j];
      const double w = std::max(0.0, std::min((f - lo) / rise, (hi - f) / fall));
      fb(b, static_cast<Eigen::Index>(j)) = static_cast<float>(w);
    }
  }
  return fb;
}

std::vector<double> onset_strength(const audio::SampleView& signal, double sr, const StrengthOptions& options) {
  check_framing(options.n_fft, options.hop);
  const Filterbank fb = sparse_filterbank(sr, options.n_fft, options.n_mels, options.fmin, options.fmax);
  const auto mel = mel_spectrogram(signal, options.hop, options.n_fft, fb);
  if (!mel) return {};
  return flux(*mel, options.lag);
}

BandEnvelopes onset_strengths(const audio::SampleView& signal, double sr, const StrengthsOptions& options) {
  check_framing(options.n_fft, options.hop);
  const Filterbank fb = sparse_filterbank(sr, options.n_fft, options.n_mels, 0.0, std::nullopt);
  auto mel = mel_spectrogram(signal, options.hop, options.n_fft, fb);
  if (!mel) return {};
  BandEnvelopes out;
  out.full = flux(*mel, options.lag);

  // Keep the bands whose weight-averaged centre frequency lies at or below
  // the cut-off; zero the others' columns of the same spectrogram.
  const auto n_bins = static_cast<std::size_t>(fb.weights.cols());
  const std::vector<double> band_hz = linspace(0.0, sr / 2.0, n_bins);
  for (Eigen::Index b = 0; b < fb.weights.rows(); ++b) {
    double weighted = 0.0, total = 0.0;
    for (std::size_t j = 0; j < n_bins; ++j) {
      const double w = fb.weights(b, static_cast<Eigen::Index>(j));
      weighted += w * band_hz[j];
      total += w;
    }
    const double centre = weighted / std::max(total, 1e-9);
    if (!(centre <= options.low_cut_hz)) mel->col(b) *= 0.0f;
  }
  out.low = flux(*mel, options.lag);
  return out;
}

}  // namespace onset
