/*
 * Picks a track's tempo by collecting candidate tempos and scoring each one from audio features.
 * extract starts from the baseline estimate, turns the body into five band envelopes with their
 * autocorrelations, and builds one feature row per candidate. select scores the rows with an
 * averaged set of decision trees. select_evidence then decides: a very regular attack grid wins
 * outright, otherwise the learned choice is taken if it scores well enough and does not weaken the
 * pulse, otherwise the baseline stays. Feature names and their order tie this code to the model
 * file, which is loaded once and cached under a mutex together with its source.
 */
#include "tempo/zelto_bpm_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "core/digest.hpp"
#include "core/fft.hpp"
#include "core/resources.hpp"
#include "core/textfmt.hpp"

namespace zelto_bpm_rank {

using zelto_bpm::SampleView;
using zelto_bpm::TempoRecord;
namespace stats = zelto_bpm::stats;

namespace {

// Marks a statistic that has no value, such as a mean over nothing. extract refuses rows holding
// it, so it surfaces as an error and not as a score.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Power-of-two frame length nearest (on a log scale) to `seconds` of
// samples, never below 128.
std::size_t frame_length(double sr, double seconds) {
  // Rounding happens on the exponent, so the result can differ from the nearest power by plain
  // distance: 3000 samples have a log2 of about 11.55 and give 4096, although 2048 is closer.
  const double p = sr * seconds;
  const double base = p > 128 ? p : 128;
  return std::size_t{1} << stats::round_even(std::log2(base));
}

// The result divides sample counts and advances the frames, so it must be at least 1 even for a
// tiny rate.
std::size_t hop_length(double sr, double seconds) {
  const long long h = stats::round_even(sr * seconds);
  return h < 1 ? 1 : static_cast<std::size_t>(h);
}

// The comparison is strict, so a value equal to the level does not count. An empty range has no
// fraction and gives NaN.
double fraction_above(std::span<const double> x, double level) {
  if (x.empty()) return kNaN;
  std::size_t n = 0;
  for (double v : x) n += v > level ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(x.size());
}

// Relies on the matrix storing its rows contiguously. The span borrows that storage, so the matrix
// must outlive it and keep its size.
std::span<const double> row_of(const Matrix& m, Eigen::Index r) {
  return {m.data() + r * m.cols(), static_cast<std::size_t>(m.cols())};
}

}  // namespace

// ---------------------------------------------------------------- envelopes

EnvelopeSet _envelopes(std::span<const double> body, double sr) {
  const Parameters& P = PARAMETERS;
  const std::size_t n = frame_length(sr, P.frame_seconds);
  const std::size_t hop = hop_length(sr, P.hop_seconds);
  // Also protects the next line, where the unsigned subtraction would wrap around for a body
  // shorter than n.
  if (body.size() < n) throw std::invalid_argument("body shorter than one analysis frame");
  // Frames are not padded, so samples left over at the end are ignored. Novelty compares
  // neighbouring frames and therefore has one column fewer; a body of exactly n samples gives one
  // frame and no columns.
  const std::size_t frames = (body.size() - n) / hop + 1;
  const std::size_t t_cols = frames - 1;
  const std::size_t bins = n / 2 + 1;

  std::vector<double> freqs(bins);
  for (std::size_t k = 0; k < bins; ++k) freqs[k] = static_cast<double>(k) * sr / static_cast<double>(n);
  // Bands include their lower edge and exclude the upper one, so a bin on an edge shared by two
  // bands counts once. The upper edge is capped at half the sample rate; a band lying wholly above
  // that gets no bins, has zero energy and ends up as a row of zeros.
  std::array<std::vector<std::size_t>, 5> band_bins;
  for (std::size_t b = 0; b < 5; ++b) {
    const double lo = P.bands[b][0];
    const double hi = std::min<double>(P.bands[b][1], sr / 2);
    for (std::size_t k = 0; k < bins; ++k) {
      if (lo <= freqs[k] && freqs[k] < hi) band_bins[b].push_back(k);
    }
  }
  std::vector<std::size_t> flat_bins;
  for (std::size_t k = 0; k < bins; ++k) {
    if (freqs[k] >= 30 && freqs[k] <= 3000) flat_bins.push_back(k);
  }

  const std::vector<double> window = stats::hann(n);
  std::vector<double> frame(n), power(bins);
  std::vector<std::complex<double>> spectrum(bins);
  std::array<std::vector<double>, 5> energy;
  for (auto& e : energy) e.resize(frames);
  std::vector<double> total(frames), flat(frames), centroid(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    const double* src = body.data() + j * hop;
    for (std::size_t i = 0; i < n; ++i) frame[i] = src[i] * window[i];
    fft::rfft(frame, spectrum);
    double tot = 0.0, weighted = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
      power[k] = std::norm(spectrum[k]);
      tot += power[k];
      weighted += power[k] * freqs[k];
    }
    total[j] = tot;
    for (std::size_t b = 0; b < 5; ++b) {
      double s = 0.0;
      for (std::size_t k : band_bins[b]) s += power[k];
      energy[b][j] = s;
    }
    // Flatness is the geometric mean of the bin powers over their arithmetic mean: powers 1 and 4
    // give 2 / 2.5 = 0.8, while a single dominant bin gives a value near 0. The 1e-20 floors keep
    // the logarithm and the division finite, and make a silent frame read as about 1.
    double log_sum = 0.0, lin_sum = 0.0;
    for (std::size_t k : flat_bins) {
      log_sum += std::log(std::max(power[k], 1e-20));
      lin_sum += power[k];
    }
    const double count = static_cast<double>(flat_bins.size());
    flat[j] = std::exp(log_sum / count) / std::max(lin_sum / count, 1e-20);
    // Dividing by the sample rate expresses the centroid as a fraction from 0 to 0.5, which keeps
    // it comparable between tracks of different rates. A silent frame gives 0.
    centroid[j] = weighted / std::max(tot, 1e-20) / sr;
  }

