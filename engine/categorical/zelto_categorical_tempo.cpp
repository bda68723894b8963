/*
 * Fits beat times with joined straight lines that stay within a tolerance of each beat, using the
 * fewest sections per region and, among those, the fewest cuts away from position 1.
 * fit_categorical_tempo validates the input, splits it by region id and hands each stretch of two
 * or more beats to fit_region. That search goes forward in rounds, one section per round, storing
 * the reachable time intervals of each beat, then walks back from the last beat to pick knots. The
 * geometry helpers describe one section as a polygon of points (start time, seconds per beat),
 * which each further beat clips.
 */
#include "categorical/zelto_categorical_tempo.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "categorical/zelto_categorical_sort.hpp"

namespace zelto_categorical_tempo {

using categorical_common::Interrupted;
using categorical_common::InvalidArgument;
using categorical_common::json_number;
using categorical_common::RuntimeFailure;

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
nlohmann::ordered_json FlexibleCategoricalSection::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["start_beat"] = start_beat;
  out["end_beat"] = end_beat;
  out["start_seconds"] = json_number(start_seconds);
  out["end_seconds"] = json_number(end_seconds);
  out["bpm"] = json_number(bpm);
  out["maximum_residual"] = json_number(maximum_residual);
  out["region"] = region;
  return out;
}

nlohmann::ordered_json CategoricalTempoFit::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sections"] = nlohmann::ordered_json::array();
  for (const auto& s : sections) out["sections"].push_back(s.to_json());
  out["knot_indices"] = knot_indices;
  out["knot_seconds"] = nlohmann::ordered_json::array();
  for (double v : knot_seconds) out["knot_seconds"].push_back(json_number(v));
  out["fitted_beat_seconds"] = nlohmann::ordered_json::array();
  for (double v : fitted_beat_seconds) out["fitted_beat_seconds"].push_back(json_number(v));
  out["off_bar_cuts"] = off_bar_cuts;
  return out;
}

// ---------------------------------------------------------------------------
// Geometry

Polygon clip_points(const Polygon& polygon, Point normal, double bound) {
  // Keeps the part of the polygon where the dot product with normal is at most bound, walking the
  // edges in order. An empty polygon comes back empty, and a two-point polygon is treated as an
  // edge walked in both directions.
  const std::size_t count = polygon.size();
  if (count == 0) return polygon;
  const double n0 = normal.first;
  const double n1 = normal.second;
  std::vector<double> projections(count);
  for (std::size_t i = 0; i < count; ++i) projections[i] = polygon[i].first * n0 + polygon[i].second * n1;
  // The inside test is looser than the cut by CLIP_EPSILON, so a corner lying on the boundary is
  // not lost to rounding.
  const double limit = bound + CLIP_EPSILON;
  Polygon result;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [x, y] = polygon[i];
    const std::size_t following = (i + 1) % count;
    const bool inside = projections[i] <= limit;
    const bool inside_next = projections[following] <= limit;
    if (inside) result.emplace_back(x, y);
    if (inside != inside_next) {
      const double dx = polygon[following].first - x;
      const double dy = polygon[following].second - y;
      const double denominator = n0 * dx + n1 * dy;
      // An edge almost parallel to the boundary gets no crossing point, since the division would
      // be unstable.
      if (std::fabs(denominator) > CLIP_EPSILON) {
        // For normal (1, 2), bound 5 and an edge from (2, 1) to (2, 3), the fraction is (5 - 2 -
        // 2) / 4 = 0.25 and the new corner is (2, 1.5). The clamps keep the corner on the edge
        // when the looser inside test lets the fraction fall outside 0 to 1.
        double fraction = ((bound - x * n0) - y * n1) / denominator;
        if (!(fraction > 0.0)) fraction = 0.0;
        if (!(fraction < 1.0)) fraction = 1.0;
        result.emplace_back(x + fraction * dx, y + fraction * dy);
      }
    }
  }
  // Corners that nearly coincide are collapsed, including the last with the first, so repeated
  // clipping does not pile up duplicates.
  Polygon compact;
  for (const Point& p : result) {
    if (compact.empty() || std::fabs(p.first - compact.back().first) > CLIP_EPSILON ||
        std::fabs(p.second - compact.back().second) > CLIP_EPSILON) {
      compact.push_back(p);
    }
  }
  if (compact.size() > 1 && std::fabs(compact.front().first - compact.back().first) <= CLIP_EPSILON &&
      std::fabs(compact.front().second - compact.back().second) <= CLIP_EPSILON) {
    compact.pop_back();
  }
  return compact;
}

