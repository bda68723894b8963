/*
 * Turns an audio signal into a constant-Q matrix with one row per bin and one column per hop. cqt
 * checks the samples, takes a shared plan from _plan, then walks the octaves from the highest bins
 * down. The plan's rate factors never fall along that walk, so a single working signal can be
 * halved in place by _decimate2 and passed on to _response. Amplitude is kept level by three
 * factors that belong together: the gain in _plan, the root-two factor after each halving, and the
 * final division by the square root of the full-rate wavelet length. Changing one without the
 * others makes levels depend on the octave.
 */
#include "wendra/wendra_cqt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <list>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/fft.hpp"
#include "core/hugepages.hpp"

namespace wendra_cqt {

namespace {

// A small least-recently-used cache of shared, immutable values. The lock
// guards only the bookkeeping; a value is built outside it, so a failed
// build leaves nothing behind and two racing builders simply agree.
template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  template <class Build>
  std::shared_ptr<const Value> get(const Key& key, Build build) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
          // splice relinks the node without copying the value, so the hit becomes the front entry
          // and the order of the list stays the order of use.
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
      }
    }
    std::shared_ptr<const Value> made = std::make_shared<const Value>(build());
    std::lock_guard lock(mutex_);
    // The key is looked up again because another thread may have inserted it while build ran
    // unlocked. Its entry wins and the local value is dropped, so callers share one pointer and
    // the list holds no duplicate.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    entries_.emplace_front(key, made);
    // Evicting drops just the cache's reference; callers that still hold the shared pointer keep
    // the value alive.
    if (entries_.size() > capacity_) entries_.pop_back();
    return made;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  // Front is the most recently used entry and back is the next to be evicted. Lookup is a linear
  // scan, which suits the small capacities used here.
  std::list<std::pair<Key, std::shared_ptr<const Value>>> entries_;
};

// Output t is the sum over tap offsets of h[off + centre] * signal[2t - off]. Even and odd offsets
// read separate halves of the input, so each half becomes an ordinary convolution on its own grid
// and samples that would be discarded are never computed.
template <class T>
std::vector<T> decimate(std::span<const T> signal) {
  if (signal.empty()) throw std::invalid_argument("cannot decimate an empty signal");
  const std::shared_ptr<const HalfbandDesign> design = _halfband_taps();
  const std::vector<double>& h = design->h;
  const std::int64_t centre = design->centre;
  const std::int64_t n = static_cast<std::int64_t>(signal.size());
  const std::int64_t length = (n + 1) / 2;
  // Large buffers are filled once: fresh pages are costly, so they are few.
  std::vector<double> out(static_cast<std::size_t>(length), 0.0);
  // Sized for the larger phase: the odd one needs n / 2 samples plus its leading zero, and the
  // even one needs (n + 1) / 2, which is no more than that.
  std::vector<T> ps(static_cast<std::size_t>(n / 2 + 1));
  hugepages::prefer(out.data(), out.size() * sizeof(double));
  hugepages::prefer(ps.data(), ps.size() * sizeof(T));

  for (int phase = 0; phase < 2; ++phase) {
    std::vector<std::int64_t> m;
    std::vector<double> coeff;
    for (std::int64_t off = -centre; off <= centre; ++off) {
      // The remainder of a negative offset is zero or negative in C++, so it is shifted before
      // comparing: -3 % 2 is -1, which becomes 1.
      if (((off % 2) + 2) % 2 != phase) continue;
      const double c = h[static_cast<std::size_t>(off + centre)];
      // Even offsets other than zero fall on zeros of the sinc and leave only rounding noise. With
      // the default 127 taps this keeps the centre tap in phase 0 and 64 taps in phase 1.
      if (std::abs(c) > kTapThreshold) {
        m.push_back(off);
        coeff.push_back(c);
      }
    }
    if (m.empty()) continue;
    std::int64_t reach = 0;
    std::vector<std::int64_t> j(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      j[i] = (m[i] - phase) / 2;  // exact: m - phase is even
      reach = std::max(reach, std::abs(j[i]));
    }
    // The kernel is stored symmetrically around index reach. For the default odd phase, j runs
    // from -32 to 31, so reach is 32 and the unused last slot stays zero and is skipped below.
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1), 0.0);
    for (std::size_t i = 0; i < m.size(); ++i) kernel[static_cast<std::size_t>(j[i] + reach)] = coeff[i];

    // The phase's own grid: the even samples, or a leading zero and the odd ones.
    std::int64_t ls = 0;
    // With off = 2j + 1 the input index is 2(t - j) - 1, so ps[i] must hold signal[2i - 1]. The
    // zero stands for signal[-1]; without it the odd phase would be shifted by one output sample.
    if (phase == 1) ps[static_cast<std::size_t>(ls++)] = T(0);
    for (std::int64_t i = phase; i < n; i += 2) ps[static_cast<std::size_t>(ls++)] = signal[static_cast<std::size_t>(i)];
    const std::int64_t klen = 2 * reach + 1;
    // out[t] += full_convolution[reach + t] for the returned samples only,
    // tap by tap across the whole signal so that the loop vectorises.
    const std::int64_t take = std::min(length, std::max<std::int64_t>(0, ls + reach));
    for (std::int64_t k = 0; k < klen; ++k) {
      const double c = kernel[static_cast<std::size_t>(k)];
      if (c == 0.0) continue;
      const std::int64_t shift = reach - k;  // out[t] reads ps[t + shift]
      // These bounds keep t + shift inside [0, ls), which treats samples beyond either end of the
      // signal as zero. When they cross, the loop simply does not run.
      const std::int64_t t_lo = std::max<std::int64_t>(0, -shift);
      const std::int64_t t_hi = std::min<std::int64_t>(take, ls - shift);
      const T* src = ps.data();
      double* dst = out.data();
      for (std::int64_t t = t_lo; t < t_hi; ++t) dst[t] += c * static_cast<double>(src[t + shift]);
    }
  }
  // Sums are gathered in double and converted to T once, so float input is rounded a single time
  // per sample.
  std::vector<T> result(out.begin(), out.end());
  return result;
}