  EnvelopeSet out;
  out.env = Matrix::Zero(5, static_cast<Eigen::Index>(t_cols));
  out.rate = sr / static_cast<double>(hop);
  const double total_peak = *std::max_element(total.begin(), total.end());
  const double total_mean = stats::mean(total);
  static constexpr std::array<const char*, 5> kBandStats{"power", "novelty_mean", "novelty_sd", "density25", "density75"};
  for (std::size_t b = 0; b < 5; ++b) {
    const std::vector<double>& e = energy[b];
    // Energy is measured against the band's own median, so a level change of the whole band
    // cancels out. A rise from 1 to 3 times the median gives log 4 - log 2, about 0.69; a fall is
    // clipped to 0, because only increases count as attacks.
    const double m = std::max(stats::median(e), 1e-12);
    std::vector<double> novelty(t_cols);
    for (std::size_t t = 0; t < t_cols; ++t) {
      novelty[t] = std::max(0.0, std::log1p(e[t + 1] / m) - std::log1p(e[t] / m));
    }
    const double e_mean = stats::mean(e);
    // A band takes part only if its energy varies by more than 1% of its mean and its peak is a
    // large enough share of the loudest frame. Otherwise its row stays zero; scaling it by its own
    // percentile below would blow up faint fluctuations into apparent attacks.
    const bool active = stats::pstd(e) / std::max(e_mean, 1e-12) > 0.01 &&
                        *std::max_element(e.begin(), e.end()) > total_peak * P.minimum_band_power;
    std::vector<double> usable(t_cols, 0.0);
    if (active && t_cols > 0) {
      // Scaling by the 99th percentile puts strong attacks near 1 in each band, whatever its
      // loudness, and the cap at 3 limits what a single outlier can add to the correlations.
      const double q = std::max(stats::percentile(novelty, 99.0), 1e-12);
      for (std::size_t t = 0; t < t_cols; ++t) usable[t] = std::min(novelty[t] / q, 3.0);
    }
    for (std::size_t t = 0; t < t_cols; ++t) out.env(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(t)) = usable[t];
    // The order must match kBandStats and the global part of feature_schema, since values and
    // names are paired by position only. The first value is the band's share of the total mean
    // power.
    const std::array<double, 5> values{e_mean / std::max(total_mean, 1e-12), stats::mean(usable), stats::pstd(usable),
                                       fraction_above(usable, 0.25), fraction_above(usable, 0.75)};
    for (std::size_t s = 0; s < 5; ++s) {
      out.global_features.push_back(values[s]);
      out.global_names.push_back("global_band" + std::to_string(b) + "_" + kBandStats[s]);
    }
  }
  out.global_features.push_back(stats::mean(flat));
  out.global_features.push_back(stats::pstd(flat));
  out.global_features.push_back(stats::mean(centroid));
  out.global_features.push_back(stats::pstd(centroid));
  for (const char* name : {"spectral_flatness_mean", "spectral_flatness_sd", "centroid_mean", "centroid_sd"}) {
    out.global_names.emplace_back(name);
  }
  return out;
}

Matrix _acf(const Matrix& env) {
  // Autocorrelates each row through its power spectrum. A row that varies reads 1 at lag 0, and an
  // all-zero row stays 0 throughout. Columns of the result are lags in envelope frames, so a tempo
  // sits at 60 * rate / tempo.
  const auto rows = env.rows();
  const auto t = static_cast<std::size_t>(env.cols());
  Matrix out = Matrix::Zero(rows, env.cols());
  if (t == 0) return out;
  // Padding to at least twice the length keeps the end of the row from wrapping round onto its
  // start, which would mix circular products into the lags.
  const std::size_t size = stats::acf_size(t);
  std::vector<double> x(size), c(size);
  std::vector<std::complex<double>> z(size / 2 + 1);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const std::span<const double> row = row_of(env, r);
    const double m = stats::mean(row);
    std::fill(x.begin(), x.end(), 0.0);
    for (std::size_t i = 0; i < t; ++i) x[i] = row[i] - m;
    fft::rfft(x, z);
    for (auto& v : z) v = v * std::conj(v);
    fft::irfft(z, c);
    // Lag k is a sum of only t - k products, so it is divided by that count; otherwise long lags,
    // and with them slow tempos, would look weaker just for having fewer terms. The last lags rest
    // on very few products and can exceed 1 in size.
    for (std::size_t k = 0; k < t; ++k) c[k] /= static_cast<double>(t - k);
    const double denom = c[0] < 1e-12 ? 1e-12 : c[0];
    for (std::size_t k = 0; k < t; ++k) out(r, static_cast<Eigen::Index>(k)) = c[k] / denom;
  }
  return out;
}

// ---------------------------------------------------------------- peak tempos

std::vector<double> _peak_tempos(std::span<const double> corr, double rate, int limit) {
  // Finds local maxima of the correlation in the lag range of 60 to 190 BPM and returns them as
  // tempos, strongest first. At a rate of 100 frames per second it scans lags 31 to 100. The
  // bounds 1 and n - 1 keep both neighbours of every scanned lag inside the row, and an empty row
  // yields no lags at all.
  const auto n = static_cast<long long>(corr.size());
  const long long lo = std::max<long long>(1, static_cast<long long>(60 * rate / 190));
  const long long hi = std::min<long long>(static_cast<long long>(60 * rate / 60) + 1, n - 1);
  const double floor = PARAMETERS.peak_floor;
  std::vector<long long> ids;
  for (long long i = lo; i < hi; ++i) {
    const double c = corr[static_cast<std::size_t>(i)];
    // Strictly above the left neighbour but only at least equal to the right one, so a flat top is
    // reported once, at its first lag.
    if (c > floor && c > corr[static_cast<std::size_t>(i - 1)] && c >= corr[static_cast<std::size_t>(i + 1)]) ids.push_back(i);
  }
  // The sort is stable, so peaks of equal height keep the shorter lag, the faster tempo, first.
  std::stable_sort(ids.begin(), ids.end(), [&](long long a, long long b) {
    return -corr[static_cast<std::size_t>(a)] < -corr[static_cast<std::size_t>(b)];
  });
  std::vector<double> out;
  for (long long i : ids) {
    const double a = corr[static_cast<std::size_t>(i - 1)];
    const double b = corr[static_cast<std::size_t>(i)];
    const double c = corr[static_cast<std::size_t>(i + 1)];
    // Fits a parabola through the peak and its neighbours to find the lag between frames. With
    // values 0.6, 0.8 and 0.7 around lag 50, d is -0.3 and the offset about 0.167, so at rate 100
    // the tempo is 6000 / 50.167, about 119.6 instead of 120. A nearly straight triple keeps the
    // whole lag.
    const double d = a - 2 * b + c;
    double off = 0.0;
    if (std::fabs(d) > 1e-12) off = std::clamp((0.5 * (a - c)) / d, -0.5, 0.5);
    const double bpm = (60 * rate) / (static_cast<double>(i) + off);
    // The range is tested again because the scan is slightly wider than it: lag 31 at rate 100 is
    // about 193.5 BPM. A tempo within 0.8% of one already kept is dropped, and since stronger
    // peaks come first, the stronger one survives: 120 shuts out 120.9 but not 121.
    if (bpm >= 60 && bpm <= 190 &&
        std::all_of(out.begin(), out.end(), [&](double kept) { return std::fabs(bpm / kept - 1) > 0.008; })) {
      out.push_back(bpm);
    }
    if (static_cast<long long>(out.size()) >= limit) break;
  }
  return out;
}

// ---------------------------------------------------------------- candidate rows

double read_at_lag(std::span<const double> row, double lag) {
  // Interpolates linearly between neighbouring lags: the row 1.0, 0.4, 0.2 read at 1.5 gives 0.3.
  // Lags outside the row take the nearest end value, which also keeps j + 1 in bounds; slow tempos
  // in a short window therefore read its last lag.
  if (row.empty() || std::isnan(lag)) return kNaN;
  const double last = static_cast<double>(row.size() - 1);
  if (lag <= 0) return row.front();
  if (lag >= last) return row.back();
  const double fl = std::floor(lag);
  const auto j = static_cast<std::size_t>(fl);
  return (row[j + 1] - row[j]) * (lag - fl) + row[j];
}