// Gives the earliest and latest time a section can reach width beats after its start. The time is
// linear in both coordinates, so checking the corners suffices: corner (1.0, 0.5) with width 4
// gives 3.0.
Interval projection_bounds(const Polygon& polygon, double width) {
  if (polygon.empty()) throw InvalidArgument("categorical_tempo_empty_polygon");
  double lowest = polygon[0].first + width * polygon[0].second;
  double highest = lowest;
  for (std::size_t i = 1; i < polygon.size(); ++i) {
    const double value = polygon[i].first + width * polygon[i].second;
    if (value < lowest) lowest = value;
    if (value > highest) highest = value;
  }
  return {lowest, highest};
}

std::vector<Interval> merge_intervals(std::vector<Interval> intervals) {
  // Sorting by left end lets a single pass compare each interval with the last merged one only.
  // [0, 1], [0.5, 2] and [3, 4] become [0, 2] and [3, 4] if the epsilon is below 1.
  std::stable_sort(intervals.begin(), intervals.end());
  std::vector<Interval> merged;
  for (const auto& [left, right] : intervals) {
    if (!merged.empty() && left <= merged.back().second + INTERVAL_EPSILON) {
      if (right > merged.back().second) merged.back().second = right;
    } else {
      merged.emplace_back(left, right);
    }
  }
  return merged;
}

// Expects covered to be sorted and disjoint, as merge_intervals returns it, because the cursor
// only moves right. Taking [2, 3] and [5, 12] from [0, 10] emits [0, 2], then [3, 5], and stops
// with the cursor at 12.
std::vector<Interval> subtract_intervals(const std::vector<Interval>& candidates, const std::vector<Interval>& covered) {
  std::vector<Interval> result;
  for (const auto& [left, right] : candidates) {
    double cursor = left;
    for (const auto& [start, end] : covered) {
      if (!(cursor - INTERVAL_EPSILON <= end)) continue;
      if (right + INTERVAL_EPSILON < start) break;
      if (cursor + INTERVAL_EPSILON < start) result.emplace_back(cursor, start);
      if (end > cursor) cursor = end;
      if (right - INTERVAL_EPSILON <= cursor) break;
    }
    // The second test keeps a candidate shorter than the epsilon, even a single point, when no
    // cover has moved the cursor.
    if (cursor < right - INTERVAL_EPSILON || cursor == left) result.emplace_back(cursor, right);
  }
  return result;
}

// Returns the parts of interval that no state with an equal or better score already reaches;
// states with a worse score do not block it.
std::vector<Interval> uncovered(const Interval& interval, const std::vector<State>& prior, const Score& score) {
  std::vector<Interval> covering;
  for (const State& s : prior) {
    if (s.score <= score) covering.push_back(s.interval);
  }
  return subtract_intervals({interval}, merge_intervals(std::move(covering)));
}

// Builds all lines that start inside interval and meet the tolerance of the next beat, so start +
// 1 must be a valid index. For starts 0 to 0.1 and a next beat at 0.5 with error 0.05, the slope
// runs from 0.45 to 0.55 at start 0 and from 0.35 to 0.45 at start 0.1.
Polygon initial_polygon(std::span<const double> times, std::span<const double> errors, std::size_t start,
                        const Interval& interval) {
  const double left = interval.first;
  const double right = interval.second;
  const double lower = times[start + 1] - errors[start + 1];
  const double upper = times[start + 1] + errors[start + 1];
  // An interval narrower than the epsilon has no usable area, so it becomes a two-point segment at
  // its left end.
  if (right - left >= CLIP_EPSILON) {
    return {{left, lower - left}, {right, lower - right}, {right, upper - right}, {left, upper - left}};
  }
  return {{left, lower - left}, {left, upper - left}};
}

// Finds which start times can still reach endpoint after width beats, by intersecting the polygon
// with the line start + width * slope = endpoint. Corners on the line and edges that change sign
// both count; offsets of -1 and 3 cross at fraction 0.25.
Interval start_bounds(const Polygon& polygon, double width, double endpoint) {
  const std::size_t n = polygon.size();
  std::vector<double> projected(n);
  for (std::size_t i = 0; i < n; ++i) projected[i] = polygon[i].first + width * polygon[i].second;
  std::vector<double> crossings;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t previous = i == 0 ? n - 1 : i - 1;
    const double before = projected[previous] - endpoint;
    const double after = projected[i] - endpoint;
    if (std::fabs(after) <= EPSILON) crossings.push_back(polygon[i].first);
    if (before * after < 0) {
      const double fraction = before / (before - after);
      crossings.push_back(polygon[previous].first + fraction * (polygon[i].first - polygon[previous].first));
    }
  }
  if (crossings.empty()) throw RuntimeFailure("categorical_tempo_backtrack_infeasible");
  return {*std::min_element(crossings.begin(), crossings.end()), *std::max_element(crossings.begin(), crossings.end())};
}