std::string fixed1(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

}  // namespace

// ---- Bins and windows ----------------------------------------------------------

std::shared_ptr<const std::vector<double>> bin_frequencies(double fmin, double n_bins, double bins_per_octave) {
  static LruCache<std::tuple<double, std::int64_t, double>, std::vector<double>> cache(kFrequencyCacheSize);
  // The count is truncated before it enters the key, so 105.7 and 105 share one cached array. Zero
  // or a negative count gives an empty one.
  const std::int64_t count = static_cast<std::int64_t>(std::trunc(n_bins));
  return cache.get({fmin, count, bins_per_octave}, [&] {
    std::vector<double> f;
    for (std::int64_t k = 0; k < count; ++k)
      f.push_back(fmin * std::pow(2.0, static_cast<double>(k) / bins_per_octave));
    return f;
  });
}

// Neighbour spacing in log2 gives the local bins per octave, and from that the bandwidth. For 100
// and 200 Hz the spacing is 1, the ratio is 2^2 = 4 and alpha is 3 / 5 = 0.6. Equal neighbours
// give alpha 0, hence an infinite wavelet length that _next_pow2 refuses.
std::vector<double> _relative_bandwidth(std::span<const double> freqs) {
  const std::size_t n = freqs.size();
  if (n < 2) throw std::out_of_range("relative bandwidth needs at least two frequencies");
  std::vector<double> logf(n);
  for (std::size_t i = 0; i < n; ++i) logf[i] = std::log2(freqs[i]);
  std::vector<double> alpha(n);
  for (std::size_t k = 0; k < n; ++k) {
    double bpo;
    if (k == 0) bpo = 1.0 / (logf[1] - logf[0]);
    else if (k == n - 1) bpo = 1.0 / (logf[n - 1] - logf[n - 2]);
    else bpo = 2.0 / (logf[k + 1] - logf[k - 1]);
    const double ratio = std::pow(2.0, 2.0 / bpo);
    alpha[k] = (ratio - 1.0) / (ratio + 1.0);
  }
  return alpha;
}

// The divisor is the length itself, not the length minus one, so the window would continue
// smoothly into a repeat: four samples give 0, 0.5, 1, 0.5. A one-sample window is a single zero.
std::vector<double> _periodic_hann(double n) {
  const std::int64_t len = static_cast<std::int64_t>(std::trunc(n));
  if (len <= 0) return {};
  std::vector<double> w(static_cast<std::size_t>(len));
  for (std::int64_t i = 0; i < len; ++i)
    w[static_cast<std::size_t>(i)] =
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
  return w;
}

std::int64_t _next_pow2(double value) {
  if (!std::isfinite(value)) throw std::domain_error("power-of-two length of a value that is not finite");
  // The floor of 2 keeps log2 away from zero and negative input, and guarantees callers an even
  // length with at least two spectrum bins.
  const double v = std::max(value, 2.0);
  return static_cast<std::int64_t>(std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(v)))));
}

