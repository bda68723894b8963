/*
 * Turns audio samples into a tempo record holding a BPM, an optional alternative, a confidence and
 * a first beat. In _compute_bpm_v5 the signal passes through a body window, peak scaling, a
 * spectral rise envelope and a pulse gate; the strongest autocorrelation lag is then refined,
 * converted to BPM and folded by octaves. compute_zelto_bpm takes another path: it calls the
 * functions held in a shared slot, first on the opening 90 seconds and then on later windows, and
 * finishes the record itself. Both paths pass their result through _apply_hint, and both report
 * "no tempo" as an empty optional rather than an error.
 */
#include "tempo/zelto_bpm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/fft.hpp"
#include "core/textfmt.hpp"
#include "tempo/zelto_bpm_rank.hpp"
#include "tempo/zelto_rhythm.hpp"

namespace zelto_bpm {

// ---------------------------------------------------------------- samples

MonoSignal::MonoSignal(std::vector<double> samples)
    : storage_(std::make_shared<const std::vector<double>>(std::move(samples))), view_(*storage_) {}

// The copy carries storage_ along with the view, so a sub-signal stays valid without copying
// samples. Out-of-range requests shrink instead of failing: on 10 samples, sub(8, 5) yields 2
// samples and sub(12, 5) yields none.
MonoSignal MonoSignal::sub(std::size_t offset, std::size_t count) const {
  MonoSignal m = *this;
  offset = std::min(offset, view_.size());
  // The offset must be clamped before this line, otherwise the unsigned subtraction would wrap to
  // a huge count.
  count = std::min(count, view_.size() - offset);
  m.view_ = view_.subspan(offset, count);
  return m;
}

// Copies the chosen rows into a buffer owned by this object and points view_ at it. Clamping end
// first and then begin to end makes a reversed or out-of-range request an empty cut.
RowCut::RowCut(const SampleView& y, std::size_t begin, std::size_t end) {
  end = std::min(end, y.rows());
  begin = std::min(begin, end);
  const std::size_t rows = end - begin;
  const std::size_t cols = y.channels();
  // Every type other than f64 is stored as float, so just one of the two buffers is filled.
  const bool f64 = y.type() == SampleView::Type::f64;
  if (f64) {
    f64_.reserve(rows * cols);
  } else {
    f32_.reserve(rows * cols);
  }
  for (std::size_t r = begin; r < end; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (f64) {
        f64_.push_back(y.at(r, c));
      } else {
        f32_.push_back(static_cast<float>(y.at(r, c)));
      }
    }
  }
  // Samples were appended row by row, so neighbouring rows lie cols elements apart and channels 1
  // apart. The view is built after the last push_back and refers to this object's buffer, so the
  // object has to outlive any use of the view.
  const auto stride = static_cast<std::ptrdiff_t>(cols);
  // The dimensionality of the input is kept even for a single channel, because mono_rows and
  // _compute_bpm_v5 treat one- and two-dimensional input differently.
  if (!y.two_dimensional()) {
    view_ = f64 ? SampleView(std::span<const double>(f64_)) : SampleView(std::span<const float>(f32_));
  } else if (f64) {
    view_ = SampleView(f64_.data(), rows, cols, stride, 1);
  } else {
    view_ = SampleView(f32_.data(), rows, cols, stride, 1);
  }
}

nlohmann::ordered_json TempoRecord::to_json() const {
  nlohmann::ordered_json j;
  j["bpm"] = bpm;
  // A missing alternative is written as an explicit null, whereas research and rhythm below leave
  // out their keys entirely when absent.
  j["bpm_alt"] = bpm_alt ? nlohmann::ordered_json(*bpm_alt) : nlohmann::ordered_json(nullptr);
  j["bpm_source"] = bpm_source;
  j["bpm_conf"] = bpm_conf;
  j["bpm_ver"] = bpm_ver;
  j["first_beat"] = first_beat;
  if (research) j["research"] = *research;
  if (rhythm) j["rhythm"] = *rhythm;
  return j;
}

// ---------------------------------------------------------------- stats

