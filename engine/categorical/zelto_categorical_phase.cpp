/*
 * Builds phase evidence for sections of pulse times and joins the sections into one pulse
 * sequence. normalize_pulse_sections brings them to a common octave by subdividing slower
 * stretches. phase_section turns alias probabilities into a posterior over the phase of a
 * section's first point, modulo the family size F. merge_phase_sections then joins neighbours,
 * lowest merge_priority first; merge_sections estimates the period on each side of the gap, fills
 * it through bridge_times and averages the posteriors. Throughout, a phase belongs to one point
 * and advances by one per pulse.
 */
#include "categorical/zelto_categorical_phase.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

#include "core/textfmt.hpp"

namespace zelto_categorical_phase {

using categorical_common::InvalidArgument;

namespace {

// Entry k of the result is entry (k - shift) mod F of `values`.
std::vector<double> roll(const std::vector<double>& values, std::int64_t shift) {
  // A shift of 1 moves entry 0 to entry 1, a shift of -1 moves entry 1 to entry 0; floor_mod
  // covers a negative k - shift.
  const auto F = static_cast<std::int64_t>(values.size());
  std::vector<double> out(values.size());
  for (std::int64_t k = 0; k < F; ++k) out[static_cast<std::size_t>(k)] = values[static_cast<std::size_t>(textfmt::floor_mod(k - shift, F))];
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Octave normalisation

std::pair<std::vector<std::vector<double>>, std::vector<bool>> split_octave_sections(
    const std::vector<std::vector<double>>& sections) {
  std::vector<std::vector<double>> pieces;
  std::vector<bool> continuations;
  for (const auto& times : sections) {
    const std::size_t n = times.size();
    // Fewer than two times give no period, so the section is dropped and the result can hold fewer
    // groups than the input.
    if (n < 2) continue;
    std::vector<double> periods(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) periods[i] = times[i + 1] - times[i];
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 0; i + 2 < n; ++i) {
      const double ratio = periods[i + 1] / periods[i];
      // A cut needs the period to change by a factor of more than about 1.41 either way. Times 0,
      // 1, 2, 2.5, 3 have periods 1, 1, 0.5, 0.5, so the cut falls at index 2.
      if (std::fabs(std::log2(ratio)) > 0.5) boundaries.push_back(i + 1);
    }
    boundaries.push_back(n);
    for (std::size_t j = 0; j + 1 < boundaries.size(); ++j) {
      const std::size_t first = boundaries[j];
      // Every piece but a section's last also takes the point at the next boundary, so neighbours
      // share it: the example gives 0, 1, 2 and 2, 2.5, 3. A cut is at most n - 2, so each piece
      // has the two points that octave_exponents reads at either end.
      const std::size_t end = j + 2 < boundaries.size() ? boundaries[j + 1] + 1 : boundaries[j + 1];
      pieces.emplace_back(times.begin() + static_cast<std::ptrdiff_t>(first),
                          times.begin() + static_cast<std::ptrdiff_t>(end));
      continuations.push_back(j > 0);
    }
  }
  return {std::move(pieces), std::move(continuations)};
}

std::vector<std::int64_t> octave_exponents(const std::vector<std::vector<double>>& pieces) {
  std::vector<std::int64_t> exponents(pieces.size(), 0);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto& left = pieces[i];
    const auto& right = pieces[i + 1];
    const double previous_period = left[left.size() - 1] - left[left.size() - 2];
    const double next_period = right[1] - right[0];
    if (previous_period > 0 && next_period > 0) {
      const double ratio = std::log2(next_period / previous_period);
      const double sign = ratio > 0 ? 1.0 : (ratio < 0 ? -1.0 : 0.0);
      // Rounds to whole octaves, halves away from zero: a period of 1 followed by 0.5 gives log2 =
      // -1 and a step of -1.
      const double step = sign * std::floor(std::fabs(ratio) + 0.5);
      exponents[i + 1] = exponents[i] + static_cast<std::int64_t>(step);
    } else {
      // A zero or negative period gives no usable ratio, so the chain starts again from 0.
      exponents[i + 1] = 0;
    }
  }
  if (!exponents.empty()) {
    // The first exponent is 0, so the minimum is never positive and the smallest result is 0.
    // Exponents 0 and -1 become 1 and 0, which makes the slower piece the one to be split.
    const std::int64_t minimum = *std::min_element(exponents.begin(), exponents.end());
    if (minimum < 0) {
      for (auto& e : exponents) e -= minimum;
    }
  }
  return exponents;
}

std::vector<double> subdivide_times(std::span<const double> times, std::uint64_t factor) {
  const std::size_t n = times.size();
  if (n < 2 || factor == 1) return std::vector<double>(times.begin(), times.end());
  // Dividing the limit avoids forming (n - 1) * factor, which could overflow, and the test
  // precedes the allocations that depend on factor.
  if (factor > MAXIMUM_SUBDIVIDED_POINTS / (n - 1)) throw InvalidArgument("categorical_pulse_subdivision_too_large");
  std::vector<double> fractions(factor);
  for (std::uint64_t k = 0; k < factor; ++k) fractions[k] = static_cast<double>(k) / static_cast<double>(factor);
  std::vector<double> out;
  out.reserve((n - 1) * factor + 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double difference = times[i + 1] - times[i];
    // Fraction 0 reproduces times[i], so the original times survive: 0, 1 with factor 4 gives 0,
    // 0.25, 0.5, 0.75, and the final 1 is added after the loop.
    for (std::uint64_t k = 0; k < factor; ++k) out.push_back(times[i] + fractions[k] * difference);
  }
  out.push_back(times[n - 1]);
  return out;
}

std::vector<std::vector<double>> normalize_pulse_sections(const std::vector<std::vector<double>>& sections) {
  auto [pieces, continuations] = split_octave_sections(sections);
  const std::vector<std::int64_t> exponents = octave_exponents(pieces);
  std::vector<std::vector<double>> groups;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The mask keeps the shift count below 64, since shifting by 64 or more is undefined.
    const std::uint64_t factor = std::uint64_t{1} << (static_cast<std::uint64_t>(exponents[i]) & 63U);
    std::vector<double> piece = subdivide_times(pieces[i], factor);
    if (!continuations[i] || groups.empty()) {
      groups.push_back(std::move(piece));
    } else {
      // The first point of a continued piece equals the last one of the group and is left out; the
      // example becomes 0, 0.5, 1, 1.5, 2, 2.5, 3.
      groups.back().insert(groups.back().end(), piece.begin() + 1, piece.end());
    }
  }
  return groups;
}