// ---- Half-band decimation ------------------------------------------------------------

std::shared_ptr<const HalfbandDesign> _halfband_taps(int taps, double beta) {
  static LruCache<std::pair<int, double>, HalfbandDesign> cache(kHalfbandCacheSize);
  return cache.get({taps, beta}, [&] {
    HalfbandDesign d;
    d.centre = static_cast<int>(std::floor((taps - 1) / 2.0));
    // A tap count of zero or less gives an empty design; neither loop below then runs, so the zero
    // sum is never used as a divisor.
    d.h.resize(static_cast<std::size_t>(std::max(taps, 0)));
    const double i0_beta = std::cyl_bessel_i(0.0, beta);
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) {
      const double n = static_cast<double>(i - d.centre);
      const double x = 0.5 * n;
      // The centre tap takes the limit value 1, since the quotient would be 0 / 0 there.
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      double w = 1.0;
      if (taps > 1) {
        // r runs from -1 at the first tap to 1 at the last. A single tap has no such span and
        // keeps weight 1.
        const double r = 2.0 * i / static_cast<double>(taps - 1) - 1.0;
        // The clamp stops a rounding error near the ends from putting a negative number under the
        // square root.
        w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
      }
      d.h[static_cast<std::size_t>(i)] = 0.5 * sinc * w;
      sum += d.h[static_cast<std::size_t>(i)];
    }
    for (double& v : d.h) v /= sum;
    return d;
  });
}

std::vector<float> _decimate2(std::span<const float> signal) { return decimate(signal); }
std::vector<double> _decimate2(std::span<const double> signal) { return decimate(signal); }

// ---- Octave plan ---------------------------------------------------------------------------

int _trailing_twos(std::int64_t value) {
  int count = 0;
  // The positive test is also what ends the loop for zero, which is even and halves to itself.
  // 8820 becomes 4410, then 2205, giving 2.
  while (value > 0 && value % 2 == 0) {
    ++count;
    value /= 2;
  }
  return count;
}

