/*
 * Decides whether a track ends at another tempo than it starts with. entry_exit places windows
 * near both ends, _window_bpm turns each into a Reading, and _decide reduces each list to one
 * tempo by vote and tests their ratio. The samples are read again through the pulse callback once
 * a change is in sight. No state is kept between calls.
 */
#include "wendra/wendra_tempo_change.hpp"

#include <algorithm>
#include <cmath>

#include "core/textfmt.hpp"
#include "tempo/zelto_bpm_rank.hpp"

namespace wendra_tempo_change {

namespace {

// Sample bounds of a window: trunc(start x sr) .. trunc((start + length) x sr).
std::pair<std::int64_t, std::int64_t> bounds(double sr, double start, double length) {
  return {static_cast<std::int64_t>(std::trunc(start * sr)), static_cast<std::int64_t>(std::trunc((start + length) * sr))};
}

double median(std::vector<double> v) {
  // Needs at least one value, since n = 0 would index below the start; majority passes a group
  // that holds at least the winner.
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Each kept reading stands once as the reference and collects votes, its own included. The
// winner's voters, mapped by member, give the median: 128, 128.5, 64.2 and 129 with folding become
// 128, 128.5, 128.4 and 129, so 128.45.
template <class Agrees, class Member>
Reading majority(std::span<const Reading> values, int need, Agrees agrees, Member member) {
  std::vector<double> kept;
  for (const Reading& r : values)
    if (r && *r != 0.0) kept.push_back(*r);
  if (kept.empty()) return std::nullopt;
  std::size_t best = 0;
  int best_votes = -1;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    int votes = 0;
    for (double w : kept) votes += agrees(w, kept[i]);
    // Strictly greater, so on equal votes the earlier reading wins and the order of the list
    // matters.
    if (votes > best_votes) {
      best_votes = votes;
      best = i;
    }
  }
  std::vector<double> group;
  for (double w : kept)
    if (agrees(w, kept[best])) group.push_back(member(w, kept[best]));
  if (static_cast<int>(group.size()) < need) return std::nullopt;
  return median(std::move(group));
}

}  // namespace

Reading _window_bpm(const audio::SampleView& y, double sr, double start, double length) {
  const auto [a, b] = bounds(sr, start, length);
  // A window that is partly outside is refused, not shortened; b equal to the row count still
  // fits.
  if (b > static_cast<std::int64_t>(y.rows()) || a < 0) return std::nullopt;
  const zelto_bpm::RowCut cut(y, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
  const std::optional<zelto_bpm::TempoRecord> r = zelto_bpm_rank::compute_ranked_bpm(cut.view(), sr);
  if (!r) return std::nullopt;
  return r->bpm;
}

double _pulse(const audio::SampleView& y, double sr, double start, double length, double bpm) {
  const auto [a0, b0] = bounds(sr, start, length);
  const std::int64_t n = static_cast<std::int64_t>(y.rows());
  // Here the window is clamped instead. One wholly past the end becomes empty, keeps peak at 0 and
  // returns 0.0 before the division below.
  const std::int64_t a = std::clamp<std::int64_t>(a0, 0, n), b = std::clamp<std::int64_t>(b0, a, n);
  const zelto_bpm::RowCut cut(y, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
  std::vector<double> seg = cut.view().mono_f64();
  double peak = 0.0;
  for (double v : seg) peak = std::max(peak, std::abs(v));
  if (peak <= 0.0) return 0.0;
  for (double& v : seg) v /= peak;
  const zelto_bpm_rank::EnvelopeSet env = zelto_bpm_rank::_envelopes(seg, sr);
  const zelto_bpm_rank::Matrix acf = zelto_bpm_rank::_acf(env.env);
  std::vector<double> m(static_cast<std::size_t>(acf.cols()), 0.0);
  for (Eigen::Index k = 0; k < acf.cols(); ++k) m[static_cast<std::size_t>(k)] = acf.col(k).mean();
  std::optional<double> best;
  for (double t : {bpm, bpm / 2.0, bpm * 2.0}) {
    if (!(t >= PULSE_MIN_BPM && t <= PULSE_MAX_BPM)) continue;
    // The lag is one beat in envelope frames: at 100 frames per second, 120 BPM gives 50.
    const double value = zelto_bpm_rank::read_at_lag(m, 60.0 * env.rate / t);
    best = best ? std::max(*best, value) : value;
  }
  if (!best) throw TempoChangeError("value_error", "no pulse tempo within 40 to 220 BPM for " + textfmt::format_double(bpm));
  return *best;
}

double _fold(double v, double ref) {
  double best = v;
  for (double c : {v / 2.0, v * 2.0})
    if (std::abs(c - ref) < std::abs(best - ref)) best = c;
  return best;
}

// Not symmetric, as b is the divisor: 97.05 against 100 is 2.95 % off and agrees, 100 against
// 97.05 is 3.04 % off and does not.
bool _same(double a, double b) { return std::abs(_fold(a, b) / b - 1.0) <= AGREE; }

Reading _majority(std::span<const Reading> values, int need) {
  return majority(values, need, [](double w, double v) { return _same(w, v); },
                  [](double w, double best) { return _fold(w, best); });
}

Reading _raw_majority(std::span<const Reading> values, int need) {
  return majority(values, need, [](double w, double v) { return std::abs(w / v - 1.0) <= AGREE; },
                  [](double w, double) { return w; });
}

std::optional<std::pair<double, double>> _decide(std::span<const Reading> entries, std::span<const Reading> exits,
                                                 const std::function<double(double, double)>& pulse) {
  const Reading entry = _majority(entries, ENTRY_VOTES);
  Reading exit_ = _majority(exits, EXIT_VOTES);
  if (!entry || !exit_) return std::nullopt;
  const double exit_folded = _fold(*exit_, *entry);
  const double ratio = exit_folded / *entry;
  if (std::abs(ratio - 1.0) <= MIN_CHANGE) return std::nullopt;
  // Measured after the cheap tests, because each call computes envelopes and an autocorrelation
  // and may throw.
  const double first = pulse(0.0, *entry);  // in this order: 0 s, then 4 s
  const double second = pulse(4.0, *entry);
  const double intro = std::max(first, second);
  if (intro < MIN_PULSE) return std::nullopt;
  // Folding can disguise a rise: 98.2 to 147.1 folds to 73.55, a ratio of 0.749 that matches 0.75.
  // The unfolded readings give 1.498, which matches the 3:2 rise, so the raw pair is returned.
  for (double f : FAMILY) {
    if (std::abs(ratio / f - 1.0) > FAMILY_TOL) continue;
    const Reading entry_raw = _raw_majority(entries, RAW_ENTRY_VOTES);
    const Reading exit_raw = _raw_majority(exits, RAW_EXIT_VOTES);
    if (!entry_raw || !exit_raw) return std::nullopt;
    const bool rise = std::any_of(RISES.begin(), RISES.end(), [&](double r) {
      return std::abs(*exit_raw / *entry_raw / r - 1.0) <= FAMILY_TOL;
    });
    if (!rise) return std::nullopt;
    return std::pair{textfmt::round_to(*entry_raw, 2), textfmt::round_to(*exit_raw, 2)};
  }
  return std::pair{textfmt::round_to(*entry, 2), textfmt::round_to(exit_folded, 2)};
}

std::optional<std::pair<double, double>> entry_exit(const audio::SampleView& y, double sr) {
  // Must precede the division, which would otherwise give an infinite or NaN duration.
  if (sr == 0.0) throw TempoChangeError("division_by_zero", "float division by zero: a sample rate of 0");
  const double dur = static_cast<double>(y.rows()) / sr;
  if (dur < MIN_SECONDS) return std::nullopt;
  std::vector<Reading> entries, exits;
  for (const auto& [start, length] : ENTRY_WINDOWS) entries.push_back(_window_bpm(y, sr, start, length));
  // Windows step back from the end without overlap. At the minimum of 80 s they start at 58, 46,
  // 34, 22 and 10 s, so all fit.
  for (int k = 0; k < EXIT_WINDOWS; ++k)
    exits.push_back(_window_bpm(y, sr, dur - EXIT_END_GAP - EXIT_LEN * (k + 1), EXIT_LEN));
  return _decide(entries, exits, [&](double start, double bpm) { return _pulse(y, sr, start, PULSE_WINDOW, bpm); });
}

}  // namespace wendra_tempo_change