Matrix local_max_envelope(const Matrix& env, double rate) {
  // Takes the maximum within 35 ms on either side, so a grid position that misses an attack by a
  // few frames still sees it. At rate 100 the reach is 3.5 frames, rounded to 4. The window is cut
  // at the ends of the row.
  const long long width = std::max<long long>(0, stats::round_even(0.035 * rate));
  const auto t = static_cast<long long>(env.cols());
  Matrix out(env.rows(), env.cols());
  for (Eigen::Index b = 0; b < env.rows(); ++b) {
    for (long long i = 0; i < t; ++i) {
      const long long lo = std::max<long long>(0, i - width);
      const long long hi = std::min<long long>(t - 1, i + width);
      double m = env(b, lo);
      for (long long k = lo + 1; k <= hi; ++k) m = std::max(m, env(b, k));
      out(b, i) = m;
    }
  }
  return out;
}

namespace {

// candidate_row and feature_schema both spell ratios through this function. %g writes 2.0 as "2"
// and 1.5 as "1.5"; another format would change the feature names, and select would then refuse
// the model.
std::string ratio_text(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", r);
  return buf;
}

// Smallest value, NaN when any value is NaN.
double nan_min(std::span<const double> x) {
  // std::min(m, v) keeps m when v is NaN and would lose it, hence the explicit test. An empty
  // range gives infinity.
  double m = std::numeric_limits<double>::infinity();
  for (double v : x) {
    if (std::isnan(v)) return kNaN;
    m = std::min(m, v);
  }
  return m;
}

// Largest value, NaN when any value is NaN.
double nan_max(std::span<const double> x) {
  // Tests for NaN for the same reason as nan_min; an empty range gives minus infinity.
  double m = -std::numeric_limits<double>::infinity();
  for (double v : x) {
    if (std::isnan(v)) return kNaN;
    m = std::max(m, v);
  }
  return m;
}

// Each value is capped at 1 before averaging, so a few huge attacks cannot make up for missed
// beats: 3 and 0 average to 0.5, not 1.5.
double mean_of_min1(std::span<const double> x) {
  if (x.empty()) return kNaN;
  double s = 0.0;
  for (double v : x) s += std::min(v, 1.0);
  return s / static_cast<double>(x.size());
}

// Averages every step-th value from `first` on. With step 2 this separates even from odd beats,
// with step 3 the three places of a triple grouping.
double mean_of_positions(std::span<const double> x, std::size_t first, std::size_t step) {
  double s = 0.0;
  std::size_t n = 0;
  for (std::size_t i = first; i < x.size(); i += step, ++n) s += x[i];
  return n == 0 ? kNaN : s / static_cast<double>(n);
}

}  // namespace

// Builds the part of a feature row that depends on the tempo. Trees address features by position,
// so the order of the add calls must stay equal to that of feature_schema. The tempo must be
// positive, and `nearby` must have the shape of ctx.env.
FeatureRow candidate_row(const CandidateContext& ctx, const Matrix& nearby, double tempo) {
  const Parameters& P = PARAMETERS;
  // The beat length in envelope frames: 120 BPM at rate 100 gives 50.
  const double period = (60 * ctx.rate) / tempo;
  const auto t_cols = static_cast<long long>(ctx.env.cols());
  FeatureRow row;
  row.values.reserve(93);
  row.names.reserve(93);
  auto add = [&](double v, std::string name) {
    row.values.push_back(v);
    row.names.push_back(std::move(name));
  };
  // Logarithms make tempo ratios symmetric: half the primary tempo reads about -0.69 and double
  // reads +0.69.
  add(std::log(tempo / 120), "log_tempo");
  add(std::log(tempo / ctx.primary), "log_relative_v5");
  // Compared with a tolerance because extract rounds the candidates to four decimals, so exact
  // equality with the primary is not guaranteed.
  add(std::fabs(tempo - ctx.primary) < 0.01 ? 1.0 : 0.0, "is_v5");

  for (Eigen::Index b = 0; b < 5; ++b) {
    const std::string band = "band" + std::to_string(b);
    const std::span<const double> corr_row = row_of(ctx.corr, b);
    for (double ratio : P.probe_ratios) {
      // A ratio above 1 looks at a faster pulse: with a period of 50 frames, ratio 2 reads lag 25,
      // the tempo twice as fast.
      add(read_at_lag(corr_row, period / ratio), band + "_correlation_at_ratio" + ratio_text(ratio));
    }

    std::array<double, 3> wc{};
    // Reads the same lag in each third of the body. The minimum tells whether the pulse holds in
    // the weakest third, and the deviation how unevenly it holds.
    for (std::size_t w = 0; w < 3; ++w) wc[w] = read_at_lag(row_of(ctx.window_corr[w], b), period);
    add(stats::mean(wc), band + "_window_mean");
    add(nan_min(wc), band + "_window_min");
    add(stats::pstd(wc), band + "_window_sd");

    // Beat grid: the phase whose beats hit the strongest attacks.
    const std::span<const double> near_row = row_of(nearby, b);
    double best_score = 0.0;
    std::vector<long long> best_idx;
    std::vector<double> best_attacks;
    std::vector<long long> idx;
    std::vector<double> attacks;
    for (int k = 0; k < P.phase_bins; ++k) {
      const double phase = (k * period) / P.phase_bins;
      // One period is left free at both ends of the envelope. With a period of 50 and 1000
      // columns, phase 0 runs from 50 towards 950 and gives ceil(900 / 50) = 18 beats, the last at
      // 900. An envelope shorter than about two periods gives no beats.
      const double start = period + phase;
      const double stop = static_cast<double>(t_cols) - period;
      const double count_real = std::ceil((stop - start) / period);
      const long long count = count_real > 0 ? static_cast<long long>(count_real) : 0;
      idx.clear();
      attacks.clear();
      for (long long i = 0; i < count; ++i) {
        // Each beat is computed from the start and only then rounded, so rounding errors do not
        // add up along the grid. The clamp keeps the index inside the row.
        const long long j = std::clamp<long long>(stats::round_even(start + static_cast<double>(i) * period), 0, t_cols - 1);
        idx.push_back(j);
        attacks.push_back(near_row[static_cast<std::size_t>(j)]);
      }
      const double score = attacks.empty() ? 0.0 : mean_of_min1(attacks);
      // The first phase is always taken, so the best lists belong to a real phase even when every
      // score is 0. Later phases must be strictly better, which lets the earliest phase win ties.
      if (k == 0 || score > best_score) {
        best_score = score;
        best_idx = idx;
        best_attacks = attacks;
      }
    }
    const double strength = best_score;
    std::vector<double> mid_values;
    mid_values.reserve(best_idx.size());
    for (long long j : best_idx) {
      // Looks half a period after each beat. If the attacks there are as strong as on the beats,
      // the subdivision contrast falls to about 0, a hint that the real pulse may be twice as
      // fast.
      const long long m = std::clamp<long long>(stats::round_even(static_cast<double>(j) + period / 2), 0, t_cols - 1);
      mid_values.push_back(near_row[static_cast<std::size_t>(m)]);
    }
    const std::span<const double> att(best_attacks);
    // Measures how far even and odd beats differ: attacks 1, 0, 1, 0 give 1, which suggests that
    // only every second beat is real and the candidate is twice too fast. Fewer than three attacks
    // give 0.
    const double alt2 = att.size() >= 3 ? std::fabs(mean_of_positions(att, 0, 2) - mean_of_positions(att, 1, 2)) : 0.0;
    double alt3 = 0.0;
    // The same idea for groups of three: attacks 1, 0, 0, 1 have group means 1, 0, 0 and a
    // deviation of about 0.47. Four attacks are needed so that at least one group is seen twice.
    if (att.size() >= 4) {
      const std::array<double, 3> thirds{mean_of_positions(att, 0, 3), mean_of_positions(att, 1, 3),
                                         mean_of_positions(att, 2, 3)};
      alt3 = stats::pstd(thirds);
    }
    add(strength, band + "_grid_strength");
    add(fraction_above(att, 0.25), band + "_grid_coverage");
    add(alt2, band + "_grid_alternation2");
    add(alt3, band + "_grid_alternation3");
    add(strength - mean_of_min1(mid_values), band + "_grid_subdivision_contrast");
  }
  return row;
}