// Each wavelet is built in time, centred in a frame of n_fft samples, transformed, scaled and
// thinned out. Frequencies and rate must describe the same signal: lengths come out in samples at
// sr, and the longest one sets n_fft for all rows. At 44100 Hz the top default octave's longest
// wavelet is about 2265 samples, so n_fft is 4096.
std::pair<ComplexMatrix<double>, std::int64_t> _wavelet_basis(double sr, std::span<const double> freqs,
                                                              std::span<const double> alpha, double sparsity) {
  const std::size_t rows = freqs.size();
  std::vector<double> lengths(rows);
  double longest = 0.0;
  for (std::size_t k = 0; k < rows; ++k) {
    lengths[k] = sr / alpha[k] / freqs[k];
    longest = k == 0 ? lengths[k] : std::max(longest, lengths[k]);
  }
  const std::int64_t n_fft = _next_pow2(rows == 0 ? 0.0 : longest);
  const std::int64_t n_out = n_fft / 2 + 1;
  ComplexMatrix<double> basis{static_cast<std::int64_t>(rows), n_out,
                              std::vector<std::complex<double>>(rows * static_cast<std::size_t>(n_out))};
  std::vector<std::complex<double>> row(static_cast<std::size_t>(n_fft));
  std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(n_fft));
  for (std::size_t k = 0; k < rows; ++k) {
    std::fill(row.begin(), row.end(), std::complex<double>(0.0, 0.0));
    const double L = lengths[k];
    // Rounding both ends down makes size a whole number close to L: 5.5 gives -3 and 2, so five
    // samples. Since n_fft / 2 is whole and L does not exceed n_fft, the wavelet fits in the row.
    const std::int64_t lo = static_cast<std::int64_t>(std::floor(-L / 2.0));
    const std::int64_t hi = static_cast<std::int64_t>(std::floor(L / 2.0));
    const std::int64_t size = hi - lo;
    if (size > 0) {
      const std::vector<double> w = _periodic_hann(static_cast<double>(size));
      std::vector<std::complex<double>> kernel(static_cast<std::size_t>(size));
      double norm = 0.0;
      for (std::int64_t j = 0; j < size; ++j) {
        const double t = static_cast<double>(lo + j);
        const double theta = (2.0 * std::numbers::pi * freqs[k]) * t / sr;
        kernel[static_cast<std::size_t>(j)] =
            std::complex<double>(std::cos(theta), std::sin(theta)) * w[static_cast<std::size_t>(j)];
        norm += std::abs(kernel[static_cast<std::size_t>(j)]);
      }
      // A one-sample wavelet has a window of just zero, so its norm is zero and the row is left at
      // zero instead of being divided.
      if (norm > 0.0)
        for (auto& v : kernel) v /= norm;
      // This places t = 0 at index n_fft / 2 for odd and even sizes alike, matching the frames of
      // _response, which are centred on multiples of the hop.
      const std::int64_t start = static_cast<std::int64_t>(std::floor((n_fft - size) / 2.0));
      for (std::int64_t j = 0; j < size; ++j) row[static_cast<std::size_t>(start + j)] = kernel[static_cast<std::size_t>(j)];
    }
    fft::forward(row, spectrum);
    // The kernel was divided by its absolute sum; the factor L restores growth with length, and 1
    // / n_fft balances the sum over spectrum bins in _response.
    const double scale = L / static_cast<double>(n_fft);
    // Sparsify: drop the smallest entries that together carry under `sparsity` of the row.
    std::vector<double> mags(static_cast<std::size_t>(n_out));
    double total = 0.0;
    for (std::int64_t m = 0; m < n_out; ++m) {
      spectrum[static_cast<std::size_t>(m)] *= scale;
      mags[static_cast<std::size_t>(m)] = std::abs(spectrum[static_cast<std::size_t>(m)]);
      total += mags[static_cast<std::size_t>(m)];
    }
    // The floor keeps the shares below defined for a row that is entirely zero.
    total = std::max(total, 1e-30);
    std::vector<double> ordered = mags;
    std::sort(ordered.begin(), ordered.end());
    // If the running share never reaches sparsity, as with 1.5, cut stays 0 and the threshold is
    // the smallest magnitude, so nothing is dropped. For magnitudes 1, 2, 7 and sparsity 0.25 the
    // shares run 0.1, 0.3; cut is 1, and just the magnitude 1 goes.
    std::size_t cut = 0;
    double cumulative = 0.0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      cumulative += ordered[i] / total;
      if (cumulative >= sparsity) {
        cut = i;
        break;
      }
    }
    const double threshold = ordered[cut];
    for (std::int64_t m = 0; m < n_out; ++m)
      basis.at(static_cast<std::int64_t>(k), m) =
          mags[static_cast<std::size_t>(m)] >= threshold ? spectrum[static_cast<std::size_t>(m)] : std::complex<double>(0.0, 0.0);
  }
  return {std::move(basis), n_fft};
}