namespace stats {

double mean(std::span<const double> x) {
  // An empty span gives NaN here, in pstd and in median, while percentile throws, so callers must
  // handle the two cases differently.
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

double pstd(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double m = mean(x);
  double s = 0.0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / static_cast<double>(x.size()));
}

double median(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(x.begin(), x.end());
  const std::size_t n = v.size();
  const std::size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  // After nth_element nothing left of mid exceeds v[mid], so the largest value there is the lower
  // middle one. For {4, 1, 3, 2} upper is 3, lower is 2 and the median is 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

double percentile(std::span<const double> x, double p) {
  if (x.empty()) throw std::domain_error("percentile of no values");
  std::vector<double> v(x.begin(), x.end());
  std::sort(v.begin(), v.end());
  // The percentile is a fractional rank, interpolated between its two neighbours. For the values 1
  // to 5 and p = 95, h is 3.8, which gives 4 + 0.8 * (5 - 4) = 4.8.
  const double h = p / 100.0 * static_cast<double>(v.size() - 1);
  const double fl = std::floor(h);
  const auto i = static_cast<std::size_t>(fl);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (h - fl) * (v[i + 1] - v[i]);
}

std::size_t argmax(std::span<const double> x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    // The strict comparison keeps the first of equal maxima. A NaN never replaces a number, and a
    // leading NaN gives way to the first number. An empty span returns 0, which is not a usable
    // index.
    if (x[i] > x[best] || (std::isnan(x[best]) && !std::isnan(x[i]))) best = i;
  }
  return best;
}

// In the default rounding mode ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

std::vector<double> hann(std::size_t n) {
  std::vector<double> w(n);
  // A single point would make the divisor n - 1 below zero.
  if (n == 1) {
    w[0] = 1.0;
    return w;
  }
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
  }
  return w;
}

std::size_t acf_size(std::size_t n) {
  if (n <= 1) return 2;
  // Yields a power of two of at least 2n, so the FFT product cannot wrap distant lags onto near
  // ones: n = 5 gives 16, and n = 8 also gives 16.
  return std::size_t{1} << std::bit_width(2 * n - 1);
}

}  // namespace stats

// ---------------------------------------------------------------- window and envelope

MonoSignal _as_mono(const SampleView& y) { return MonoSignal(mono_rows(y, 0, y.rows())); }

std::vector<double> mono_rows(const SampleView& y, std::size_t offset, std::size_t count, double divisor) {
  offset = std::min(offset, y.rows());
  count = std::min(count, y.rows() - offset);
  std::vector<double> out(count);
  if (!y.two_dimensional()) {
    for (std::size_t i = 0; i < count; ++i) out[i] = y.at(offset + i, 0) / divisor;
    return out;
  }
  const std::size_t cols = y.channels();
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    // Dividing before summing keeps the sum within the channel count when the divisor is the
    // signal's peak.
    for (std::size_t c = 0; c < cols; ++c) s += y.at(offset + i, c) / divisor;
    out[i] = s / static_cast<double>(cols);
  }
  return out;
}

namespace {

// A non-negative product of seconds and rate truncated to a sample count.
long long seconds_to_samples(double seconds, double sr) {
  const double v = seconds * sr;
  // The check has to come before the cast, since converting a double outside the range of long
  // long is undefined. The limit lies just below 2^63.
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw std::invalid_argument("sample rate is not a finite number");
  return static_cast<long long>(v);
}

}  // namespace

// Prefers a full window after the intro, then everything after the fallback start, then the whole
// signal. The start is given as the nominal seconds of the chosen branch and may already be set
// when present stays false.
BodyRange body_range(std::size_t rows, double sr) {
  BodyRange r;
  if (sr <= 0) return r;
  const long long skip = seconds_to_samples(SKIP_INTRO_SEC, sr);
  const long long take = seconds_to_samples(BODY_WINDOW_SEC, sr);
  const long long fallback = seconds_to_samples(FALLBACK_START_SEC, sr);
  const long long minimum = seconds_to_samples(MIN_BODY_SEC, sr);
  const auto n = static_cast<long long>(rows);
  long long offset = 0, count = n;
  if (n - skip >= take) {
    offset = skip, count = take;
    r.start = SKIP_INTRO_SEC;
  } else if (n > fallback) {
    offset = fallback, count = n - fallback;
    r.start = FALLBACK_START_SEC;
  }
  // At very low rates the minimum truncates to 0 samples, so an empty range needs its own test.
  if (count == 0 || count < minimum) return r;
  r.present = true;
  r.offset = static_cast<std::size_t>(offset);
  r.count = static_cast<std::size_t>(count);
  return r;
}

// Only the body's rows are converted: the conversion is sample by sample, so
// the result equals the body cut from the whole mono signal.
BodyWindow select_body_window(const SampleView& y, double sr) {
  const BodyRange r = body_range(y.rows(), sr);
  if (!r.present) return {std::nullopt, r.start};
  return {MonoSignal(mono_rows(y, r.offset, r.count)), r.start};
}

