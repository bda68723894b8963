// Flexible tempo fit of the categorical engine: the fewest sections of
// constant beat period, then the fewest sections starting off the bar, whose
// continuous piecewise-linear beat clock passes every beat within its error
// bound. Each region of consecutive beats is searched on its own in the plane
// of straight clocks (intercept in seconds, period in seconds per beat):
// feasible sets are convex polygons cut beat by beat, arrival times are
// closed intervals, and a backward pass places every knot so that sections
// meet. All arithmetic is double precision, in the order written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_common.hpp"

namespace zelto_categorical_tempo {

using categorical_common::Cancelled;
using categorical_common::Progress;

inline constexpr double EPSILON = 1e-9;            // s: vertex on a line, search comparisons
inline constexpr double CLIP_EPSILON = 1e-12;      // half-plane clipping
inline constexpr double INTERVAL_EPSILON = 1e-12;  // union and subtraction of intervals
inline constexpr double DEFAULT_TOLERANCE = 0.015;  // s

struct FlexibleCategoricalSection {
  std::int64_t start_beat = 0;
  std::int64_t end_beat = 0;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  double bpm = 0.0;  // computed in 32-bit floats, widened
  double maximum_residual = 0.0;
  std::int64_t region = 0;

  bool operator==(const FlexibleCategoricalSection&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct CategoricalTempoFit {
  std::vector<FlexibleCategoricalSection> sections;
  std::vector<std::int64_t> knot_indices;
  std::vector<double> knot_seconds;
  std::vector<double> fitted_beat_seconds;
  std::int64_t off_bar_cuts = 0;

  bool operator==(const CategoricalTempoFit&) const = default;
  nlohmann::ordered_json to_json() const;
};

// Geometry: a point is a straight clock (intercept, period); its time at the
// beat w beats after the section's first beat is intercept + w * period.
using Point = std::pair<double, double>;
using Polygon = std::vector<Point>;
using Interval = std::pair<double, double>;  // closed [left, right], seconds
using Score = std::pair<std::int64_t, std::int64_t>;  // (sections, off-bar cuts)

// The convex polygon cut by the closed half-plane n0 * x + n1 * y <= bound.
Polygon clip_points(const Polygon& polygon, Point normal, double bound);

// (min, max) of x + width * y over the vertices; the polygon must not be empty.
Interval projection_bounds(const Polygon& polygon, double width);
// Union of closed intervals, sorted by left end.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals);
// Pieces of the candidates that `covered` (sorted, disjoint) leaves free.
std::vector<Interval> subtract_intervals(const std::vector<Interval>& candidates, const std::vector<Interval>& covered);

// A search state: the times at beat `end` at which a chain with `score` arrives.
struct State {
  std::int64_t end = 0;
  Interval interval;
  Score score;
};

// Parts of `interval` not covered by the states of `prior` whose score is at most `score`.
std::vector<Interval> uncovered(const Interval& interval, const std::vector<State>& prior, const Score& score);

// All straight clocks through `interval` at beat `start` and the error window of beat start + 1.
Polygon initial_polygon(std::span<const double> times, std::span<const double> errors, std::size_t start,
                        const Interval& interval);

// Range of intercepts of the polygon's clocks that reach `endpoint` at beat
// `width`; fails with "categorical_tempo_backtrack_infeasible".
Interval start_bounds(const Polygon& polygon, double width, double endpoint);

struct RegionFit {
  std::vector<std::int64_t> indices;  // knot beats, from 0 to count - 1
  std::vector<double> seconds;        // knot times
  std::vector<double> fitted;         // fitted time of every beat
  std::int64_t off_bar_cuts = 0;
};

// Fits one region of at least one beat. Positions mark bar starts with 1.
RegionFit fit_region(std::span<const double> times, std::span<const std::int64_t> positions,
                     std::span<const double> errors, const Cancelled& cancelled = {}, const Progress& progress = {});

// Fits every region (run of equal region ids) of the beat times. Positions are
// 0 to 4 (1 = bar start), region ids must not fall; both must be integral and
// default to all zeros. Failures: "invalid_categorical_tempo_fit_input",
// "categorical_tempo_fit_cancelled", "categorical_tempo_fit_nonphysical_clock"
// and the region search's own.
CategoricalTempoFit fit_categorical_tempo(std::span<const double> beat_times,
                                          const std::optional<std::vector<double>>& beat_positions = std::nullopt,
                                          const std::optional<std::vector<double>>& region_ids = std::nullopt,
                                          double beat_tolerance = DEFAULT_TOLERANCE,
                                          double bar_tolerance = DEFAULT_TOLERANCE, const Cancelled& cancelled = {},
                                          const Progress& progress = {}, bool validate_physical = true);

}  // namespace zelto_categorical_tempo