// ---------------------------------------------------------------------------
// Region search

namespace {

struct Transition {
  std::int64_t total_cost;
  // Negated so that an ascending sort places later start beats first among equal costs.
  std::int64_t negated_start;
  std::int64_t start;
  std::int64_t previous_cost;
  double left;
  double right;
};

}  // namespace

// Searches forward for the reachable intervals, then rebuilds one path backwards. A Score holds
// the section count first and the off-bar cost second, so comparing scores prefers fewer sections
// before cheaper cuts. A single beat skips both loops and yields one knot.
RegionFit fit_region(std::span<const double> times, std::span<const std::int64_t> positions,
                     std::span<const double> errors, const Cancelled& cancelled, const Progress& progress) {
  const std::size_t count = times.size();
  if (count == 0) throw InvalidArgument("invalid_categorical_tempo_fit_input");
  auto poll = [&cancelled] {
    if (cancelled && cancelled()) throw Interrupted("categorical_tempo_fit_cancelled");
  };
  // Starting a section on a beat whose position is not 1 costs 1; the first beat of the region is
  // free because it is not a cut.
  auto penalty = [&positions](std::size_t s) -> std::int64_t { return s > 0 && positions[s] != 1 ? 1 : 0; };
  // Applies both tolerance limits of beat e to a section from s. The lower limit is negated
  // because clip_points only keeps values below a bound.
  auto clip_beat = [&times, &errors](const Polygon& polygon, std::size_t e, std::size_t s) {
    const auto w = static_cast<double>(e - s);
    Polygon out = clip_points(polygon, {1.0, w}, times[e] + errors[e]);
    return clip_points(out, {-1.0, -w}, errors[e] - times[e]);
  };
  const std::size_t last = count - 1;
  std::vector<std::vector<State>> frontier(count);
  // The path may begin anywhere within the tolerance of beat 0, with no sections and no cost.
  frontier[0].push_back(State{0, {times[0] - errors[0], times[0] + errors[0]}, {0, 0}});
  std::vector<std::size_t> round_frontier{0};
  std::int64_t operations = 0;
  std::int64_t round_number = 1;

  // Each round adds one section to the paths, so the first round that reaches the last beat has
  // the smallest section count.
  while (!round_frontier.empty() && frontier[last].empty()) {
    poll();
    std::vector<Transition> transitions;
    for (std::size_t s : round_frontier) {
      std::map<std::int64_t, std::vector<Interval>> groups;
      for (const State& state : frontier[s]) groups[state.score.second].push_back(state.interval);
      const std::int64_t pen = penalty(s);
      for (const auto& [cost, intervals] : groups) {
        // Merging per cost avoids extending overlapping intervals twice, while different costs
        // must stay apart for the scores to remain exact.
        for (const Interval& iv : merge_intervals(intervals)) {
          transitions.push_back({cost + pen, -static_cast<std::int64_t>(s), static_cast<std::int64_t>(s), cost, iv.first,
                                 iv.second});
        }
      }
    }
    // Cheaper transitions run first because uncovered drops only what an equal or better stored
    // state reaches. Equal keys occur for separate intervals of one beat and cost, and their order
    // decides the order of the stored pieces.
    const std::vector<Transition> ordered = zelto_categorical_sort::queue_sort(
        transitions, [](const Transition& t) { return zelto_categorical_sort::Key{t.total_cost, t.negated_start}; });
    std::set<std::size_t> next_frontier;
    for (const Transition& t : ordered) {
      poll();
      if (!frontier[last].empty()) {
        std::int64_t best = frontier[last][0].score.second;
        for (const State& state : frontier[last]) best = std::min(best, state.score.second);
        // Once the last beat is reached, dearer transitions cannot improve the result; equal ones
        // still run, since they may widen its interval.
        if (t.total_cost > best) continue;
      }
      const auto s = static_cast<std::size_t>(t.start);
      Polygon polygon = initial_polygon(times, errors, s, {t.left, t.right});
      const Score cost{round_number, t.total_cost};
      for (std::size_t e = s + 1; e < count; ++e) {
        ++operations;
        if (cancelled && operations % 64 == 0) poll();
        const auto w = static_cast<double>(e - s);
        // The initial polygon already satisfies beat s + 1, so clipping begins at s + 2.
        if (e > s + 1) polygon = clip_beat(polygon, e, s);
        // Further beats can only shrink the polygon, so an empty one ends this section for good.
        if (polygon.empty()) break;
        // A beat reached in an earlier round is settled with fewer sections. The scan continues
        // because the same line may reach later, still open beats. This also keeps all states of a
        // beat in one round.
        if (!frontier[e].empty() && frontier[e][0].score.first < round_number) continue;
        const Interval bounds = projection_bounds(polygon, w);
        const std::vector<Interval> pieces = uncovered(bounds, frontier[e], cost);
        for (const Interval& piece : pieces) {
          frontier[e].push_back(State{static_cast<std::int64_t>(e), piece, cost});
          next_frontier.insert(e);
        }
        if (progress && operations % 128 == 0) {
          const double fraction = static_cast<double>(e) / static_cast<double>(count);
          progress(fraction < 0.95 ? fraction : 0.95);
        }
      }
    }
    // Only beats first reached in this round go on, in ascending order, so each beat is expanded
    // at most once and the loop must end.
    round_frontier.assign(next_frontier.begin(), next_frontier.end());
    ++round_number;
  }
  if (frontier[last].empty()) throw RuntimeFailure("categorical_tempo_fit_has_no_continuous_path");
  const State* terminal = &frontier[last][0];
  for (const State& state : frontier[last]) {
    if (state.score < terminal->score) terminal = &state;
  }
  // All intervals with the best score are joined before the final knot is placed in the middle of
  // the lowest one: [4.0, 4.2] gives 4.1.
  std::vector<Interval> terminal_intervals;
  for (const State& state : frontier[last]) {
    if (state.score == terminal->score) terminal_intervals.push_back(state.interval);
  }
  terminal_intervals = merge_intervals(std::move(terminal_intervals));
  std::vector<std::pair<std::int64_t, double>> knots{
      {static_cast<std::int64_t>(last), (terminal_intervals[0].first + terminal_intervals[0].second) / 2}};

  // Indexes the merged intervals by beat, section count and cost, so the walk back can look up a
  // predecessor by its exact score.
  std::map<std::tuple<std::size_t, std::int64_t, std::int64_t>, std::vector<Interval>> canonical;
  for (std::size_t k = 0; k < count; ++k) {
    poll();
    std::map<Score, std::vector<Interval>> groups;
    for (const State& state : frontier[k]) groups[state.score].push_back(state.interval);
    for (auto& [score, intervals] : groups) {
      canonical[{k, score.first, score.second}] = merge_intervals(std::move(intervals));
    }
  }

  std::size_t current = last;
  Score current_score = terminal->score;
  while (current > 0) {
    poll();
    bool found = false;
    std::size_t selected_start = 0;
    double selected_time = 0.0;
    Score selected_score;
    // Tries the nearest earlier beat first, so the latest possible start is chosen among those
    // with a matching score.
    for (std::size_t s = current; s-- > 0 && !found;) {
      poll();
      // Undoes one step of the forward search. From score (3, 2), a start on position 3 has
      // penalty 1 and needs a stored score of (2, 1). Only beat 0 holds a count of zero, so the
      // walk ends there.
      const Score source{current_score.first - 1, current_score.second - penalty(s)};
      if (source.second < 0) continue;
      const auto it = canonical.find({s, source.first, source.second});
      if (it == canonical.end()) continue;
      const std::vector<Interval>& intervals = it->second;
      const auto W = static_cast<double>(current - s);
      for (const Interval& interval : intervals) {
        Polygon polygon = initial_polygon(times, errors, s, interval);
        // The polygon is rebuilt with the same clips as in the forward search, because the states
        // store only intervals.
        for (std::size_t e = s + 2; e <= current; ++e) {
          ++operations;
          if (cancelled && operations % 64 == 0) poll();
          polygon = clip_beat(polygon, e, s);
          if (polygon.empty()) break;
        }
        if (polygon.empty()) continue;
        double endpoint = knots.back().second;
        const auto [minimum, maximum] = projection_bounds(polygon, W);
        if (endpoint < minimum - EPSILON || endpoint > maximum + EPSILON) continue;
        // A miss of up to EPSILON is accepted above, so the endpoint is moved into the reachable
        // range before start_bounds looks for crossings. The stored knot keeps its own time.
        endpoint = std::max(endpoint, minimum);
        endpoint = std::min(endpoint, maximum);
        const auto [lower, upper] = start_bounds(polygon, W, endpoint);
        // The start must lie both on a line that reaches the endpoint and in an interval reached
        // with the source score. The middle of the first overlap becomes the next knot, which
        // keeps the sections joined.
        for (const auto& [before_left, before_right] : intervals) {
          const double first = std::max(lower, before_left);
          const double last_time = std::min(upper, before_right);
          if (first <= last_time + EPSILON) {
            found = true;
            selected_start = s;
            selected_time = (first + last_time) / 2;
            selected_score = source;
            break;
          }
        }
        if (found) break;
      }
    }
    if (!found) throw RuntimeFailure("categorical_tempo_fit_broken_continuity");
    current = selected_start;
    current_score = selected_score;
    knots.emplace_back(static_cast<std::int64_t>(selected_start), selected_time);
  }
  // The walk collected knots from last to first, while the interpolation below needs ascending
  // indices.
  std::reverse(knots.begin(), knots.end());
  RegionFit fit;
  for (const auto& [index, seconds] : knots) {
    fit.indices.push_back(index);
    fit.seconds.push_back(seconds);
  }
  fit.fitted.resize(count);
  for (std::size_t j = 0; j + 1 < knots.size(); ++j) {
    const std::int64_t a = fit.indices[j];
    const std::int64_t b = fit.indices[j + 1];
    // Beats between two knots lie on the straight line through them: knots at beat 2, 1.0 s and
    // beat 6, 3.0 s give slope 0.5 and place beat 3 at 1.5 s.
    const double slope = (fit.seconds[j + 1] - fit.seconds[j]) / static_cast<double>(b - a);
    fit.fitted[static_cast<std::size_t>(a)] = fit.seconds[j];
    for (std::int64_t k = a + 1; k < b; ++k) {
      fit.fitted[static_cast<std::size_t>(k)] = slope * static_cast<double>(k - a) + fit.seconds[j];
    }
  }
  // The loop fills each section without its right end, so the final knot is written here; this
  // also covers a region with a single knot.
  fit.fitted[static_cast<std::size_t>(fit.indices.back())] = fit.seconds.back();
  for (std::size_t k = 0; k < count; ++k) {
    // Rechecks the finished curve against every beat, as midpoints and epsilons add rounding; 1e-8
    // is the slack allowed for it.
    if (std::fabs(fit.fitted[k] - times[k]) > errors[k] + 1e-8) {
      throw RuntimeFailure("categorical_tempo_fit_outside_error_bounds");
    }
  }
  fit.off_bar_cuts = terminal->score.second;
  if (progress) progress(1.0);
  return fit;
}