// Each flux value sums the magnitude increases over all bins from one frame to the next; decreases
// count as zero. An attack therefore gives a peak and a fading note gives none.
SpectralFlux _spectral_flux(std::span<const double> y, double /*sr*/, int n_fft, int hop) {
  if (n_fft < 1 || hop < 1) throw std::invalid_argument("frame length and hop must be positive");
  const auto n = static_cast<long long>(y.size());
  // Only whole frames count: 22050 samples with n_fft 2048 and hop 512 give 1 + 39 = 40 frames,
  // hence 39 flux values.
  const long long n_frames = 1 + std::max<long long>(0, textfmt::floor_div(n - n_fft, hop));
  SpectralFlux out;
  out.hop = hop;
  // A signal shorter than one frame still counts as one frame above, so this return also keeps the
  // loop from reading past the end of y.
  if (n_frames < 4) return out;

  const std::vector<double> window = stats::hann(static_cast<std::size_t>(n_fft));
  const auto bins = static_cast<std::size_t>(n_fft / 2 + 1);
  // Batches only group the magnitude sum; previous carries over from one batch to the next, so
  // flux does not depend on the size. Changing it can alter the rounding of relative_change.
  const long long batch_size = std::max<long long>(16, std::min<long long>(256, (1LL << 20) / n_fft));
  out.flux.assign(static_cast<std::size_t>(n_frames - 1), 0.0);

  std::vector<double> frame(static_cast<std::size_t>(n_fft));
  std::vector<std::complex<double>> spectrum(bins);
  std::vector<double> previous(bins), current(bins);
  bool have_previous = false;
  double magnitude_sum = 0.0;
  for (long long begin = 0; begin < n_frames; begin += batch_size) {
    const long long end = std::min(begin + batch_size, n_frames);
    double batch_sum = 0.0;
    for (long long f = begin; f < end; ++f) {
      const double* src = y.data() + f * hop;
      for (int i = 0; i < n_fft; ++i) frame[static_cast<std::size_t>(i)] = src[i] * window[static_cast<std::size_t>(i)];
      fft::rfft(frame, spectrum);
      for (std::size_t b = 0; b < bins; ++b) {
        // The magnitude from its parts: the overflow-safe library call costs
        // more than the rest of the loop, and these values are far from overflow.
        const double re = spectrum[b].real(), im = spectrum[b].imag();
        current[b] = std::sqrt(re * re + im * im);
        batch_sum += current[b];
      }
      if (have_previous) {
        double s = 0.0;
        for (std::size_t b = 0; b < bins; ++b) s += std::max(current[b] - previous[b], 0.0);
        out.flux[static_cast<std::size_t>(f - 1)] = s;
      }
      // The old previous buffer becomes scratch space for the next frame, which avoids a copy per
      // frame.
      std::swap(previous, current);
      have_previous = true;
    }
    magnitude_sum += batch_sum;
  }
  constexpr double kTiny = 2.2250738585072014e-308;
  // Mean flux over mean total magnitude per frame is a ratio that does not depend on gain. The
  // tiny floor turns silence into 0 instead of 0/0.
  out.relative_change = stats::mean(out.flux) / std::max(magnitude_sum / static_cast<double>(n_frames), kTiny);
  return out;
}

OnsetEnvelope _onset_envelope(std::span<const double> y, double sr, int n_fft, int hop) {
  SpectralFlux f = _spectral_flux(y, sr, n_fft, hop);
  return {std::move(f.flux), f.hop};
}

// ---------------------------------------------------------------- pulse gate

std::vector<double> _linear_acf(std::span<const double> envelope) {
  // Computes the autocorrelation through the power spectrum. Long lags are sums of fewer products
  // and no correction is made for that, so they tend to come out smaller.
  const std::size_t n = envelope.size();
  if (n == 0) return {};
  const std::size_t size = stats::acf_size(n);
  std::vector<double> padded(size, 0.0);
  std::copy(envelope.begin(), envelope.end(), padded.begin());
  std::vector<std::complex<double>> spectrum = fft::rfft(padded);
  for (auto& c : spectrum) c = c * std::conj(c);
  std::vector<double> full(size);
  fft::irfft(spectrum, full);
  full.resize(n);
  return full;
}