// Spells out the names in the order in which extract assembles a row: the candidate part, the band
// statistics and spectral values of _envelopes, then the correlations at the fixed tempos. Any
// change of order or spelling has to be made on both sides. The list is built on the first call,
// and the returned reference stays valid.
const std::vector<std::string>& feature_schema() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"log_tempo", "log_relative_v5", "is_v5"};
    for (int b = 0; b < 5; ++b) {
      const std::string band = "band" + std::to_string(b);
      for (double r : PARAMETERS.probe_ratios) out.push_back(band + "_correlation_at_ratio" + ratio_text(r));
      for (const char* s : {"mean", "min", "sd"}) out.push_back(band + "_window_" + s);
      for (const char* s : {"strength", "coverage", "alternation2", "alternation3", "subdivision_contrast"}) {
        out.push_back(band + "_grid_" + s);
      }
    }
    for (int b = 0; b < 5; ++b) {
      for (const char* s : {"power", "novelty_mean", "novelty_sd", "density25", "density75"}) {
        out.push_back("global_band" + std::to_string(b) + "_" + s);
      }
    }
    for (const char* s : {"spectral_flatness_mean", "spectral_flatness_sd", "centroid_mean", "centroid_sd"}) out.emplace_back(s);
    for (int b = 0; b < 5; ++b) {
      for (int j = 0; j < 12; ++j) out.push_back("global_band" + std::to_string(b) + "_logbeat" + std::to_string(j));
    }
    return out;
  }();
  return names;
}

namespace {

// The body window of the samples divided by their largest magnitude over
// all channels, then averaged to mono (only the body's rows are converted).
zelto_bpm::BodyWindow normalized_body(const SampleView& y, double sr) {
  // The peak is taken over the whole track, not just the body, so the scale does not depend on
  // where the window lies. Callers come here only after the baseline estimator has returned a
  // record, which it does not do for silent or too short input; a missing window is therefore a
  // broken assumption and not an ordinary result.
  double peak = 0.0;
  for (std::size_t r = 0; r < y.rows(); ++r) {
    for (std::size_t c = 0; c < y.channels(); ++c) peak = std::max(peak, std::fabs(y.at(r, c)));
  }
  const zelto_bpm::BodyRange range = zelto_bpm::body_range(y.rows(), sr);
  if (!range.present) throw std::logic_error("no body window where the estimator found one");
  return {zelto_bpm::MonoSignal(zelto_bpm::mono_rows(y, range.offset, range.count, peak)), range.start};
}

}  // namespace

std::optional<Evidence> extract(const SampleView& y, double sr) {
  const Parameters& P = PARAMETERS;
  // Runs without a hint, so the candidates and everything learned from them depend on the audio
  // alone. Without a baseline there is no evidence either.
  std::optional<TempoRecord> baseline = zelto_bpm::_compute_bpm_v5(y, sr, std::nullopt);
  if (!baseline) return std::nullopt;

  const zelto_bpm::BodyWindow window = normalized_body(y, sr);
  const std::span<const double> body = window.body->samples();

  EnvelopeSet set = _envelopes(body, sr);
  CandidateContext ctx;
  ctx.env = std::move(set.env);
  ctx.rate = set.rate;
  ctx.corr = _acf(ctx.env);
  const auto t_cols = ctx.env.cols();
  // Splits the columns into three nearly equal parts, with the remainder going to the first ones:
  // 100 columns become 34, 33 and 33.
  const Eigen::Index q = t_cols / 3;
  const Eigen::Index m = t_cols % 3;
  Eigen::Index begin = 0;
  for (Eigen::Index part = 0; part < 3; ++part) {
    const Eigen::Index width = q + (part < m ? 1 : 0);
    // The block of columns is copied into a Matrix of its own for the call, so its rows are
    // contiguous, as row_of requires. The mean is then removed per third and not over the whole
    // body.
    ctx.window_corr[static_cast<std::size_t>(part)] = _acf(ctx.env.middleCols(begin, width));
    begin += width;
  }

  for (Eigen::Index b = 0; b < 5; ++b) {
    for (int j = 0; j < 12; ++j) {
      // Twelve tempos evenly spaced on a log scale from 40 to 400 BPM; at rate 100 their lags run
      // from 150 down to 15 frames. They describe the track and are the same for every candidate.
      const double tempo = 40 * std::pow(10.0, j / 11.0);
      set.global_features.push_back(read_at_lag(row_of(ctx.corr, b), (60 * ctx.rate) / tempo));
      set.global_names.push_back("global_band" + std::to_string(b) + "_logbeat" + std::to_string(j));
    }
  }

  const double primary = baseline->bpm;
  ctx.primary = primary;
  // The baseline, its alternative and fixed ratios of the baseline come first; peaks found freely
  // in the correlation are added only when they bring something new.
  std::vector<double> candidates{primary};
  if (baseline->bpm_alt) candidates.push_back(*baseline->bpm_alt);
  for (double r : P.ratios) candidates.push_back(primary * r);
  std::vector<double> band_mean(static_cast<std::size_t>(t_cols));
  // The mean over the bands favours a pulse that several of them share. The two strongest peaks of
  // each band are added afterwards, to keep a pulse that lives in one band and drowns in the mean.
  for (Eigen::Index k = 0; k < t_cols; ++k) band_mean[static_cast<std::size_t>(k)] = ctx.corr.col(k).mean();
  std::vector<double> free = _peak_tempos(band_mean, ctx.rate, P.max_free_peaks);
  for (Eigen::Index b = 0; b < 5; ++b) {
    const std::vector<double> more = _peak_tempos(row_of(ctx.corr, b), ctx.rate, 2);
    free.insert(free.end(), more.begin(), more.end());
  }
  for (double v : free) {
    if (!(v >= 60 && v <= 190)) continue;
    // Compared with everything collected so far, including free peaks just added. Next to 120, a
    // peak at 120.6 differs by 0.5% and is dropped, while 121 differs by 0.83% and stays.
    if (std::all_of(candidates.begin(), candidates.end(), [&](double c) { return std::fabs(v / c - 1) > 0.006; })) {
      candidates.push_back(v);
    }
  }
  std::vector<double> tempos;
  for (double c : candidates) {
    // The primary is kept even outside 60 to 190, because select needs the baseline among the
    // candidates to fall back on. Rounding makes nearly identical products equal, so that they can
    // be removed below.
    if ((c >= 60 && c <= 190) || c == primary) tempos.push_back(textfmt::round_to(c, 4));
  }
  // std::unique removes only neighbouring duplicates, so the list must be sorted first. Candidate
  // indices from here on follow rising tempo.
  std::sort(tempos.begin(), tempos.end());
  tempos.erase(std::unique(tempos.begin(), tempos.end()), tempos.end());

  const Matrix nearby = local_max_envelope(ctx.env, ctx.rate);
  Evidence ev;
  ev.baseline = std::move(*baseline);
  for (double tempo : tempos) {
    FeatureRow row = candidate_row(ctx, nearby, tempo);
    // The global features are repeated in every row and go after the candidate features, in the
    // same order as their names.
    row.values.insert(row.values.end(), set.global_features.begin(), set.global_features.end());
    row.names.insert(row.names.end(), set.global_names.begin(), set.global_names.end());
    for (double v : row.values) {
      // A NaN fails every comparison in a tree and would quietly take the right branch each time,
      // so a bad row stops the analysis here.
      if (!std::isfinite(v)) throw RankError("value_error", "Nonfinite features");
    }
    // The first row supplies the names; the later rows must agree, because the evidence holds one
    // list of names for all of them.
    if (ev.feature_names.empty()) {
      ev.feature_names = std::move(row.names);
    } else if (row.names != ev.feature_names) {
      throw std::logic_error("candidate rows with different feature names");
    }
    ev.features.push_back(std::move(row.values));
  }
  ev.candidates_bpm = std::move(tempos);
  ev.analysis_interval_seconds = {window.start, window.start + static_cast<double>(body.size()) / sr};
  return ev;
}

