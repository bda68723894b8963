/*
 * Works out the best tempo a ranker could reach on a track if it always picked the right
 * candidate. Samples first become evidence (candidate tempos with a feature row each) plus an
 * optional attack grid; the ceiling step then combines these with the known true tempo. A grid,
 * when present, decides the result without consulting the truth, so even this ideal ranker can be
 * wrong there.
 */
#include "ranker_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/textfmt.hpp"
#include "tempo/zelto_bpm.hpp"

namespace ranker_inputs {

namespace {

std::size_t column(const zelto_bpm_rank::Evidence& e, const std::string& name) {
  const auto it = std::find(e.feature_names.begin(), e.feature_names.end(), name);
  if (it == e.feature_names.end()) throw std::out_of_range("no feature " + name);
  return static_cast<std::size_t>(it - e.feature_names.begin());
}

// Ties keep the lower index because the comparison is strict. An empty list also yields 0, so
// callers must index only non-empty lists.
std::size_t nearest(const std::vector<double>& tempos, double target) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < tempos.size(); ++i) {
    if (std::fabs(tempos[i] - target) < std::fabs(tempos[best] - target)) best = i;
  }
  return best;
}

}  // namespace

Inputs compute(std::span<const float> samples, double sr) {
  Inputs in;
  const zelto_bpm::SampleView view(samples);
  in.evidence = zelto_bpm_rank::extract(view, sr);
  if (!in.evidence) return in;
  double peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  std::vector<double> normalized(samples.size());
  // Scaling to a peak of 1 applies only to the window and grid steps; the evidence above is taken
  // from the raw samples.
  for (std::size_t i = 0; i < normalized.size(); ++i) normalized[i] = samples[i] / peak;
  const auto window = zelto_bpm::select_body_window(zelto_bpm::SampleView(normalized), sr);
  in.grid = zelto_bpm_rank::attack_grid(window.body->samples(), sr);
  return in;
}

// The 4% tolerance is relative to the truth: for 128, estimates from about 122.9 to 133.1 pass,
// while the half tempo 64 fails.
bool within(double estimate, double truth) { return std::fabs(estimate / truth - 1.0) <= 0.04; }

std::optional<double> ceiling_bpm(const Inputs& in, double truth) {
  if (!in.evidence) return std::nullopt;
  const zelto_bpm_rank::Evidence& e = *in.evidence;
  const std::vector<double>& first = e.features.front();
  bool moving = false;
  for (int b = 0; b < 5; ++b) moving = moving || first[column(e, "global_band" + std::to_string(b) + "_novelty_sd")] > 0;
  if (!moving) return std::nullopt;
  if (in.grid) return textfmt::round_to(in.grid->bpm, 2);

  const double base = e.baseline.bpm;
  const std::vector<double>& tempos = e.candidates_bpm;
  const std::size_t old = nearest(tempos, base);
  std::optional<std::size_t> chosen;
  // The first match in list order wins, even if a later candidate lies closer to the truth.
  for (std::size_t i = 0; i < tempos.size() && !chosen; ++i) {
    if (within(tempos[i], truth)) chosen = i;
  }
  // A perfect ranker's best score is 1 (at or above either threshold) with
  // a margin of 1 over a wrong estimator's candidate, or 0 when no
  // candidate is right; then only the pulse rule can keep the estimator.
  if (!chosen || *chosen == old) return base;
  const std::size_t c0 = column(e, "band0_window_min"), c1 = column(e, "band1_window_min");
  const auto stability = [&](std::size_t i) { return std::max(e.features[i][c0], e.features[i][c1]); };
  const double proposal = textfmt::round_to(tempos[*chosen], 2);
  // The baseline need not equal a candidate, so its closest one lends its features.
  const double old_stability = stability(nearest(tempos, base));
  const double new_stability = stability(nearest(tempos, proposal));
  const bool weaker = old_stability >= zelto_bpm_rank::ESTABLISHED_PULSE_STABILITY &&
                      new_stability < zelto_bpm_rank::MINIMUM_RELATIVE_STABILITY * old_stability;
  return weaker ? base : proposal;
}

}  // namespace ranker_inputs