// Decides whether the signal has a beat at all. It returns the autocorrelation of the detrended
// envelope, scaled to 1 at lag 0, or nothing for steady or aperiodic input. The caller uses it to
// weight confidence, not to pick the lag.
std::optional<std::vector<double>> _pulse_evidence(std::span<const double> body, double sr,
                                                   std::span<const double> envelope, int hop) {
  const std::size_t big_n = body.size();
  const std::size_t n = envelope.size();
  if (n == 0) return std::nullopt;

  // Stationarity: a steady short-time level and a steady spectrum.
  std::vector<double> squares(big_n + 1, 0.0);
  // Running sums of squares give the energy of any window as one subtraction, whatever its length.
  for (std::size_t i = 0; i < big_n; ++i) squares[i + 1] = squares[i] + body[i] * body[i];
  double largest_contrast = -std::numeric_limits<double>::infinity();
  // A window as long as the beat period always holds one whole beat and can look level, as 1.0 s
  // does at 60 BPM. The second length does not fit that period, and the larger contrast of the two
  // counts.
  for (double seconds : {1.0, 1.3}) {
    const long long size = std::max<long long>(1, stats::round_even(seconds * sr));
    const long long step = std::max<long long>(1, stats::round_even(0.05 * sr));
    std::vector<double> rms;
    for (long long m = 0; m <= static_cast<long long>(big_n) - size; m += step) {
      // Subtracting two large running sums can round slightly below zero, which would make the
      // square root NaN.
      const double e = std::max((squares[static_cast<std::size_t>(m + size)] - squares[static_cast<std::size_t>(m)]) /
                                    static_cast<double>(size),
                                0.0);
      rms.push_back(std::sqrt(e));
    }
    // A body shorter than the level window has no level to compare.
    if (rms.empty()) return std::nullopt;
    const double lower = stats::percentile(rms, 5.0);
    const double upper = stats::percentile(rms, 95.0);
    // The contrast is relative to the loud level: 0.099 against 0.1 gives 0.01, which falls below
    // the 0.02 limit and leads to the spectral check.
    largest_contrast = std::max(largest_contrast, (upper - lower) / std::max(upper, 1e-12));
  }
  // A level signal may still change in pitch or timbre, so it is rejected only if its spectrum is
  // steady too. At 22050 Hz the long frame is 3969 samples, rounded up to an FFT of 4096.
  if (largest_contrast < 0.02) {
    const long long long_size = std::max<long long>(1024, stats::round_even(0.18 * sr));
    const long long long_fft = 1LL << std::bit_width(static_cast<unsigned long long>(long_size - 1));
    const double long_change = _spectral_flux(body, sr, static_cast<int>(long_fft), hop).relative_change;
    if (long_change < 0.005) return std::nullopt;
  }

  // Periodicity of the detrended envelope.
  const double env_peak = *std::max_element(envelope.begin(), envelope.end());
  // Written as a negation so that a NaN peak is rejected as well.
  if (!(env_peak > 0)) return std::nullopt;
  std::vector<double> env(n);
  for (std::size_t i = 0; i < n; ++i) env[i] = envelope[i] / env_peak;

  // Setting the lowest bit makes the width odd, so the average is centred with half frames on each
  // side. At 22050 Hz and hop 512, 21.5 rounds to 22 and becomes 23, with half = 11.
  const long long width = std::max<long long>(3, stats::round_even(0.5 * sr / hop) | 1LL);
  const auto half = static_cast<std::size_t>(width / 2);
  std::vector<double> padded(n + 2 * half);
  // Repeating the edge values keeps the moving average from sagging at both ends, which would look
  // like novelty there.
  std::fill(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(half), env.front());
  std::copy(env.begin(), env.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
  std::fill(padded.begin() + static_cast<std::ptrdiff_t>(half + n), padded.end(), env.back());
  const double weight = 1.0 / static_cast<double>(width);
  std::vector<double> novelty(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (long long k = 0; k < width; ++k) t += padded[i + static_cast<std::size_t>(k)] * weight;
    novelty[i] = env[i] - t;
  }
  const double novelty_mean = stats::mean(novelty);
  for (double& v : novelty) v -= novelty_mean;

  std::vector<double> acf = _linear_acf(novelty);
  // A flat envelope leaves nothing after detrending, and the scaling below would divide by almost
  // zero.
  if (acf[0] <= 1e-12) return std::nullopt;
  const double zero_lag = acf[0];
  for (double& v : acf) v /= zero_lag;

  // A lag in frames is frames per second times 60 over BPM, so the highest tempo sets the shortest
  // lag. At 22050 Hz and hop 512, 120 BPM is about 21.5 frames.
  const long long lo = std::max<long long>(1, static_cast<long long>(sr / hop * 60.0 / MAX_BPM));
  const long long hi = std::min<long long>(static_cast<long long>(n) - 1, static_cast<long long>(sr / hop * 60.0 / MIN_BPM));
  if (hi <= lo) return std::nullopt;
  const double best = *std::max_element(acf.begin() + lo, acf.begin() + hi + 1);
  // Chance correlation in noise scatters by about 1/sqrt(n), so short envelopes need a higher
  // peak: 0.15 for n = 400. From about 1400 frames on, the fixed 0.08 applies.
  if (best < std::max(0.08, 3.0 / std::sqrt(static_cast<double>(n)))) return std::nullopt;
  return acf;
}

// ---------------------------------------------------------------- lag refinement

double _parabolic_lag(std::span<const double> acf, double peak_index) {
  const auto i = static_cast<long long>(peak_index);
  const auto len = static_cast<long long>(acf.size());
  if (i <= 0 || i >= len - 1) return static_cast<double>(i);
  const double a = acf[static_cast<std::size_t>(i - 1)];
  const double b = acf[static_cast<std::size_t>(i)];
  const double c = acf[static_cast<std::size_t>(i + 1)];
  // Places the vertex of a parabola through three neighbouring values. With a = 0.6, b = 1.0 and c
  // = 0.8, denom is -0.6 and delta is +0.17, towards the higher neighbour. Nearly collinear points
  // have no usable vertex and keep the whole index.
  const double denom = (a - 2.0 * b) + c;
  if (std::fabs(denom) < 1e-12) return static_cast<double>(i);
  double delta = ((a - c) * 0.5) / denom;
  if (delta > 1.0) {
    delta = 1.0;
  } else if (delta < -1.0) {
    delta = -1.0;
  }
  return static_cast<double>(i) + delta;
}

double _harmonic_lag_conf(std::span<const double> acf, double lag, double peak, std::span<const double> search) {
  double second = 0.0;
  if (search.size() > 1) {
    std::vector<double> sorted(search.begin(), search.end());
    std::sort(sorted.begin(), sorted.end());
    // This is the second largest value, not the second peak, so a broad peak's own shoulder lowers
    // the ratio.
    second = sorted[sorted.size() - 2];
  }
  const double ratio = peak / std::max(second, 1e-9);
  // Base confidence comes from how far the peak stands out, and correlation at twice the lag adds
  // up to 0.15. A peak of 1.0 with second 0.8 and 0.6 at the double lag gives 0.5 + 0.09 = 0.59.
  double conf = ratio >= 1.6 ? 0.55 : (ratio >= 1.2 ? 0.5 : 0.35);
  const double hlag_real = std::nearbyint(2.0 * lag);
  double harmonic = 0.0;
  if (hlag_real > 0 && hlag_real < static_cast<double>(acf.size()) && peak > 0) {
    harmonic = acf[static_cast<std::size_t>(hlag_real)] / peak;
    harmonic = std::max(std::min(harmonic, 1.0), 0.0);
  }
  conf = conf + 0.15 * harmonic;
  return std::max(std::min(conf, 1.0), 0.25);
}

// Measures the period at its 2nd to 8th multiples, where an error in peak position is divided by
// the multiple. With lag 21.5, a peak at 64.8 near the third multiple gives 21.6.
double _refine_period(std::span<const double> acf, double lag, double peak) {
  const auto len = static_cast<long long>(acf.size());
  std::vector<double> periods;
  for (int multiple = 2; multiple <= 8; ++multiple) {
    const double center = multiple * lag;
    const long long lo = std::max<long long>(1, static_cast<long long>(std::floor(center - 2)));
    const long long hi = std::min<long long>(len - 2, static_cast<long long>(std::ceil(center + 2)));
    if (hi <= lo) continue;
    const std::size_t rel = stats::argmax(acf.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo + 1)));
    const long long index = lo + static_cast<long long>(rel);
    // A maximum on the window's edge may belong to a slope rather than a peak, and one under 35%
    // of the main peak is too weak to count.
    if (index == lo || index == hi || acf[static_cast<std::size_t>(index)] < 0.35 * peak) continue;
    const double period = _parabolic_lag(acf, static_cast<double>(index)) / multiple;
    // Estimates more than 1.5% off the starting lag are dropped, so refinement cannot move to
    // another tempo.
    if (std::fabs(period - lag) <= 0.015 * lag) periods.push_back(period);
  }
  // With fewer than three agreeing multiples the starting lag is kept; otherwise the median limits
  // the pull of a single outlier.
  if (periods.size() < 3) return lag;
  return stats::median(periods);
}