// ---------------------------------------------------------------- attack grid

nlohmann::ordered_json AttackGrid::to_json() const {
  nlohmann::ordered_json j;
  j["bpm"] = bpm;
  j["uniform_intervals"] = uniform_intervals;
  j["interval_cv"] = interval_cv;
  j["span_coverage"] = span_coverage;
  j["attack_count"] = attack_count;
  return j;
}

std::optional<AttackGrid> attack_grid(std::span<const double> body, double sr) {
  // Looks for a steady series of low-frequency attacks and returns its tempo, or nothing when the
  // series is not regular enough. At 44100 Hz the frame is 2048 samples and the hop 441, so onset
  // positions are 10 ms apart before refinement.
  const std::size_t n = std::size_t{1} << stats::round_even(std::log2(std::max(128.0, 0.046 * sr)));
  const std::size_t hop = static_cast<std::size_t>(std::max<long long>(1, stats::round_even(0.01 * sr)));
  const std::size_t length = body.size();
  const std::size_t frames = length < n ? 0 : (length - n) / hop + 1;
  if (frames < 2) throw std::invalid_argument("body too short for an attack grid");

  const std::size_t bins = n / 2 + 1;
  const double bin_hz = 1 / (static_cast<double>(n) * (1 / sr));
  std::vector<std::size_t> band;
  for (std::size_t k = 0; k < bins; ++k) {
    const double f = static_cast<double>(k) * bin_hz;
    // At 44100 Hz and 2048 samples a bin is about 21.5 Hz wide, so this range holds bins 2 to 5,
    // from about 43 to 108 Hz.
    if (f >= 30 && f < 110) band.push_back(k);
  }
  const std::vector<double> window = stats::hann(n);
  std::vector<double> frame(n), energy(frames);
  std::vector<std::complex<double>> spectrum(bins);
  for (std::size_t j = 0; j < frames; ++j) {
    const double* src = body.data() + j * hop;
    for (std::size_t i = 0; i < n; ++i) frame[i] = src[i] * window[i];
    fft::rfft(frame, spectrum);
    double s = 0.0;
    for (std::size_t k : band) s += std::norm(spectrum[k]);
    energy[j] = std::sqrt(s);
  }
  std::vector<double> onset(frames - 1);
  bool any_nan = false;
  double peak = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j + 1 < frames; ++j) {
    const double d = energy[j + 1] - energy[j];
    // Only rises in level count as onsets. A NaN is passed on and flagged, because std::max leaves
    // `peak` unchanged when it meets one.
    onset[j] = std::isnan(d) ? d : std::max(d, 0.0);
    if (std::isnan(onset[j])) any_nan = true;
    peak = std::max(peak, onset[j]);
  }
  // No rise worth the name in the low band means no grid. The flag keeps a signal holding NaN from
  // being taken for silence at this point.
  if (!any_nan && peak <= 1e-12) return std::nullopt;

  std::vector<std::size_t> peaks;
  // The bounds leave out the first and last onset values, so every peak has two neighbours, both
  // here and in the refinement further down.
  for (std::size_t j = 1; j + 2 < frames; ++j) {
    if (onset[j] > onset[j - 1] && onset[j] >= onset[j + 1]) peaks.push_back(j);
  }
  if (!peaks.empty()) {
    std::vector<double> values;
    for (std::size_t j : peaks) values.push_back(onset[j]);
    // The bar is 35% of the 95th percentile of the peak heights and not of the maximum, so one
    // extreme hit does not push it above the ordinary attacks.
    const double p95 = stats::percentile(values, 95.0);
    std::vector<std::size_t> strong;
    for (std::size_t j : peaks) {
      if (onset[j] >= 0.35 * p95) strong.push_back(j);
    }
    peaks = std::move(strong);
  }
  // Peaks are accepted from the strongest down, each at least 0.16 s from all those kept, which is
  // 16 frames at a 10 ms hop. Of two close peaks the stronger one stays. The time order is lost on
  // the way and restored afterwards, since the intervals need it.
  std::stable_sort(peaks.begin(), peaks.end(), [&](std::size_t a, std::size_t b) { return onset[a] > onset[b]; });
  std::vector<std::size_t> keep;
  for (std::size_t j : peaks) {
    const bool spaced = std::all_of(keep.begin(), keep.end(), [&](std::size_t a) {
      const double gap = static_cast<double>(j > a ? j - a : a - j);
      return gap * static_cast<double>(hop) / sr >= 0.16;
    });
    if (spaced) keep.push_back(j);
  }
  std::sort(keep.begin(), keep.end());
  if (keep.size() < 12) return std::nullopt;

  const double seconds_per_frame = static_cast<double>(hop) / sr;
  std::vector<double> positions;
  for (std::size_t i : keep) {
    double pos = static_cast<double>(i);
    const double denom = onset[i - 1] - 2 * onset[i] + onset[i + 1];
    // Same parabola as in _peak_tempos, now on onset strength. At a peak the curvature is
    // negative; when it is almost zero the frame position is kept.
    if (denom < -1e-12) pos += std::clamp(0.5 * (onset[i - 1] - onset[i + 1]) / denom, -0.5, 0.5);
    positions.push_back(pos * seconds_per_frame);
  }
  std::vector<double> intervals;
  for (std::size_t k = 0; k + 1 < positions.size(); ++k) intervals.push_back(positions[k + 1] - positions[k]);
  // The median is hardly moved by a few wrong intervals, so it can serve as the reference for all
  // of them. With a period of 0.5 s, an interval of 0.485 s counts as uniform and one of 0.53 s
  // does not.
  const double period = stats::median(intervals);
  std::size_t within = 0;
  for (double iv : intervals) within += std::fabs(iv / period - 1) <= 0.04 ? 1 : 0;
  const double uniform = static_cast<double>(within) / static_cast<double>(intervals.size());
  const double coverage = (positions.back() - positions.front()) / (static_cast<double>(length) / sr);
  const double spread = stats::pstd(intervals) / period;
  // The tests back each other up. One missed attack among 100 intervals of 0.5 s still gives 99%
  // uniform intervals, but the double interval lifts the spread to about 0.1 and the grid is
  // refused. Coverage demands that the attacks span at least 85% of the body.
  if (uniform < 0.98 || spread > 0.03 || coverage < 0.85) return std::nullopt;

  const double count = static_cast<double>(positions.size());
  // Fits a straight line through attack time against attack number; the slope is the seconds per
  // attack, so 0.5 gives 120 BPM. Using every attack averages out the timing errors of single
  // frames. The numbering presumes that no attack is missing, which the tests above have to
  // establish first.
  const double x_mean = (count - 1) / 2;
  const double y_mean = stats::mean(positions);
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const double dx = static_cast<double>(k) - x_mean;
    sxy += dx * (positions[k] - y_mean);
    sxx += dx * dx;
  }
  const double slope = sxy / sxx;
  const double bpm = 60 / slope;
  // The rounded value decides about the range, but the unrounded one is returned: 190.004 still
  // passes as 190. select_evidence does its own rounding.
  const double rounded = textfmt::round_to(bpm, 2);
  if (rounded < 60 || rounded > 190) return std::nullopt;
  return AttackGrid{bpm, uniform, spread, coverage, static_cast<std::int64_t>(positions.size())};
}

