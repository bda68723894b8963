// Grid fitting of the categorical engine: the records that carry tempo
// sections in and grids out, the constant-tempo grid candidate fitted to the
// selected beats, and the flexible tempo curve on a clock of 960 ticks per
// beat whose tick 0 lies on the first usable bar. Times are seconds from the
// start of the track, tempi beats per minute.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_common.hpp"

namespace zelto_categorical_grid {

inline constexpr std::int64_t TICKS_PER_BEAT = 960;

struct CategoricalTempoSection {
  CategoricalTempoSection() = default;
  CategoricalTempoSection(std::int64_t start, double start_time, double tempo, std::optional<double> end = std::nullopt)
      : start_beat(start), start_seconds(start_time), bpm(tempo), end_seconds(end) {}

  std::int64_t start_beat = 0;
  double start_seconds = 0.0;
  double bpm = 0.0;
  std::optional<double> end_seconds;

  bool operator==(const CategoricalTempoSection&) const = default;
};

struct FixedCategoricalGrid {
  double bpm = 0.0;
  double anchor_seconds = 0.0;               // time of grid position 0
  std::optional<double> first_bar_seconds;   // absent without bar positions
  std::int64_t matched_beats = 0;
  double fixed_support = 0.0;                // share of beats close to the grid
  std::optional<std::int64_t> beats_per_bar;

  bool operator==(const FixedCategoricalGrid&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct CategoricalTempoCurvePoint {
  std::int64_t tick = 0;
  double time_seconds = 0.0;
  double bpm = 0.0;

  bool operator==(const CategoricalTempoCurvePoint&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct CategoricalTempoCurve {
  CategoricalTempoCurve() = default;
  CategoricalTempoCurve(std::vector<CategoricalTempoCurvePoint> curve_points, double anchor,
                        std::int64_t ticks = TICKS_PER_BEAT, std::optional<std::int64_t> numerator = std::nullopt,
                        std::optional<std::int64_t> denominator = std::nullopt)
      : points(std::move(curve_points)), anchor_seconds(anchor), ticks_per_beat(ticks), meter_numerator(numerator),
        meter_denominator(denominator) {}

  std::vector<CategoricalTempoCurvePoint> points;
  double anchor_seconds = 0.0;
  std::int64_t ticks_per_beat = TICKS_PER_BEAT;
  std::optional<std::int64_t> meter_numerator;
  std::optional<std::int64_t> meter_denominator;

  bool operator==(const CategoricalTempoCurve&) const = default;
  nlohmann::ordered_json to_json() const;
};

// One constant-tempo grid through the beats, seeded by the longest section;
// absent for fewer than two beats. Failures: "invalid_categorical_grid_meter",
// "invalid_categorical_grid_beats", "invalid_categorical_grid_bar_positions",
// "invalid_categorical_grid_tempo_sections", "invalid_categorical_grid_packed_clock",
// "invalid_categorical_first_bar_index".
std::optional<FixedCategoricalGrid> fit_fixed_grid_candidate(
    std::span<const double> beat_times, const std::optional<std::vector<double>>& beat_positions = std::nullopt,
    const std::vector<CategoricalTempoSection>& sections = {},
    std::optional<std::int64_t> first_bar_index = std::nullopt, std::int64_t beats_per_bar = 4);

// The flexible curve, one constant piece per section; absent for no sections.
// Failures: "invalid_categorical_curve_origin", "invalid_categorical_curve_sections".
std::optional<CategoricalTempoCurve> build_flexible_categorical_curve(
    const std::vector<CategoricalTempoSection>& sections, double first_bar_seconds,
    std::optional<std::int64_t> first_bar_index = std::nullopt);

// Tempo of the first point at tick 0; "categorical_curve_has_no_tick_zero".
std::optional<double> categorical_curve_bpm_at_tick_zero(const std::optional<CategoricalTempoCurve>& curve);

}  // namespace zelto_categorical_grid