// ---------------------------------------------------------------- folding, alternative, hint

std::pair<double, std::optional<double>> _fold_bpm(double raw, std::optional<double> family_raw) {
  double value = raw;
  // The octave is decided by the unrefined tempo, while value follows with the same factors. A
  // small refinement across MIN_BPM or MAX_BPM thus cannot trigger an extra doubling or halving,
  // and value may end slightly outside the range.
  double family = family_raw.value_or(raw);
  std::optional<double> sibling;
  for (int step = 0; step < 4; ++step) {
    if (family < MIN_BPM) {
      // Each step overwrites the sibling, so the alternative is always one octave from the final
      // value.
      sibling = value;
      value = value * 2;
      family = family * 2;
    } else if (family > MAX_BPM) {
      sibling = value;
      value = value / 2;
      family = family / 2;
    } else {
      break;
    }
  }
  value = textfmt::round_to(value, 2);
  if (!sibling) return {value, std::nullopt};
  const double s = textfmt::round_to(*sibling, 2);
  if (s >= 20.0 && s <= 300.0 && std::fabs(s - value) >= 1.0) return {value, s};
  return {value, std::nullopt};
}

std::optional<double> _rational_bpm_alt(std::span<const double> acf, double lag, double peak, double primary,
                                        std::optional<double> fold_alt) {
  const double n = static_cast<double>(acf.size());
  const double floor = (RATIONAL_ALT_FLOOR * peak) / n;
  auto score = [&](double c) {
    // Candidate c is looked up at lag scaled by primary / c: lag 21.5 and primary 120 put c = 80
    // at 32.25, so index 32. Indexes outside the array score 0.
    const double i = std::nearbyint((lag * primary) / c);
    if (!(i > 0) || !(i < n)) return 0.0;
    return acf[static_cast<std::size_t>(i)] / n;
  };
  const double fold_score = fold_alt ? score(*fold_alt) : 0.0;
  std::optional<double> best;
  double best_score = 0.0;
  for (double ratio : RATIONAL_ALT_RATIOS) {
    const double c = textfmt::round_to(primary * ratio, 2);
    if (c < 20.0 || c > 300.0 || std::fabs(c - primary) < 1.0) continue;
    const double s = score(c);
    // Being strictly greater keeps the earlier ratio on a tie and demands a positive score.
    if (s >= floor && s > best_score) {
      best = c;
      best_score = s;
    }
  }
  if (!best) return fold_alt;
  if (!fold_alt || *best == *fold_alt) return best;
  // An octave alternative from folding stays unless the rational one beats its score by the
  // margin.
  if (best_score <= fold_score * RATIONAL_WIN_MARGIN) return fold_alt;
  return best;
}