// ---------------------------------------------------------------- tree model

namespace {

using Json = nlohmann::json;

// Returns a reference into the parsed document, which must outlive it. A wrong container and a
// missing key are reported as different kinds of error.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw RankError("type_error", "BPM model: expected an object holding \"" + std::string(key) + "\"");
  auto it = obj.find(key);
  if (it == obj.end()) throw RankError("lookup_error", "BPM model: missing \"" + std::string(key) + "\"");
  return *it;
}

double number(const Json& v, const char* what) {
  if (!v.is_number()) throw RankError("type_error", std::string("BPM model: ") + what + " is not a number");
  return v.get<double>();
}

// A probability or score: a number from 0 to 1.
double unit_number(const Json& v, const char* what) {
  const double x = number(v, what);
  if (!(x >= 0.0 && x <= 1.0)) throw RankError("value_error", std::string("BPM model: ") + what + " is not within 0 to 1");
  return x;
}

std::vector<std::int64_t> integers(const Json& v, const char* key) {
  if (!v.is_array()) throw RankError("type_error", std::string("BPM model: \"") + key + "\" is not an array");
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    // A number written as 3.0 is parsed as floating point and refused here, so indices must be
    // written without a fraction.
    if (!e.is_number_integer()) throw RankError("type_error", std::string("BPM model: \"") + key + "\" holds a non-integer");
    // An unsigned value past the signed range would wrap to a negative
    // index, which reads as a leaf.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw RankError("lookup_error", std::string("BPM model: \"") + key + "\" holds an index out of range");
    }
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}

std::vector<double> numbers(const Json& v, const char* key) {
  if (!v.is_array()) throw RankError("type_error", std::string("BPM model: \"") + key + "\" is not an array");
  std::vector<double> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    out.push_back(number(e, key));
    if (!std::isfinite(out.back())) throw RankError("value_error", std::string("BPM model: \"") + key + "\" holds a non-finite value");
  }
  return out;
}

// Every node reachable from the root has children and a feature inside
// their arrays, and no walk can loop.
void check_tree(const Tree& t, std::size_t feature_count, std::size_t index) {
  // Walks the tree depth first with its own stack, so a very deep tree does not use up the call
  // stack. An open node lies on the current path and meeting it again means a loop; a finished
  // node may be reached again from another parent.
  const std::string where = "BPM model tree " + std::to_string(index) + ": ";
  const std::size_t size = t.left.size();
  if (size == 0) throw RankError("lookup_error", where + "no root node");
  if (t.right.size() != size || t.feature.size() != size || t.threshold.size() != size ||
      t.positive_probability.size() != size) {
    throw RankError("lookup_error", where + "node arrays of different lengths");
  }
  enum : unsigned char { kNew, kOpen, kDone };
  std::vector<unsigned char> state(size, kNew);
  std::vector<std::pair<std::size_t, int>> stack{{0, 0}};
  state[0] = kOpen;
  while (!stack.empty()) {
    // These are references into the stack, which emplace_back and pop_back invalidate. That is why
    // the child is copied and next_child advanced before anything is pushed, and the state is set
    // before popping.
    auto& [node, next_child] = stack.back();
    // A left child of -1 alone marks a leaf. Its feature and right child are never looked at, so
    // they may hold anything.
    if (t.left[node] == -1) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    if (next_child == 0) {
      const std::int64_t f = t.feature[node];
      if (f < 0 || static_cast<std::size_t>(f) >= feature_count) throw RankError("lookup_error", where + "feature index out of range");
    }
    if (next_child == 2) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    const std::int64_t child = next_child == 0 ? t.left[node] : t.right[node];
    ++next_child;
    if (child < 0 || static_cast<std::size_t>(child) >= size) throw RankError("lookup_error", where + "child index out of range");
    const auto c = static_cast<std::size_t>(child);
    if (state[c] == kOpen) throw RankError("lookup_error", where + "a walk never reaches a leaf");
    if (state[c] == kNew) {
      state[c] = kOpen;
      stack.emplace_back(c, 0);
    }
  }
}

// The path and the checksum belong together and are replaced as a pair, so a file is not compared
// with the digest of another.
struct ModelSource {
  std::filesystem::path path;
  std::string sha256;
};

// Guards both model_source and model_cache; hold it whenever either is touched.
std::mutex& model_mutex() {
  static std::mutex m;
  return m;
}

ModelSource& model_source() {
  static ModelSource s{model_path(), std::string(MODEL_SHA256)};
  return s;
}

std::shared_ptr<const TreeModel>& model_cache() {
  static std::shared_ptr<const TreeModel> cache;
  return cache;
}

// Reads in binary mode, because the checksum covers the exact bytes and a newline conversion would
// change them. A file that exists but does not open is reported as denied, any other failure to
// open as not found.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    throw errors::Error(exists ? "permission_denied" : "not_found", "cannot open " + path.string());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::Error("io_error", "cannot read " + path.string());
  return bytes;
}

}  // namespace