// ---------------------------------------------------------------------------
// Evidence

PhaseSection phase_section(std::span<const double> seconds, const AliasMatrix& probabilities) {
  const InvalidArgument failure("invalid_categorical_phase_section");
  const std::size_t n = seconds.size();
  if (n < 2) throw failure;
  if (probabilities.rows != n) throw failure;
  if (probabilities.family == 0) throw failure;
  for (double t : seconds) {
    if (!std::isfinite(t)) throw failure;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!(seconds[i] - seconds[i - 1] > 0)) throw failure;
  }
  for (double p : probabilities.data) {
    if (!std::isfinite(p)) throw failure;
  }
  for (double p : probabilities.data) {
    if (p < 0) throw failure;
  }
  const std::size_t F = probabilities.family;
  std::vector<float> support(n, 0.0f);
  for (std::size_t a = 0; a < F; ++a) {
    for (std::size_t i = 0; i < n; ++i) support[i] += categorical_common::to_float32(probabilities(i, a));
  }
  std::vector<double> posterior(F, 0.0);
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(support[i] > 0.0f)) continue;
    // Point i lies i pulses after the first, so alias a there speaks for phase (a - i) mod F at
    // the first point. With F = 4, i = 5 and all mass on alias 2, entry k = 1 receives it, as (1 +
    // 5) % 4 = 2.
    for (std::size_t k = 0; k < F; ++k) posterior[k] += probabilities(i, (k + i) % F);
    ++count;
  }
  double total = 0.0;
  for (double v : posterior) total += v;
  if (total > 0) {
    for (double& v : posterior) v /= total;
  } else {
    // Without evidence all phases are equally likely, so the posterior sums to 1 in this case too.
    std::fill(posterior.begin(), posterior.end(), 1.0 / static_cast<double>(F));
  }
  PhaseSection out;
  out.seconds.assign(seconds.begin(), seconds.end());
  out.support.assign(support.begin(), support.end());
  out.alias_probabilities = probabilities;
  out.posterior = std::move(posterior);
  // The number of supported points is the weight of this posterior when merge_sections averages
  // two of them.
  out.positive_count = count;
  return out;
}