std::pair<double, std::optional<double>> _apply_hint(double primary, std::optional<double> alt,
                                                     std::optional<double> hint_bpm) {
  // A hint can replace only the alternative, never the primary. With primary 120, a hint of 60.4
  // becomes the alternative, while 90 changes nothing.
  if (!hint_bpm) return {primary, alt};
  const double h = *hint_bpm;
  if (!(h >= 20.0 && h <= 300.0)) return {primary, alt};
  const bool octave = std::fabs(h - primary * 2.0) < 1.0 || std::fabs(h - primary / 2.0) < 1.0;
  if (octave && std::fabs(h - primary) >= 1.0) return {primary, textfmt::round_to(h, 2)};
  return {primary, alt};
}

// ---------------------------------------------------------------- estimator

std::optional<TempoRecord> _compute_bpm_v5(const SampleView& y, double sr, std::optional<double> hint_bpm) {
  if (!std::isfinite(sr) || sr <= 0) return std::nullopt;
  if (y.size() == 0) return std::nullopt;
  for (std::size_t r = 0; r < y.rows(); ++r) {
    for (std::size_t c = 0; c < y.channels(); ++c) {
      // The peak searches below use std::max, which passes over a NaN in its second argument, so
      // bad samples must be caught here.
      if (!std::isfinite(y.at(r, c))) return std::nullopt;
    }
  }
  if (static_cast<double>(y.rows()) / sr < MIN_BODY_SEC) return std::nullopt;

  // Multichannel input is brought to a peak of 1 over all channels.
  double scale = 1.0;
  if (y.two_dimensional()) {
    scale = 0.0;
    for (std::size_t r = 0; r < y.rows(); ++r) {
      for (std::size_t c = 0; c < y.channels(); ++c) scale = std::max(scale, std::fabs(y.at(r, c)));
    }
    if (scale <= 0) return std::nullopt;
  }
  const BodyRange range = body_range(y.rows(), sr);
  if (!range.present) return std::nullopt;
  const std::vector<double> raw_body = mono_rows(y, range.offset, range.count, scale);
  double amplitude = 0.0;
  for (double v : raw_body) amplitude = std::max(amplitude, std::fabs(v));
  // Channels of opposite sign can cancel in the mono mix, leaving silence although the peak over
  // all channels was positive.
  if (amplitude <= 0) return std::nullopt;
  std::vector<double> body(raw_body.size());
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = raw_body[i] / amplitude;

  OnsetEnvelope onset = _onset_envelope(body, sr);
  std::vector<double>& env = onset.flux;
  const int hop = onset.hop;
  if (env.size() < 8) return std::nullopt;

  // The gate runs before the mean is subtracted from env in place, because it scales by the peak
  // of the raw flux.
  std::optional<std::vector<double>> evidence = _pulse_evidence(body, sr, env, hop);
  if (!evidence) return std::nullopt;

  const double env_mean = stats::mean(env);
  for (double& v : env) v -= env_mean;
  // This autocorrelation is not scaled to 1 at lag 0, so the later steps compare its values with
  // peak rather than with fixed levels.
  const std::vector<double> acf = _linear_acf(env);
  const double env_sr = sr / hop;
  const long long big_n = static_cast<long long>(env.size());
  const long long min_lag = std::max<long long>(1, static_cast<long long>((env_sr * 60.0) / MAX_BPM));
  const long long max_lag = std::min<long long>(static_cast<long long>((env_sr * 60.0) / MIN_BPM), big_n - 1);
  if (max_lag <= min_lag) return std::nullopt;

  const std::span<const double> search(acf.data() + min_lag, static_cast<std::size_t>(max_lag - min_lag + 1));
  const std::size_t peak_i = stats::argmax(search);
  const double peak = search[peak_i];
  const double baseline = stats::median(search);
  if (peak <= baseline || peak <= 0) return std::nullopt;

  // peak_i counts from min_lag and needs that offset back to index acf. The floor of 1 protects
  // the divisions by lag, since interpolation around index 1 could reach 0.
  double lag = std::max(1.0, _parabolic_lag(acf, static_cast<double>(peak_i + static_cast<std::size_t>(min_lag))));
  // Taken before refinement so that _fold_bpm can choose the octave from the original peak.
  const double family_raw = (60.0 * env_sr) / lag;
  lag = _refine_period(acf, lag, peak);
  const double raw_bpm = (60.0 * env_sr) / lag;
  auto [primary, fold_alt] = _fold_bpm(raw_bpm, family_raw);
  std::optional<double> alt = _rational_bpm_alt(acf, lag, peak, primary, fold_alt);
  std::tie(primary, alt) = _apply_hint(primary, alt, hint_bpm);

  double conf = _harmonic_lag_conf(acf, lag, peak, search);
  const long long lo = std::max<long long>(1, static_cast<long long>(lag - 1));
  // The upper end is exclusive, so lag 21.5 examines evidence at lags 20, 21 and 22.
  const long long hi = std::min<long long>(static_cast<long long>(lag + 2), static_cast<long long>(evidence->size()));
  double strength = 0.0;
  if (hi > lo) strength = *std::max_element(evidence->begin() + lo, evidence->begin() + hi);
  if (!(strength > 0)) strength = 0.0;
  // The square root softens the penalty: a strength of 0.25 halves the confidence, and no evidence
  // at the lag brings it to 0.
  conf = conf * std::sqrt(std::min(1.0, strength));

  // env is already centred here. The first frame above the median plus half a deviation marks the
  // onset, and frame 0 stands in if none exceeds it.
  const double thresh = stats::median(env) + 0.5 * stats::pstd(env);
  std::size_t onset_i = 0;
  for (std::size_t k = 0; k < env.size(); ++k) {
    if (env[k] > thresh) {
      onset_i = k;
      break;
    }
  }
  const double first_beat = range.start + (static_cast<double>(onset_i) * hop) / sr;

  TempoRecord rec;
  rec.bpm = primary;
  rec.bpm_alt = alt;
  rec.bpm_source = "audio";
  rec.bpm_conf = conf;
  rec.bpm_ver = 5;
  rec.first_beat = first_beat;
  return rec;
}