std::filesystem::path model_path() {
  static const std::filesystem::path path = resources::models_dir() / MODEL_FILE_NAME;
  return path;
}

// Turns the text into a model and checks what forest_scores depends on: array lengths, index
// ranges and trees that end in leaves. The feature names must be read before the trees, because
// check_tree compares feature indices with their number.
TreeModel parse_model(std::string_view json_text) {
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const Json::exception& e) {
    // The whole family: numbers out of range are not parse errors there.
    throw RankError("parse_error", std::string("BPM model is not valid JSON: ") + e.what());
  }
  const Json& format = member(doc, "format");
  if (!format.is_string() || format.get<std::string>() != MODEL_FORMAT) {
    throw RankError("value_error", "BPM model: \"format\" is not \"" + std::string(MODEL_FORMAT) + "\"");
  }
  TreeModel model;
  const Json& names = member(doc, "feature_names");
  if (!names.is_array()) throw RankError("type_error", "BPM model: \"feature_names\" is not an array");
  for (const Json& n : names) {
    if (!n.is_string()) throw RankError("type_error", "BPM model: a feature name is not text");
    model.feature_names.push_back(n.get<std::string>());
  }
  const Json& trees = member(doc, "trees");
  if (!trees.is_array()) throw RankError("type_error", "BPM model: \"trees\" is not an array");
  if (trees.empty()) throw RankError("value_error", "BPM model has no trees");
  for (const Json& t : trees) {
    Tree tree;
    tree.left = integers(member(t, "left"), "left");
    tree.right = integers(member(t, "right"), "right");
    tree.feature = integers(member(t, "feature"), "feature");
    tree.threshold = numbers(member(t, "threshold"), "threshold");
    tree.positive_probability = numbers(member(t, "positive_probability"), "positive_probability");
    // Checks every node's probability, inner nodes included, although only leaves contribute to a
    // score.
    for (const Json& p : member(t, "positive_probability")) unit_number(p, "a leaf probability");
    check_tree(tree, model.feature_names.size(), model.trees.size());
    model.trees.push_back(std::move(tree));
  }
  // Scores are averages of probabilities and so lie between 0 and 1, as do differences in favour
  // of the best candidate; the limits must fall in the same range to be meaningful.
  model.minimum_score = unit_number(member(doc, "minimum_score"), "\"minimum_score\"");
  model.minimum_margin = unit_number(member(doc, "minimum_margin"), "\"minimum_margin\"");
  return model;
}

std::shared_ptr<const TreeModel> load_model(const std::filesystem::path& path, std::string_view expected_sha256) {
  const std::string raw = read_bytes(path);
  // The digest is compared over the raw bytes before any parsing, so a changed file is rejected
  // even if it is valid JSON.
  if (digest::sha256_hex(raw) != expected_sha256) throw RankError("value_error", "BPM model checksum mismatch");
  return std::make_shared<const TreeModel>(parse_model(raw));
}

// Returns the cached model or loads it on first use. The caller shares ownership, so its model
// stays alive even when the cache is reset meanwhile. A load that throws leaves the cache empty,
// and the next call tries again.
std::shared_ptr<const TreeModel> model() {
  ModelSource source;
  {
    std::lock_guard lock(model_mutex());
    if (model_cache()) return model_cache();
    source = model_source();
  }
  // Loaded outside the lock: two first callers may both load, and either
  // result is the same model.
  std::shared_ptr<const TreeModel> loaded = load_model(source.path, source.sha256);
  std::lock_guard lock(model_mutex());
  if (!model_cache()) model_cache() = std::move(loaded);
  return model_cache();
}

// Changes the source and drops the cached model under one lock, so the next call to model() loads
// from the new path.
ScopedModelSource::ScopedModelSource(std::filesystem::path path, std::string expected_sha256) {
  std::lock_guard lock(model_mutex());
  model_source() = {std::move(path), std::move(expected_sha256)};
  model_cache().reset();
}

// Goes back to the default path and checksum, not to a pair set by an earlier scope.
ScopedModelSource::~ScopedModelSource() {
  std::lock_guard lock(model_mutex());
  model_source() = {model_path(), std::string(MODEL_SHA256)};
  model_cache().reset();
}

std::vector<double> forest_scores(const std::vector<std::vector<double>>& features, const TreeModel& model) {
  std::vector<std::vector<float>> x;
  x.reserve(features.size());
  // Features are narrowed to float and widened again for the comparison with the double threshold.
  // Values very close to a threshold can change sides through this, so dropping the step could
  // alter scores.
  for (const auto& row : features) x.emplace_back(row.begin(), row.end());
  std::vector<double> out(x.size(), 0.0);
  for (const Tree& t : model.trees) {
    const std::size_t size = t.left.size();
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::size_t j = 0;
      std::size_t steps = 0;
      for (;;) {
        if (j >= size || j >= t.positive_probability.size()) throw RankError("lookup_error", "BPM model: node index out of range");
        if (t.left[j] == -1) break;
        // A walk that ends passes each node at most once, so more steps than nodes means a loop.
        // This and the index tests also cover a TreeModel that was not built by parse_model.
        if (++steps > size) throw RankError("lookup_error", "BPM model: a walk never reaches a leaf");
        if (j >= t.feature.size() || j >= t.threshold.size() || j >= t.right.size()) {
          throw RankError("lookup_error", "BPM model: node index out of range");
        }
        const std::int64_t f = t.feature[j];
        if (f < 0 || static_cast<std::size_t>(f) >= x[i].size()) throw RankError("lookup_error", "BPM model: feature index out of range");
        // A value equal to the threshold goes left.
        const std::int64_t next = static_cast<double>(x[i][static_cast<std::size_t>(f)]) <= t.threshold[j] ? t.left[j] : t.right[j];
        if (next < 0) throw RankError("lookup_error", "BPM model: node index out of range");
        j = static_cast<std::size_t>(next);
      }
      out[i] += t.positive_probability[j];
    }
  }
  // The score is the mean leaf value over all trees: leaves of 0.8 and 0.4 give 0.6.
  const double n = static_cast<double>(model.trees.size());
  for (double& v : out) v /= n;
  return out;
}

namespace {

// Needed because the candidates are rounded and a tempo may not match exactly. The list must not
// be empty; on a tie the lower index, the slower tempo, wins.
std::size_t nearest_index(const std::vector<double>& tempos, double target) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < tempos.size(); ++i) {
    if (std::fabs(tempos[i] - target) < std::fabs(tempos[best] - target)) best = i;
  }
  return best;
}

}  // namespace