std::vector<double> phase_correlation(std::span<const double> first, std::span<const double> last) {
  const std::size_t F = first.size();
  std::vector<double> out(F);
  for (std::size_t q = 0; q < F; ++q) {
    double sum = 0.0;
    // Entry q collects the evidence that `last` is q phases ahead of `first`: peaks at 1 and 3
    // with F = 4 meet at q = 2. Both inputs need F entries.
    for (std::size_t a = 0; a < F; ++a) sum += first[a] * last[(a + q) % F];
    out[q] = sum;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Local period and clock variance

std::size_t prefix_length(std::span<const double> times) {
  // Finds how many leading points to use for a local tempo. The times are covered by as few
  // straight segments as the tolerance allows, and the prefix ends at the first segment end at
  // least MINIMUM_LOCAL_INTERVALS intervals in; with no such end all points are used.
  const std::size_t count = times.size();
  if (count < 2) return count;
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = categorical_common::to_float32(times[i]);
  const float tolerance = static_cast<float>(LOCAL_TOLERANCE);
  std::vector<std::vector<std::size_t>> edges(count);
  for (std::size_t start = 0; start + 1 < count; ++start) {
    // The step to the next point is always allowed, so the last point can be reached from every
    // other.
    edges[start].push_back(start + 1);
    const float delta = values[start + 1] - values[start];
    float lower = delta - tolerance;
    float upper = delta + tolerance;
    for (std::size_t end = start + 2; end < count; ++end) {
      const float width = static_cast<float>(end - start);
      const float slope = (values[end] - values[start]) / width;
      // The slope is tested against the bounds set by the points between start and end, before end
      // itself narrows them.
      if (lower <= slope && slope <= upper) edges[start].push_back(end);
      const float candidate_lower = ((values[end] - tolerance) - values[start]) / width;
      if (candidate_lower > lower) lower = candidate_lower;
      const float candidate_upper = ((values[end] + tolerance) - values[start]) / width;
      if (candidate_upper < upper) upper = candidate_upper;
      // The bounds only tighten, so once they cross no later point can qualify.
      if (upper < lower) break;
    }
  }
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> previous(count, kNone);
  std::vector<bool> seen(count, false);
  seen[0] = true;
  std::deque<std::size_t> queue{0};
  while (!queue.empty()) {
    const std::size_t current = queue.front();
    queue.pop_front();
    // Each edge counts as one segment, so the breadth-first search first reaches the last point
    // over a path with the fewest segments.
    if (current == count - 1) break;
    for (std::size_t end : edges[current]) {
      if (!seen[end]) {
        seen[end] = true;
        previous[end] = current;
        queue.push_back(end);
      }
      if (end == count - 1) break;
    }
  }
  std::vector<std::size_t> path;
  // Point 0 is marked seen from the start, so its entry stays kNone and ends this walk.
  for (std::size_t node = count - 1; node != kNone; node = previous[node]) path.push_back(node);
  std::reverse(path.begin(), path.end());
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (static_cast<std::int64_t>(path[i]) >= MINIMUM_LOCAL_INTERVALS) return path[i] + 1;
  }
  return count;
}

double local_period(std::span<const double> times, std::span<const double> support) {
  const std::size_t count = prefix_length(times);
  double total = 0, weighted_x = 0, weighted_y = 0, xx = 0, xy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    const double y = times[i];
    const double w = support[i];
    total += w;
    weighted_x += w * x;
    weighted_y += w * y;
    xx += w * (x * x);
    xy += w * (x * y);
  }
  // Weighted least-squares slope of time over index. Times 0, 0.5, 1 with weights 1 give (2.5 * 3
  // - 1.5 * 3) / (5 * 3 - 3 * 3) = 3 / 6 = 0.5, apart from the epsilon.
  const double numerator = xy * total - weighted_y * weighted_x;
  const double denominator = xx * total - weighted_x * weighted_x + REGRESSION_EPSILON;
  // merge_sections passes the left times in reverse, which makes their slope negative; the
  // absolute value is the period in either direction.
  return std::fabs(numerator / denominator);
}