// ---------------------------------------------------------------- entry

binding_slot::Slot<Collaborators>& collaborator_slot() {
  // The local static is created on first use, with defaults that forward to the ranking and rhythm
  // modules.
  static binding_slot::Slot<Collaborators> slot{
      Collaborators{[](const SampleView& y, double sr) { return zelto_bpm_rank::compute_ranked_bpm(y, sr); },
                    [](const SampleView& y, double sr, double anchor_bpm) {
                      return zelto_rhythm::analyze_rhythm(y, sr, anchor_bpm);
                    }}};
  return slot;
}

Collaborators collaborators() { return collaborator_slot().get(); }

namespace {

// Whether a signal qualifies for the fallback windows: a usable rate, and a
// finite signal longer than 90 seconds.
bool qualifies_for_fallback(const SampleView& y, double rate) {
  if (!std::isfinite(rate) || rate < 3000.0 || rate > 192000.0) return false;
  if (!(static_cast<double>(y.rows()) > 90.0 * rate)) return false;
  for (std::size_t r = 0; r < y.rows(); ++r) {
    for (std::size_t c = 0; c < y.channels(); ++c) {
      if (!std::isfinite(y.at(r, c))) return false;
    }
  }
  return true;
}

std::size_t clipped_index(double seconds, double rate, std::size_t length) {
  const double v = std::nearbyint(seconds * rate);
  // Handles negative and NaN positions before the cast; those past the end become length, so the
  // result always works as an exclusive end.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(length)) return length;
  return static_cast<std::size_t>(v);
}

}  // namespace