std::shared_ptr<const CqtPlan> _plan(double sr, std::int64_t hop_length, double fmin, std::int64_t n_bins,
                                     std::int64_t bins_per_octave, double sparsity) {
  using Key = std::tuple<double, std::int64_t, double, std::int64_t, std::int64_t, double>;
  static LruCache<Key, CqtPlan> cache(kPlanCacheSize);
  return cache.get(Key{sr, hop_length, fmin, n_bins, bins_per_octave, sparsity}, [&] {
    const std::shared_ptr<const std::vector<double>> f =
        bin_frequencies(fmin, static_cast<double>(n_bins), static_cast<double>(bins_per_octave));
    const std::vector<double> alpha = _relative_bandwidth(*f);
    CqtPlan plan;
    plan.lengths.resize(f->size());
    for (std::size_t k = 0; k < f->size(); ++k) {
      plan.lengths[k] = sr / alpha[k] / (*f)[k];
      // Half the bandwidth factor is 1, so a wavelet reaches up to f * (1 + alpha). The default
      // top bin gives 1310.32 * 1.028873, about 1348.15 Hz.
      const double reach = (*f)[k] * (1.0 + (0.5 * _HANN_BANDWIDTH) * alpha[k]);
      plan.cutoff = k == 0 ? reach : std::max(plan.cutoff, reach);
    }
    const std::int64_t n_octaves =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(n_bins) / static_cast<double>(bins_per_octave)));
    const std::int64_t n_filters = std::min(n_bins, bins_per_octave);
    const int available = _trailing_twos(hop_length);
    for (std::int64_t i = 0; i < n_octaves; ++i) {
      OctaveBasis oct;
      // The rate is halved at most as often as the hop divides by two. Hop 8820 allows two
      // halvings, so five octaves get 0, 1, 2, 2, 2.
      oct.rate_factor = static_cast<int>(std::min<std::int64_t>(i, available));
      // Rows are counted down from the top bin, and the lowest octave takes what is left: 105 bins
      // at 24 per octave give [81, 105) first and [0, 9) last.
      oct.rows = {std::max<std::int64_t>(0, n_bins - n_filters * (i + 1)), n_bins - n_filters * i};
      const double my_sr = sr / std::ldexp(1.0, oct.rate_factor);
      const auto first = static_cast<std::size_t>(oct.rows.first);
      const auto count = static_cast<std::size_t>(oct.rows.second - oct.rows.first);
      auto [basis, n_fft] = _wavelet_basis(my_sr, std::span<const double>(*f).subspan(first, count),
                                           std::span<const double>(alpha).subspan(first, count), sparsity);
      // At the lower rate a wavelet has sr / my_sr times fewer samples. This gain makes up the
      // square root of that loss and cqt's root-two factors the rest: after two halvings, 2 here
      // times 2 there restores the factor 4.
      const double gain = std::sqrt(sr / my_sr);
      for (auto& v : basis.data) v *= gain;
      std::int64_t lo = -1, hi = -1;
      for (std::int64_t c = 0; c < basis.cols; ++c) {
        bool any = false;
        for (std::int64_t r = 0; r < basis.rows && !any; ++r) {
          const auto v = basis.at(r, c);
          any = v.real() != 0.0 || v.imag() != 0.0;
        }
        if (any) {
          if (lo < 0) lo = c;
          hi = c + 1;
        }
      }
      // A basis with no weight at all keeps its full width, so the column range stays valid.
      if (lo < 0) {
        lo = 0;
        hi = basis.cols;
      }
      oct.offset = lo;
      oct.n_fft = n_fft;
      oct.basis.rows = basis.rows;
      oct.basis.cols = hi - lo;
      oct.basis.data.resize(static_cast<std::size_t>(oct.basis.rows * oct.basis.cols));
      // Columns outside [lo, hi) are zero in all rows and are left out. Column 0 now means
      // spectrum bin lo, so offset must travel with the matrix.
      for (std::int64_t r = 0; r < basis.rows; ++r)
        for (std::int64_t c = lo; c < hi; ++c) oct.basis.at(r, c - lo) = std::complex<float>(basis.at(r, c));
      plan.octaves.push_back(std::move(oct));
    }
    return plan;
  });
}

// ---- Transform -----------------------------------------------------------------------------

ComplexMatrix<float> _response(std::span<const float> signal, std::int64_t n_fft, std::int64_t hop,
                               const ComplexMatrix<float>& basis, std::int64_t offset, int chunk) {
  if (hop < 1) throw std::invalid_argument("hop must be at least 1");
  if (chunk < 1) throw std::invalid_argument("chunk must be at least 1");
  const std::int64_t pad = n_fft / 2;
  const std::int64_t len = static_cast<std::int64_t>(signal.size());
  const std::int64_t padded_len = len + 2 * pad;
  ComplexMatrix<float> out{basis.rows, 0, {}};
  if (padded_len < n_fft) return out;
  // For an even n_fft this equals 1 + len / hop: ten samples with n_fft 8 and hop 4 give (18 - 8)
  // / 4 + 1 = 3 frames.
  const std::int64_t n_frames = 1 + (padded_len - n_fft) / hop;
  const std::int64_t width = basis.cols;
  out.cols = n_frames;
  out.data.resize(static_cast<std::size_t>(basis.rows * n_frames));
  std::vector<std::complex<float>> spectra(static_cast<std::size_t>(chunk * width));
  std::vector<std::complex<float>> bins(static_cast<std::size_t>(n_fft / 2 + 1));
  std::vector<float> edge(static_cast<std::size_t>(n_fft));
  for (std::int64_t start = 0; start < n_frames; start += chunk) {
    const std::int64_t stop = std::min<std::int64_t>(start + chunk, n_frames);
    for (std::int64_t i = start; i < stop; ++i) {
      // Frame i covers padded samples i * hop ...; the zero padding is only
      // materialised for the frames that reach past either end.
      const std::int64_t first = i * hop - pad;
      const float* frame = edge.data();
      if (first >= 0 && first + n_fft <= len) {
        frame = signal.data() + first;
      } else {
        // The buffer is reused between frames, so samples of an earlier one must be cleared before
        // the overlap is copied in.
        std::fill(edge.begin(), edge.end(), 0.0f);
        const std::int64_t lo = std::max<std::int64_t>(first, 0), hi = std::min(first + n_fft, len);
        for (std::int64_t j = lo; j < hi; ++j) edge[static_cast<std::size_t>(j - first)] = signal[static_cast<std::size_t>(j)];
      }
      fft::rfft(std::span<const float>(frame, static_cast<std::size_t>(n_fft)), bins);
      std::copy(bins.begin() + offset, bins.begin() + offset + width, spectra.begin() + (i - start) * width);
    }
    for (std::int64_t k = 0; k < basis.rows; ++k) {
      const std::complex<float>* w = basis.data.data() + k * width;
      for (std::int64_t i = start; i < stop; ++i) {
        const std::complex<float>* x = spectra.data() + (i - start) * width;
        // Products are summed in double and narrowed once per output. Frames do not depend on each
        // other, so chunk affects memory use and not the result.
        std::complex<double> acc(0.0, 0.0);
        for (std::int64_t c = 0; c < width; ++c)
          acc += std::complex<double>(w[c]) * std::complex<double>(x[c]);
        out.at(k, i) = std::complex<float>(acc);
      }
    }
  }
  return out;
}

