/*
 * Turns audio samples into a raw fluctuation figure, and such a figure into a bounded level.
 * dfa_raw drives the first half: it reduces the samples to a frame envelope, sums the mean-free
 * envelope into a profile, measures the residuals around straight lines at each length from
 * dfa_scales, and averages the inverse slopes between neighbouring lengths. dance_level takes that
 * result as an optional, so a refusal passes through it. No state is kept between calls.
 */
#include "energy/zelto_danceability.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/textfmt.hpp"

namespace zelto_danceability {

std::vector<double> envelope(std::span<const double> samples, double sr) {
  // At 22050 Hz the product is 220.5, which rounds half to even to 220. The lower bound of 1 keeps
  // the divisions by hop defined.
  const std::size_t hop = static_cast<std::size_t>(std::max(1.0, textfmt::round_half_even(sr * FRAME_SECONDS)));
  const std::size_t n = samples.size() / hop;
  std::vector<double> env(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto frame = samples.subspan(k * hop, hop);
    double sum = 0.0;
    for (double x : frame) sum += x;
    const double m = sum / static_cast<double>(hop);
    double sq = 0.0;
    for (double x : frame) sq += (x - m) * (x - m);
    env[k] = std::sqrt(sq / static_cast<double>(hop));
  }
  return env;
}

double _fluctuation(std::span<const double> profile, std::size_t tau) {
  // With tau = 1 denom would be zero, and with less than one whole window n would be zero; both
  // are divisors below.
  if (tau < 2 || profile.size() < tau) throw std::invalid_argument("fluctuation needs tau >= 2 and one window");
  const std::size_t n = profile.size() / tau;
  std::vector<double> t(tau);
  double denom = 0.0;
  for (std::size_t j = 0; j < tau; ++j) {
    // Centred positions sum to zero, so mean and slope can be fitted separately. For tau = 3 they
    // are -1, 0, 1 and denom is 2.
    t[j] = static_cast<double>(j) - static_cast<double>(tau - 1) / 2.0;
    denom += t[j] * t[j];
  }
  double squares = 0.0;
  for (std::size_t w = 0; w < n; ++w) {
    const auto window = profile.subspan(w * tau, tau);
    double sum = 0.0;
    for (double v : window) sum += v;
    const double m = sum / static_cast<double>(tau);
    double cov = 0.0;
    for (std::size_t j = 0; j < tau; ++j) cov += (window[j] - m) * t[j];
    const double b = cov / denom;
    for (std::size_t j = 0; j < tau; ++j) {
      const double r = (window[j] - m) - b * t[j];
      squares += r * r;
    }
  }
  return std::sqrt(squares / static_cast<double>(n * tau));
}

std::vector<std::size_t> dfa_scales(std::size_t frames) {
  const double lo = textfmt::round_half_even(TAU_SECONDS.first / FRAME_SECONDS);
  double hi = textfmt::round_half_even(TAU_SECONDS.second / FRAME_SECONDS);
  // The integer quotient leaves at least four whole windows at the longest length.
  hi = std::min(hi, static_cast<double>(frames / 4));
  const double step = (std::log10(hi) - std::log10(lo)) / static_cast<double>(N_SCALES - 1);
  std::vector<std::size_t> scales;
  for (int k = 0; k < N_SCALES; ++k) {
    double v = std::pow(10.0, static_cast<double>(k) * step + std::log10(lo));
    if (k == 0) v = lo;
    if (k == N_SCALES - 1) v = hi;
    scales.push_back(static_cast<std::size_t>(textfmt::round_half_even(v)));
  }
  std::sort(scales.begin(), scales.end());
  // Equal neighbours would make the difference of logarithms in dfa_raw zero, and it divides by
  // that.
  scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
  return scales;
}

std::optional<DfaResult> dfa_raw(std::span<const double> samples, double sr) {
  const auto env = envelope(samples, sr);
  if (static_cast<double>(env.size()) * FRAME_SECONDS < MIN_SECONDS) return std::nullopt;
  if (std::none_of(env.begin(), env.end(), [](double v) { return v > 0.0; })) return std::nullopt;
  double total = 0.0;
  for (double v : env) total += v;
  const double mean = total / static_cast<double>(env.size());
  std::vector<double> profile(env.size());
  double running = 0.0;
  for (std::size_t k = 0; k < env.size(); ++k) {
    running += env[k] - mean;
    profile[k] = running;
  }
  const auto taus = dfa_scales(env.size());
  std::vector<double> flucts;
  for (std::size_t tau : taus) flucts.push_back(_fluctuation(profile, tau));
  // The negated comparison also refuses NaN, and the logarithms below need positive values.
  if (std::any_of(flucts.begin(), flucts.end(), [](double f) { return !(f > 0.0); })) return std::nullopt;
  DfaResult result;
  double inverse_sum = 0.0;
  for (std::size_t i = 0; i + 1 < taus.size(); ++i) {
    const double slope = (std::log(flucts[i + 1]) - std::log(flucts[i])) /
                         (std::log(static_cast<double>(taus[i + 1])) - std::log(static_cast<double>(taus[i])));
    // The floor caps 1 / alpha at 20 and also covers flat or falling slopes.
    const double alpha = std::max(slope, 0.05);
    result.alphas.push_back(alpha);
    inverse_sum += 1.0 / alpha;
  }
  result.raw = inverse_sum / static_cast<double>(result.alphas.size());
  return result;
}

std::optional<DfaResult> dfa_raw(std::span<const float> samples, double sr) {
  const std::vector<double> wide(samples.begin(), samples.end());
  return dfa_raw(std::span<const double>(wide), sr);
}

std::optional<double> dance_level(std::optional<double> raw, std::optional<std::span<const double>> deciles) {
  const std::span<const double> d = deciles ? *deciles : std::span<const double>(RAW_DECILES);
  if (!raw) return std::nullopt;
  const std::size_t m = d.size();
  if (m < 2) throw std::invalid_argument("the decile table needs at least two values");
  // One extra edge on each side repeats the outermost spacing: 1.729 - 0.355 = 1.374 and 4.53 +
  // 0.526 = 5.056.
  std::vector<double> edges{d[0] - (d[1] - d[0])};
  edges.insert(edges.end(), d.begin(), d.end());
  edges.push_back(d[m - 1] + (d[m - 1] - d[m - 2]));
  std::vector<double> levels(m + 2);
  for (std::size_t i = 0; i < m + 2; ++i) levels[i] = 0.5 + static_cast<double>(i) * 10.0 / static_cast<double>(m + 1);
  levels[m + 1] = 10.5;

  const double x = *raw;
  double level;
  // NaN must be taken out first: upper_bound would return the end for it, and edges[i + 1] would
  // lie past the table.
  if (std::isnan(x)) {
    level = x;
  } else if (x <= edges.front()) {
    level = levels.front();
  } else if (x >= edges.back()) {
    level = levels.back();
  } else {
    // The interval whose left edge is the last one not above x.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin()) - 1;
    // For x = 3.0 the edges 2.849 and 3.149 carry levels 5.5 and 6.5, so the result is 5.5 + 0.151
    // / 0.3, about 6.003.
    const double slope = (levels[i + 1] - levels[i]) / (edges[i + 1] - edges[i]);
    level = slope * (x - edges[i]) + levels[i];
  }
  if (level < 1.0) level = 1.0;
  if (level > 10.0) level = 10.0;
  return level;
}

}  // namespace zelto_danceability