// ---------------------------------------------------------------------------
// Driver

namespace {

// The finite test is needed because floor of an infinity equals itself.
bool integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

}  // namespace

CategoricalTempoFit fit_categorical_tempo(std::span<const double> beat_times,
                                          const std::optional<std::vector<double>>& beat_positions,
                                          const std::optional<std::vector<double>>& region_ids,
                                          double beat_tolerance, double bar_tolerance, const Cancelled& cancelled,
                                          const Progress& progress, bool validate_physical) {
  const InvalidArgument invalid("invalid_categorical_tempo_fit_input");
  const std::vector<double> times(beat_times.begin(), beat_times.end());
  const std::size_t n = times.size();
  // Without positions every beat is 0, so every inner cut counts as off-bar and the beat tolerance
  // applies throughout. Without region ids all beats form one region.
  const std::vector<double> positions = beat_positions.value_or(std::vector<double>(n, 0.0));
  const std::vector<double> regions = region_ids.value_or(std::vector<double>(n, 0.0));
  for (double t : times) {
    if (!std::isfinite(t)) throw invalid;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!(times[i] - times[i - 1] > 0)) throw invalid;
  }
  // The lengths must match before the loops below index both vectors up to n.
  if (positions.size() != n || regions.size() != n) throw invalid;
  for (double p : positions) {
    if (!integral(p) || p < 0 || p > 4) throw invalid;
  }
  for (double r : regions) {
    // The limit lies below the largest 64-bit integer, so the later cast of the region id cannot
    // overflow.
    if (!integral(r) || std::fabs(r) > 9.0e18) throw invalid;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (regions[i] - regions[i - 1] < 0) throw invalid;
  }
  auto check_tolerances = [&] {
    if (!std::isfinite(beat_tolerance) || !std::isfinite(bar_tolerance) || std::min(beat_tolerance, bar_tolerance) <= 0) {
      throw invalid;
    }
  };
  check_tolerances();
  // The tolerances are checked again after this conversion, since a positive double such as 1e-50
  // is too small for single precision.
  beat_tolerance = categorical_common::through_float32(beat_tolerance);
  bar_tolerance = categorical_common::through_float32(bar_tolerance);
  check_tolerances();

  CategoricalTempoFit fit;
  // Beats in regions of fewer than two beats are never fitted and keep these input times.
  fit.fitted_beat_seconds = times;
  // Holds the region boundaries with n as the closing one: ids 0, 0, 1, 1, 1 give 0, 2, 5. With no
  // beats only the 0 remains and the loop below does not run.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < n; ++i) {
    if (regions[i] != regions[i - 1]) starts.push_back(i);
  }
  if (n > 0) starts.push_back(n);
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    const std::size_t left = starts[r];
    const std::size_t right = starts[r + 1];
    if (cancelled && cancelled()) throw Interrupted("categorical_tempo_fit_cancelled");
    if (right - left < 2) continue;
    std::vector<std::int64_t> region_positions(right - left);
    std::vector<double> errors(right - left);
    for (std::size_t k = left; k < right; ++k) {
      region_positions[k - left] = static_cast<std::int64_t>(positions[k]);
      errors[k - left] = positions[k] == 1 ? bar_tolerance : beat_tolerance;
    }
    const RegionFit region = fit_region(std::span<const double>(times).subspan(left, right - left), region_positions,
                                        errors, cancelled);
    // The fitted times must be stored before the residuals below read them. fit_region counts
    // beats from the region's start, so left is added to each index.
    std::copy(region.fitted.begin(), region.fitted.end(), fit.fitted_beat_seconds.begin() + static_cast<std::ptrdiff_t>(left));
    for (std::int64_t index : region.indices) fit.knot_indices.push_back(index + static_cast<std::int64_t>(left));
    fit.knot_seconds.insert(fit.knot_seconds.end(), region.seconds.begin(), region.seconds.end());
    fit.off_bar_cuts += region.off_bar_cuts;
    for (std::size_t i = 0; i + 1 < region.indices.size(); ++i) {
      FlexibleCategoricalSection section;
      section.start_beat = region.indices[i] + static_cast<std::int64_t>(left);
      section.end_beat = region.indices[i + 1] + static_cast<std::int64_t>(left);
      // The tempo is computed in single precision: 8 beats in 4 seconds give 8 * 60 / 4 = 120.
      const float beats32 = static_cast<float>(section.end_beat - section.start_beat);
      const float duration32 = categorical_common::to_float32(region.seconds[i + 1] - region.seconds[i]);
      const float bpm32 = (beats32 * 60.0f) / duration32;
      section.start_seconds = region.seconds[i];
      section.end_seconds = region.seconds[i + 1];
      section.bpm = static_cast<double>(bpm32);
      double residual = 0.0;
      // Both end beats are included, so a knot shared by two sections counts towards the residual
      // of each.
      for (auto k = static_cast<std::size_t>(section.start_beat); k <= static_cast<std::size_t>(section.end_beat); ++k) {
        residual = std::max(residual, std::fabs(fit.fitted_beat_seconds[k] - times[k]));
      }
      section.maximum_residual = residual;
      section.region = static_cast<std::int64_t>(regions[left]);
      fit.sections.push_back(section);
    }
    if (progress) progress(static_cast<double>(right) / static_cast<double>(n));
  }
  if (progress) progress(1.0);
  if (validate_physical) {
    // This list runs across regions, so the last knot of one region must also come before the
    // first knot of the next.
    for (std::size_t j = 0; j + 1 < fit.knot_seconds.size(); ++j) {
      if (!(fit.knot_seconds[j + 1] - fit.knot_seconds[j] > 0)) {
        throw RuntimeFailure("categorical_tempo_fit_nonphysical_clock");
      }
    }
    for (const auto& section : fit.sections) {
      if (!std::isfinite(section.bpm) || section.bpm <= 0) throw RuntimeFailure("categorical_tempo_fit_nonphysical_clock");
    }
  }
  return fit;
}

}  // namespace zelto_categorical_tempo