double weighted_clock_variance(std::span<const double> times, std::span<const double> support) {
  // Must use the same prefix as local_period, because the result tells whether that slope is
  // determined at all: it is 0 when no more than one point carries weight.
  const std::size_t count = prefix_length(times);
  double s0 = 0, s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    const double w = support[i];
    s0 += w;
    s1 += w * x;
    s2 += w * (x * x);
  }
  return s2 * s0 - s1 * s1;
}

// ---------------------------------------------------------------------------
// Bridging

std::vector<double> bridge_times(double left_time, double right_time, double left_period, double right_period,
                                 std::int64_t phase_difference, std::int64_t family) {
  if (!std::isfinite(left_period) || !std::isfinite(right_period) || left_period <= 0 || right_period <= 0) {
    throw CategoricalPhaseInconclusive("nonpositive_local_period");
  }
  const double gap = right_time - left_time;
  double best_error = std::numeric_limits<double>::infinity();
  std::int64_t left_count = 1;
  std::int64_t right_count = 0;
  const double maximum_real = std::ceil(gap / std::max(PERIOD_EPSILON, left_period));
  // Past this test the cast to a 64-bit integer is in range; a gap that is not finite ends here
  // too.
  if (!std::isfinite(maximum_real) || maximum_real > 9.0e18) throw InvalidArgument("categorical_bridge_times_not_finite");
  const auto maximum = static_cast<std::int64_t>(maximum_real);
  const double right_divisor = std::max(PERIOD_EPSILON, right_period);
  // Tries each number of whole left periods counted from the left point, fills the rest with right
  // periods counted back from the right point, and keeps the pair whose two ends meet most
  // closely.
  for (std::int64_t count = 0; count <= maximum; ++count) {
    const double forward = left_time + static_cast<double>(count) * left_period;
    const double remaining = right_time - forward;
    if (remaining < 0) break;
    const double target = remaining / right_divisor;
    double backward;
    if (family == 1) {
      backward = std::max(0.0, std::nearbyint(target));
    } else {
      // Makes count + backward equal phase_difference modulo family, so the pulse count agrees
      // with the phases on both sides. Family 8, difference 5 and count 2 leave remainder 3, so
      // only 3, 11, 19 and so on can be chosen.
      const std::int64_t remainder = textfmt::floor_mod(phase_difference - count, family);
      const double f = static_cast<double>(family);
      backward = f * std::max(0.0, std::nearbyint((target - static_cast<double>(remainder)) / f)) +
                 static_cast<double>(remainder);
    }
    const auto backward_count = static_cast<std::int64_t>(backward);
    const double error = std::fabs(forward - (right_time - backward * right_period));
    // The pair 0 and 0 would put both end points on one pulse and is excluded; if no other pair is
    // found, the initial 1 and 0 stand, a single interval with nothing inserted. On a tie the
    // smaller left count stays.
    if ((count != 0 || backward_count != 0) && error < best_error) {
      best_error = error;
      left_count = count;
      right_count = backward_count;
    }
  }
  std::vector<double> knots;
  std::vector<std::int64_t> counts;
  if (left_count > 0 && right_count > 0) {
    // The junction lies halfway between the two ends. Times 0 and 3.6, periods 1 and 0.5, family 8
    // and difference 5 lead to counts 2 and 3: the ends are 2 and 2.1, the junction 2.05.
    const double junction = (((left_time + static_cast<double>(left_count) * left_period) + right_time) -
                             static_cast<double>(right_count) * right_period) *
                            0.5;
    knots = {left_time, junction, right_time};
    counts = {left_count, right_count};
  } else {
    knots = {left_time, right_time};
    counts = {left_count + right_count};
  }
  std::vector<double> result;
  for (std::size_t index = 0; index < counts.size(); ++index) {
    const std::int64_t c = counts[index];
    const double a = knots[index];
    const double b = knots[index + 1];
    for (std::int64_t step = 1; step < c; ++step) {
      result.push_back(a + (static_cast<double>(step) * (b - a)) / static_cast<double>(c));
    }
    // Only inner points are returned, since the caller holds both end points: 2 and 3 intervals
    // give 1 + 1 + 2 = 4 points, one fewer than the intervals.
    if (index + 1 < counts.size()) result.push_back(b);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Merging

std::vector<double> boundary_correlation(const PhaseSection& left, const PhaseSection& right) {
  // The posterior refers to the section's first point; rolling it by the length minus 1 restates
  // it for the last point, beside the gap. The peak of the correlation is then the pulse count
  // across the gap modulo F.
  const std::vector<double> rolled = roll(left.posterior, static_cast<std::int64_t>(left.seconds.size()) - 1);
  return phase_correlation(rolled, right.posterior);
}

double merge_priority(const PhaseSection& left, const PhaseSection& right) {
  const double left_span = left.seconds.back() - left.seconds.front();
  const double right_span = right.seconds.back() - right.seconds.front();
  const double duration = std::min(left_span, right_span);
  const std::vector<double> correlation = boundary_correlation(left, right);
  const double m = *std::max_element(correlation.begin(), correlation.end());
  const double gap = right.seconds.front() - left.seconds.back();
  // Lower values merge earlier: a small gap, a clear phase match and a longer shorter section all
  // reduce the result. With posteriors that sum to 1, m is at most 1 and the factor lies between 1
  // and 2.
  return ((2.0 - m) * gap) / (duration + PERIOD_EPSILON);
}

PhaseSection merge_sections(const PhaseSection& left, const PhaseSection& right) {
  const std::size_t F = left.posterior.size();
  const std::size_t nL = left.seconds.size();
  const std::size_t nR = right.seconds.size();
  const std::size_t wL = std::min(MAXIMUM_LOCAL_POINTS, nL);
  const std::size_t wR = std::min(MAXIMUM_LOCAL_POINTS, nR);
  std::vector<double> left_times(wL), left_support(wL);
  for (std::size_t i = 0; i < wL; ++i) {
    // Read backwards so that index 0 lies beside the gap, as it does on the right; prefix_length
    // starts there and so picks the tempo next to the gap.
    left_times[i] = left.seconds[nL - 1 - i];
    left_support[i] = left.support[nL - 1 - i];
  }
  const std::vector<double> right_times(right.seconds.begin(), right.seconds.begin() + static_cast<std::ptrdiff_t>(wR));
  const std::vector<double> right_support(right.support.begin(), right.support.begin() + static_cast<std::ptrdiff_t>(wR));
  const double left_period = local_period(left_times, left_support);
  const double right_period = local_period(right_times, right_support);
  // A side without supported points has variance 0 and stops here, so count below cannot be 0 when
  // the posteriors are divided by it.
  if (weighted_clock_variance(left_times, left_support) <= REGRESSION_EPSILON ||
      weighted_clock_variance(right_times, right_support) <= REGRESSION_EPSILON) {
    throw CategoricalPhaseInconclusive("negligible_weighted_clock_variance");
  }
  const std::vector<double> correlation = boundary_correlation(left, right);
  const auto difference = static_cast<std::int64_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
  const std::vector<double> inserted = bridge_times(left.seconds.back(), right.seconds.front(), left_period, right_period,
                                                    difference, static_cast<std::int64_t>(F));
  const std::size_t k = inserted.size();
  // The right section's first point gets index nL + k in the merged one, so its phases move back
  // by that many. With F = 4 and nL + k = 6, right phase 3 becomes phase 1 of the merged first
  // point.
  const auto shift = static_cast<std::int64_t>((nL + k) % F);
  const std::int64_t count = left.positive_count + right.positive_count;
  const std::vector<double> rolled = roll(right.posterior, -shift);
  PhaseSection out;
  out.posterior.resize(F);
  const auto left_count = static_cast<double>(left.positive_count);
  const auto right_count = static_cast<double>(right.positive_count);
  for (std::size_t j = 0; j < F; ++j) {
    out.posterior[j] = (left_count * left.posterior[j] + right_count * rolled[j]) / static_cast<double>(count);
  }
  out.seconds = left.seconds;
  out.seconds.insert(out.seconds.end(), inserted.begin(), inserted.end());
  out.seconds.insert(out.seconds.end(), right.seconds.begin(), right.seconds.end());
  out.support = left.support;
  // Inserted points have weight 0, so their times do not pull on later period fits, and their
  // uniform alias rows favour no phase. They are left out of positive_count as well.
  out.support.insert(out.support.end(), k, 0.0);
  out.support.insert(out.support.end(), right.support.begin(), right.support.end());
  out.alias_probabilities.family = F;
  out.alias_probabilities.rows = nL + k + nR;
  out.alias_probabilities.data = left.alias_probabilities.data;
  out.alias_probabilities.data.insert(out.alias_probabilities.data.end(), k * F, 1.0 / static_cast<double>(F));
  out.alias_probabilities.data.insert(out.alias_probabilities.data.end(), right.alias_probabilities.data.begin(),
                                      right.alias_probabilities.data.end());
  out.positive_count = count;
  return out;
}

PhaseSection merge_phase_sections(const std::vector<PhaseSection>& sections) {
  const std::size_t n = sections.size();
  if (n == 0) throw InvalidArgument("empty_categorical_phase_sections");
  bool any_support = false;
  for (const auto& s : sections) any_support = any_support || s.positive_count != 0;
  if (!any_support) throw CategoricalPhaseInconclusive("no_alias_support");
  // Neighbours must share a family size and have a positive gap between them. Support is tested
  // earlier, so input without any support reports that first, even when it is unordered.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (sections[i].posterior.size() != sections[i + 1].posterior.size() ||
        sections[i].seconds.back() >= sections[i + 1].seconds.front()) {
      throw InvalidArgument("unordered_categorical_phase_sections");
    }
  }
  if (n == 1) return sections.front();
  // Merged sections are appended and absorbed ones only marked inactive, so the indices held in
  // the queue stay valid. previous and following link the active nodes in time order, with -1 at
  // the ends.
  std::vector<PhaseSection> nodes(sections);
  std::vector<std::int64_t> previous(n), following(n);
  for (std::size_t i = 0; i < n; ++i) {
    previous[i] = static_cast<std::int64_t>(i) - 1;
    following[i] = i + 1 < n ? static_cast<std::int64_t>(i + 1) : -1;
  }
  std::vector<bool> active(n, true);
  using Entry = std::tuple<double, std::int64_t, std::int64_t>;
  // The smallest tuple comes out first, so equal priorities are settled by the lower left index
  // and the merge order is repeatable.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    queue.emplace(merge_priority(nodes[i], nodes[i + 1]), static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1));
  }
  std::size_t remaining = n;
  while (remaining > 1) {
    const auto [priority, a, b] = queue.top();
    queue.pop();
    // Entries that name an absorbed node stay in the queue and are dropped here. Each pair of
    // active neighbours has its own entry, so the queue does not run empty while two nodes remain.
    if (!active[static_cast<std::size_t>(a)] || !active[static_cast<std::size_t>(b)]) continue;
    // An inconclusive pair ends the whole merge: the exception is not caught and no other pair is
    // tried.
    PhaseSection merged = merge_sections(nodes[static_cast<std::size_t>(a)], nodes[static_cast<std::size_t>(b)]);
    const auto new_index = static_cast<std::int64_t>(nodes.size());
    const std::int64_t before = previous[static_cast<std::size_t>(a)];
    const std::int64_t after = following[static_cast<std::size_t>(b)];
    nodes.push_back(std::move(merged));
    previous.push_back(before);
    following.push_back(after);
    active.push_back(true);
    active[static_cast<std::size_t>(a)] = false;
    active[static_cast<std::size_t>(b)] = false;
    --remaining;
    if (before >= 0) {
      // The neighbour must point to the new node, because a later merge reads its own neighbours
      // from these links. The new node has another span and posterior, so the pair's priority is
      // computed afresh.
      following[static_cast<std::size_t>(before)] = new_index;
      queue.emplace(merge_priority(nodes[static_cast<std::size_t>(before)], nodes.back()), before, new_index);
    }
    if (after >= 0) {
      previous[static_cast<std::size_t>(after)] = new_index;
      queue.emplace(merge_priority(nodes.back(), nodes[static_cast<std::size_t>(after)]), new_index, after);
    }
  }
  // After n - 1 merges exactly one node is still active, and it holds the whole sequence.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (active[i]) return nodes[i];
  }
  return nodes.back();
}

}  // namespace zelto_categorical_phase
