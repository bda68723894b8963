// Phase stage of the categorical beat selection: brings pulse sections to one
// metrical octave, turns each section's sampled phase categories into phase
// evidence, and merges all sections of a track into one continuous phase
// clock, bridging the gaps between them with pulse times whose count agrees
// with the phase difference measured at each junction. Times are seconds;
// a family of F aliases is the number of pulses per beat.
//
// When a track offers no usable clock the stage abstains with
// CategoricalPhaseInconclusive; its small constants only keep divisors away
// from zero, so the abstention is what keeps the bridging bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "categorical/categorical_common.hpp"

namespace zelto_categorical_phase {

inline constexpr double PERIOD_EPSILON = 1e-6;      // smallest period used as a divisor, s
inline constexpr double REGRESSION_EPSILON = 1e-12;
inline constexpr double LOCAL_TOLERANCE = 0.03;     // s
inline constexpr std::size_t MAXIMUM_LOCAL_POINTS = 20;
inline constexpr std::int64_t MINIMUM_LOCAL_INTERVALS = 3;

// Largest pulse section that subdivision may produce; beyond it the input is
// refused rather than exhausting memory.
inline constexpr std::size_t MAXIMUM_SUBDIVIDED_POINTS = std::size_t{1} << 26;

// The phase stage's abstention: "categorical_phase_inconclusive: <reason>".
class CategoricalPhaseInconclusive : public categorical_common::InvalidArgument {
 public:
  explicit CategoricalPhaseInconclusive(const std::string& reason)
      : categorical_common::InvalidArgument("categorical_phase_inconclusive: " + reason) {}
};

// Rows of alias probabilities: one row per time, `family` columns.
struct AliasMatrix {
  std::size_t rows = 0;
  std::size_t family = 0;
  std::vector<double> data;
  double operator()(std::size_t r, std::size_t c) const { return data[r * family + c]; }
};

// The phase evidence of one pulse section.
struct PhaseSection {
  std::vector<double> seconds;
  std::vector<double> support;
  AliasMatrix alias_probabilities;
  std::vector<double> posterior;  // weight of "first time carries alias p"
  std::int64_t positive_count = 0;
};

// Octave normalisation of pulse sections (sections with fewer than two times
// are dropped).
std::vector<std::vector<double>> normalize_pulse_sections(const std::vector<std::vector<double>>& sections);
std::pair<std::vector<std::vector<double>>, std::vector<bool>> split_octave_sections(
    const std::vector<std::vector<double>>& sections);
std::vector<std::int64_t> octave_exponents(const std::vector<std::vector<double>>& pieces);
std::vector<double> subdivide_times(std::span<const double> times, std::uint64_t factor);

// Evidence of one section; fails with "invalid_categorical_phase_section".
// `alias_probabilities` has one row per time; `rows` and `family` give its
// shape (a row count other than the number of times is refused).
PhaseSection phase_section(std::span<const double> seconds, const AliasMatrix& alias_probabilities);

// C[q] = sum over a of first[a] * last[(a + q) mod F].
std::vector<double> phase_correlation(std::span<const double> first, std::span<const double> last);

// Number of leading times that form the local run of a junction.
std::size_t prefix_length(std::span<const double> times);
// Support-weighted least-squares period over that run, s per pulse.
double local_period(std::span<const double> times, std::span<const double> support);
// S2 * S0 - S1 * S1 of the support over the pulse indices of that run.
double weighted_clock_variance(std::span<const double> times, std::span<const double> support);

// Pulse times placed into the gap (left_time, right_time).
std::vector<double> bridge_times(double left_time, double right_time, double left_period, double right_period,
                                 std::int64_t phase_difference, std::int64_t family);

double merge_priority(const PhaseSection& left, const PhaseSection& right);
std::vector<double> boundary_correlation(const PhaseSection& left, const PhaseSection& right);
PhaseSection merge_sections(const PhaseSection& left, const PhaseSection& right);

// All sections of a track, in time order, fused into one clock.
PhaseSection merge_phase_sections(const std::vector<PhaseSection>& sections);

}  // namespace zelto_categorical_phase