ComplexMatrix<float> cqt(const audio::SampleView& y, double sr, std::int64_t hop_length, double fmin,
                         std::int64_t n_bins, std::int64_t bins_per_octave) {
  std::vector<float> signal = y.mono_f32();
  const bool usable = !signal.empty() && std::all_of(signal.begin(), signal.end(), [](float v) { return std::isfinite(v); });
  // This return comes before the hop and Nyquist checks, so unusable samples give an empty matrix
  // even when the other arguments would be refused.
  if (!usable) return ComplexMatrix<float>{n_bins, 0, {}};
  if (hop_length < 1) throw std::invalid_argument("hop_length must be at least 1");

  const std::shared_ptr<const CqtPlan> plan = _plan(sr, hop_length, fmin, n_bins, bins_per_octave);
  if (plan->cutoff > sr / 2.0)
    throw std::invalid_argument("CQT bins reach " + fixed1(plan->cutoff) + " Hz, above Nyquist (" +
                                fixed1(sr / 2.0) + " Hz); use a lower fmin or fewer bins");

  std::vector<ComplexMatrix<float>> responses;
  std::int64_t my_hop = hop_length;
  int done = 0;
  const float root2 = static_cast<float>(std::sqrt(2.0));
  for (const OctaveBasis& oct : plan->octaves) {
    // Octaves with equal rate factors reuse the same signal. Signal, hop and done must advance
    // together, as the next octave continues from them.
    while (done < oct.rate_factor) {
      signal = _decimate2(std::span<const float>(signal));
      for (float& v : signal) v *= root2;
      // The division is exact because _plan caps the rate factor at the number of times the hop
      // halves evenly.
      my_hop /= 2;
      ++done;
    }
    responses.push_back(_response(signal, oct.n_fft, my_hop, oct.basis, oct.offset));
  }
  // Rounding up in decimation can give lower octaves an extra column. With 4409 samples and hop
  // 4410 the full rate yields 1 frame, while 2205 samples at hop 2205 yield 2; the shortest octave
  // decides.
  std::int64_t frames = responses.empty() ? 0 : responses.front().cols;
  for (const auto& part : responses) frames = std::min(frames, part.cols);

  ComplexMatrix<float> stacked{n_bins, frames,
                               std::vector<std::complex<float>>(static_cast<std::size_t>(n_bins * frames))};
  // Octaves arrive top first while rows ascend in frequency, so the matrix is filled from the last
  // row backwards.
  std::int64_t end = n_bins;
  for (const auto& part : responses) {
    const std::int64_t count_rows = part.rows;
    for (std::int64_t r = 0; r < count_rows; ++r)
      for (std::int64_t c = 0; c < frames; ++c) stacked.at(end - count_rows + r, c) = part.at(r, c);
    end -= count_rows;
  }
  for (std::int64_t k = 0; k < n_bins; ++k) {
    // The full-rate length is used for all rows, including those analysed after halvings, since
    // their levels were already brought back to full-rate scale.
    const float scale = static_cast<float>(std::sqrt(plan->lengths[static_cast<std::size_t>(k)]));
    for (std::int64_t c = 0; c < frames; ++c) stacked.at(k, c) /= scale;
  }
  return stacked;
}

}  // namespace wendra_cqt