std::optional<Proposal> select(const std::optional<Evidence>& evidence, const TreeModel& model) {
  if (!evidence) return std::nullopt;
  // Compares names as well as order. Trees refer to features by number, so a reordered row would
  // be scored without any visible error.
  if (evidence->feature_names != model.feature_names) throw RankError("value_error", "Feature schema changed");
  const std::vector<double>& tempos = evidence->candidates_bpm;
  const TempoRecord& base = evidence->baseline;
  std::vector<double> scores = forest_scores(evidence->features, model);
  if (scores.empty() || tempos.size() != scores.size()) throw RankError("lookup_error", "no candidate scores");
  const std::size_t old = nearest_index(tempos, base.bpm);
  std::size_t chosen = stats::argmax(scores);
  // The best candidate must reach the minimum score and also beat the baseline's candidate by the
  // minimum margin. With a margin limit of 0.05, scores of 0.70 against 0.66 would leave the
  // baseline in place.
  const double margin = scores[chosen] - scores[old];
  if (scores[chosen] < model.minimum_score || margin < model.minimum_margin) chosen = old;

  Proposal p;
  p.record = base;
  p.record.research.reset();
  p.record.rhythm.reset();
  p.record.bpm_ver = 6;
  // When another tempo wins, the baseline tempo becomes the alternative and its own alternative is
  // dropped. Confidence and first beat are still those of the baseline.
  if (chosen != old) {
    p.record.bpm = textfmt::round_to(tempos[chosen], 2);
    p.record.bpm_alt = base.bpm;
  }
  nlohmann::ordered_json r;
  r["model"] = "multiband-audio-rank-v1";
  r["hint_used"] = false;
  r["candidate_count"] = tempos.size();
  r["candidates_bpm"] = tempos;
  r["scores"] = scores;
  r["selected_index"] = chosen;
  r["v5_index"] = old;
  // This is the margin of the highest-scoring candidate even if it was turned down; in that case
  // selected_index equals v5_index.
  r["proposal_margin"] = margin;
  r["confidence_kind"] = "engineering ranking score; not calibrated musical probability";
  p.research = std::move(r);
  p.scores = std::move(scores);
  return p;
}

// ---------------------------------------------------------------- selection and entry

std::optional<TempoRecord> select_evidence(const std::optional<Evidence>& evidence, const std::optional<AttackGrid>& grid,
                                           const TreeModel& learned_model) {
  if (!evidence) return std::nullopt;
  const std::vector<std::string>& names = evidence->feature_names;
  if (evidence->features.empty()) throw RankError("lookup_error", "evidence without feature rows");
  // Finds features by name, so the rules below do not depend on positions. An unknown name is an
  // error and not a default value.
  auto column = [&](const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) throw RankError("lookup_error", "feature \"" + name + "\" not in the schema");
    return static_cast<std::size_t>(it - names.begin());
  };
  auto value = [&](std::size_t row, const std::string& name) {
    const std::size_t c = column(name);
    const std::vector<double>& r = evidence->features.at(row);
    if (c >= r.size()) throw RankError("lookup_error", "feature row shorter than the schema");
    return r[c];
  };

  bool moving = false;
  // Band statistics are the same in every row, so row 0 is enough. If no band has any variation in
  // its novelty, there is no tempo, even though the baseline found one.
  for (int b = 0; b < 5 && !moving; ++b) moving = value(0, "global_band" + std::to_string(b) + "_novelty_sd") > 0;
  if (!moving) return std::nullopt;

  TempoRecord out;
  nlohmann::ordered_json detail;
  if (grid) {
    out = evidence->baseline;
    // Must run before bpm is overwritten. A grid at 128 over a baseline of 64 gives 128 with 64 as
    // alternative; within 0.02 the two count as the same tempo and the baseline's alternative is
    // kept.
    if (std::fabs(grid->bpm - out.bpm) > 0.02) out.bpm_alt = out.bpm;
    out.bpm = textfmt::round_to(grid->bpm, 2);
    detail["decision"] = "observable_attack_grid";
    detail["grid"] = grid->to_json();
  } else {
    std::optional<Proposal> proposal = select(evidence, learned_model);
    // This is the highest score of all candidates, which need not belong to the proposed tempo
    // when select fell back to the baseline. If a score were NaN, the test below would fail and
    // the baseline would be kept.
    const double score = nan_max(proposal->scores);
    double density = -std::numeric_limits<double>::infinity();
    for (int b = 0; b < 5; ++b) density = std::max(density, value(0, "global_band" + std::to_string(b) + "_density25"));
    // Music whose densest band rarely exceeds a quarter of its strong attack level is judged by a
    // separate score limit.
    const bool sparse = density <= MAXIMUM_SPARSE_DENSITY;
    const double threshold = sparse ? SPARSE_RANK_SCORE : MINIMUM_RANK_SCORE;
    // The proposal carries a tempo rounded to two decimals, so its row is found again by distance.
    const std::size_t chosen = nearest_index(evidence->candidates_bpm, proposal->record.bpm);
    const std::size_t previous = nearest_index(evidence->candidates_bpm, evidence->baseline.bpm);
    auto stability = [&](std::size_t index) {
      // A tempo counts as stable if at least one of the two lowest bands keeps its correlation
      // through all thirds of the body.
      return std::max(value(index, "band0_window_min"), value(index, "band1_window_min"));
    };
    const double old_stability = stability(previous);
    const double new_stability = stability(chosen);
    // Vetoes a new tempo only when the old one has an established pulse and the new one falls
    // clearly short of it. If the relative limit were 0.5, an old stability of 0.6 would demand at
    // least 0.3.
    const bool weaker_pulse =
        old_stability >= ESTABLISHED_PULSE_STABILITY && new_stability < MINIMUM_RELATIVE_STABILITY * old_stability;
    if (score >= threshold && !weaker_pulse) {
      // The decision reads "learned_rank" even when the proposal is the baseline tempo itself; it
      // says which path was taken, not that the tempo changed.
      out = std::move(proposal->record);
      detail["decision"] = "learned_rank";
      detail["ranking_score"] = score;
      detail["threshold"] = threshold;
    } else {
      out = evidence->baseline;
      detail["decision"] = "baseline_preserved";
      detail["ranking_score"] = score;
      detail["threshold"] = threshold;
      detail["weaker_pulse_rejected"] = weaker_pulse;
    }
  }
  out.bpm_ver = 6;
  nlohmann::ordered_json research;
  research["model"] = "multiband-v6";
  // The record keeps insertion order, so the decision details come out between the model name and
  // the closing fields.
  for (auto& [key, v] : detail.items()) research[key] = v;
  research["hint_used"] = false;
  research["confidence_kind"] = "engineering score, not musical probability";
  out.research = std::move(research);
  return out;
}

// The hint is accepted but not used, which is why the records state hint_used as false.
std::optional<TempoRecord> compute_ranked_bpm(const SampleView& y, double sr, std::optional<double> /*hint_bpm*/) {
  std::optional<Evidence> evidence = extract(y, sr);
  if (!evidence) return std::nullopt;
  // The evidence does not carry the body, so it is cut again with the same scaling and range as in
  // extract.
  const zelto_bpm::BodyWindow window = normalized_body(y, sr);
  const std::optional<AttackGrid> grid = attack_grid(window.body->samples(), sr);
  // The model is needed even when a grid decides, so a missing or altered model file fails here in
  // both cases. Input without evidence returns earlier and does not touch the file.
  const std::shared_ptr<const TreeModel> learned_model = model();
  return select_evidence(evidence, grid, *learned_model);
}

}  // namespace zelto_bpm_rank
