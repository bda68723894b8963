// Grid-mode decision of the categorical engine: whether a track keeps the
// fixed-tempo grid candidate or needs a flexible tempo curve (after merging
// tempo sections that share one beat grid), the first beat from which a grid
// may start, and the fallback grid for tracks with too few bar starts.
// Times are seconds, tempi beats per minute, energies one value per 1/100 s.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_grid.hpp"
#include "categorical/zelto_categorical_tempo.hpp"

namespace zelto_categorical_grid_mode {

using zelto_categorical_grid::FixedCategoricalGrid;
using zelto_categorical_tempo::CategoricalTempoFit;

struct GridModeConfig {
  double fixed_fraction = 0.75;            // share of beats on the fixed grid needed
  double fixed_tolerance = 0.03;           // s
  double minimum_section_seconds = 12.0;   // s
  double minimum_coverage = 0.85;          // share of the track
  double minimum_tempo_span_percent = 2.0; // percent
  double merge_tolerance = 0.04;           // s
  double merge_support_ratio = 2.0;

  bool operator==(const GridModeConfig&) const = default;
};

inline constexpr GridModeConfig DEFAULT_CONFIG{};

struct TempoSectionStats {
  TempoSectionStats() = default;
  TempoSectionStats(double start, double length, double stable, double tempo, std::int64_t region_id = 0)
      : start_seconds(start), duration(length), stable_seconds(stable), bpm(tempo), region(region_id) {}

  double start_seconds = 0.0;
  double duration = 0.0;
  double stable_seconds = 0.0;
  double bpm = 0.0;
  std::int64_t region = 0;

  bool operator==(const TempoSectionStats&) const = default;
  nlohmann::ordered_json to_json() const;
};

// A measure of the decision: the integer 0 in decisions made without
// measuring (too few beats or bar starts), otherwise a float.
using Measure = std::variant<std::int64_t, double>;

struct CategoricalGridMode {
  std::string mode;  // "fixed", "flexible" or "unknown"
  Measure fixed_alignment = std::int64_t{0};
  Measure eligible_coverage = std::int64_t{0};
  Measure tempo_span_percent = std::int64_t{0};
  std::vector<TempoSectionStats> stable_sections;
  std::string reason;

  bool operator==(const CategoricalGridMode&) const = default;
  nlohmann::ordered_json to_json() const;
};

// A decision with integer-zero measures and no sections, as the pipeline
// builds for tracks it does not measure.
CategoricalGridMode unmeasured_grid_mode(const std::string& mode, const std::string& reason);

// Rounds to a whole number with halves away from zero: floor(|x| + 0.5) with
// the sign of x.
double round_away(double value);

// Whether one beat grid fits both sections (first is the earlier one).
bool compatible(const TempoSectionStats& first, const TempoSectionStats& last, const GridModeConfig& config);

// Merges neighbouring compatible sections; "invalid_categorical_tempo_statistics".
std::vector<TempoSectionStats> merge_compatible_sections(const std::vector<TempoSectionStats>& sections,
                                                         const GridModeConfig& config = DEFAULT_CONFIG);

// "fixed" or "flexible" with the deciding reason, or "unknown" /
// "insufficient_beats"; "invalid_categorical_grid_mode_input" on bad input.
CategoricalGridMode choose_categorical_grid_mode(std::span<const double> beat_times,
                                                 const std::optional<FixedCategoricalGrid>& fixed_grid,
                                                 const CategoricalTempoFit& tempo_fit, double duration,
                                                 const std::optional<std::vector<double>>& beat_support = std::nullopt,
                                                 const GridModeConfig& config = DEFAULT_CONFIG);

// Index of the first candidate beat (a bar start when `require_bar`) with
// audible transient energy near it, else the first candidate, else none.
// "invalid_categorical_grid_start" on bad input.
std::optional<std::size_t> first_usable_beat(std::span<const double> beat_times, std::span<const double> beat_positions,
                                             std::span<const double> transient_energy, bool require_bar = true);

// Constant grid at the mean beat rate, anchored on the first audible frame;
// none for fewer than two beats. "invalid_categorical_fallback_grid".
std::optional<FixedCategoricalGrid> fallback_categorical_grid(std::span<const double> beat_times,
                                                              std::span<const double> transient_energy);

}  // namespace zelto_categorical_grid_mode