std::optional<TempoRecord> compute_zelto_bpm(const SampleView& y, double sr, std::optional<double> hint_bpm,
                                             bool include_grid) {
  // One copy is taken up front, so a whole call works with the same pair of functions even if the
  // slot is changed meanwhile.
  const Collaborators bound = collaborators();
  if (!bound.compute_ranked_bpm) {
    throw errors::Error("module_unavailable", "zelto_bpm_rank.compute_ranked_bpm is not available");
  }
  // Both functions are required before any analysis starts, even when include_grid is false.
  if (!bound.analyze_rhythm) throw errors::Error("module_unavailable", "zelto_rhythm.analyze_rhythm is not available");

  // First span: the first 90 seconds when the rate is usable.
  std::optional<TempoRecord> rec;
  if (sr >= 3000.0 && sr <= 192000.0) {
    const RowCut first(y, 0, clipped_index(90.0, sr, y.rows()));
    rec = bound.compute_ranked_bpm(first.view(), sr);
  } else {
    rec = bound.compute_ranked_bpm(y, sr);
  }

  if (!rec) {
    if (!qualifies_for_fallback(y, sr)) return std::nullopt;
    const double length = static_cast<double>(y.rows());
    // The last window starts 45 s before the end, but not before 90 s. A 300 s signal is tried at
    // 90, 172.5 and 255 s, and the first window with a result wins.
    const double stop = std::max(length / sr - 45.0, 90.0);
    for (double s : {90.0, 90.0 + (stop - 90.0) / 2.0, stop}) {
      const std::size_t begin = clipped_index(s, sr, y.rows());
      const std::size_t end = clipped_index(s + 45.0, sr, y.rows());
      const RowCut window(y, begin, end);
      rec = bound.compute_ranked_bpm(window.view(), sr);
      if (rec) break;
    }
    if (!rec) return std::nullopt;
  }

  std::tie(rec->bpm, rec->bpm_alt) = _apply_hint(rec->bpm, rec->bpm_alt, hint_bpm);
  // Research data is dropped, so to_json leaves out that key, and the version set by the ranking
  // function is replaced.
  rec->research.reset();
  rec->bpm_ver = BPM_FIELD_VERSION;
  if (include_grid) {
    // The grid is computed over the whole signal, anchored to the tempo found, even if that tempo
    // came from one window.
    std::optional<nlohmann::ordered_json> rhythm = bound.analyze_rhythm(y, sr, rec->bpm);
    if (rhythm) {
      // The grid's first beat replaces the earlier estimate and must be read before rhythm is
      // moved into the record.
      rec->first_beat = rhythm->at("beats").at(0).at("time").get<double>();
      rec->rhythm = std::move(*rhythm);
    }
  }
  return rec;
}

}  // namespace zelto_bpm
