/*
 * Pins the phase stage with small inputs whose results can be worked out by hand. The tests follow
 * the path of the data: octave normalisation, the evidence of one section, the local period at a
 * junction, the pulses placed into a gap, and last the merge of whole sections. Two helpers build
 * the inputs, one shaping a flat list into alias rows, the other making an evenly spaced section
 * with one certain alias per time. Refusals are compared by their full message text, so rewording
 * a message in the stage breaks a test here.
 */
#include "categorical/zelto_categorical_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace ph = zelto_categorical_phase;
using Times = std::vector<double>;

using categorical_test::error_of;

ph::AliasMatrix aliases(std::size_t family, std::vector<double> values) {
  // Members are initialised left to right, so the size is read before the vector is moved from.
  // The family must not be zero, as it is the divisor.
  return {values.size() / family, family, std::move(values)};
}

TEST(CategoricalOctaveNormalisation, SplitsExponentsAndRejoins) {
  // Intervals of 0.5 and 0.25 share the time 1.0. The coarse part is halved to 0.25, and the two
  // parts come back as one section with 1.0 in it once.
  EXPECT_EQ(ph::normalize_pulse_sections({{0, 0.5, 1.0, 1.25, 1.5, 1.75}}),
            (std::vector<Times>{{0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75}}));
  EXPECT_TRUE(ph::normalize_pulse_sections({}).empty());
  // A section of one time has no interval and hence no period, so it is dropped like the empty
  // one.
  EXPECT_EQ(ph::normalize_pulse_sections({{1.0}, {2.0, 3.0}, {}}), (std::vector<Times>{{2.0, 3.0}}));
  EXPECT_EQ(ph::normalize_pulse_sections({{0, 1, 2, 3}}), (std::vector<Times>{{0, 1, 2, 3}}));
  // Two sections are never joined; the coarser one is subdivided.
  EXPECT_EQ(ph::normalize_pulse_sections({{0, 0.5, 1.0}, {2.0, 2.25, 2.5}}),
            (std::vector<Times>{{0, 0.25, 0.5, 0.75, 1.0}, {2.0, 2.25, 2.5}}));
  // A ratio of 1.4 inside a section does not cut; 1.5 does.
  EXPECT_EQ(ph::split_octave_sections({{0, 1, 2.4}}).first.size(), 1u);
  EXPECT_EQ(ph::split_octave_sections({{0, 1, 2.5}}).first.size(), 2u);
  // Across sections a ratio of 1.2 gives step 0, a ratio of 4 step 2.
  EXPECT_EQ(ph::octave_exponents({{0, 1}, {5, 6.2}}), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(ph::octave_exponents({{0, 0.25}, {5, 6}}), (std::vector<std::int64_t>{0, 2}));
  // Steps round to the nearest whole octave; a falling step shifts the chain up.
  EXPECT_EQ(ph::octave_exponents({{0, 1}, {5, 5 + std::pow(2.0, 1.6)}}), (std::vector<std::int64_t>{0, 2}));
  // The step is log2(1 / 2^1.4) = -1.4, rounded to -1. The chain 0, -1 is then raised by 1 so that
  // no exponent is negative.
  EXPECT_EQ(ph::octave_exponents({{0, std::pow(2.0, 1.4)}, {5, 6}}), (std::vector<std::int64_t>{1, 0}));
  // A zero period restarts the chain at 0.
  EXPECT_EQ(ph::octave_exponents({{0, 1}, {2, 4}, {5, 5}, {6, 8}, {9, 13}}),
            (std::vector<std::int64_t>{0, 1, 0, 0, 1}));
  EXPECT_EQ(ph::subdivide_times(Times{1, 2}, 4), (Times{1, 1.25, 1.5, 1.75, 2}));
  // Two intervals times 2^40 would give 2^41 + 1 points, far above the limit of 2^26.
  EXPECT_EQ(error_of([] { ph::subdivide_times(Times{0, 1, 2}, std::uint64_t{1} << 40); }),
            "categorical_pulse_subdivision_too_large");
}

TEST(CategoricalPhaseSection, EvidenceAndValidation) {
  // Row 0 votes for alias 1 and row 1 for alias 2. Taking each row's index off its alias gives
  // start alias 1 both times, so the whole posterior sits there.
  const ph::PhaseSection s = ph::phase_section(Times{0, 1}, aliases(4, {0, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(s.posterior, (Times{0, 1, 0, 0}));
  EXPECT_EQ(s.support, (Times{1, 1}));
  EXPECT_EQ(s.positive_count, 2);
  const ph::PhaseSection none = ph::phase_section(Times{0, 1}, aliases(2, {0, 0, 0, 0}));
  EXPECT_EQ(none.positive_count, 0);
  // Without any positive row the posterior is uniform, 1 / 2 for each of two aliases.
  EXPECT_EQ(none.posterior, (Times{0.5, 0.5}));
  // The row holding 1e-50 does not count as positive. Row 1 alone decides: alias 0 at index 1
  // means start alias (0 - 1) mod 2 = 1.
  const ph::PhaseSection tiny = ph::phase_section(Times{0, 1}, aliases(2, {1e-50, 0, 1, 0}));
  EXPECT_EQ(tiny.positive_count, 1);
  EXPECT_EQ(tiny.posterior, (Times{0, 1}));
  // Rows need not sum to one; 2 at alias 0 and 6 at alias 1 both point to start alias 0.
  EXPECT_EQ(ph::phase_section(Times{0, 1}, aliases(2, {2, 0, 0, 6})).posterior, (Times{1, 0}));
  EXPECT_EQ(ph::phase_section(Times{0, 1, 2}, aliases(1, {1, 1, 1})).posterior, (Times{1}));

  const double inf = std::numeric_limits<double>::infinity();
  // In order: a single time, equal times, falling times, an infinite time, three rows for two
  // times, no columns, an infinite weight and a negative weight.
  const std::vector<std::pair<Times, ph::AliasMatrix>> bad = {
      {{0}, aliases(1, {1})},          {{0, 0}, aliases(1, {1, 1})},        {{1, 0}, aliases(1, {1, 1})},
      {{0, inf}, aliases(1, {1, 1})},  {{0, 1}, aliases(1, {1, 1, 1})},     {{0, 1}, ph::AliasMatrix{2, 0, {}}},
      {{0, 1}, aliases(1, {1, inf})},  {{0, 1}, aliases(1, {1, -1})},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_of([&] { ph::phase_section(bad[i].first, bad[i].second); }), "invalid_categorical_phase_section");
  }
  // The product is nonzero for a = 0 and a + q = 2, so the weight lands at q = 2.
  EXPECT_EQ(ph::phase_correlation(Times{1, 0, 0, 0}, Times{0, 0, 1, 0}), (Times{0, 0, 1, 0}));
}

TEST(CategoricalLocalPeriod, PrefixRuleAndRegression) {
  const Times bent{0, 1, 2, 3, 4.5, 6, 7.5};
  const Times ones(7, 1.0);
  // The interval grows from 1.0 to 1.5 after the fourth time, which ends the run.
  EXPECT_EQ(ph::prefix_length(bent), 4u);
  EXPECT_NEAR(ph::local_period(bent, ones), 1.0, 1e-13);
  const Times reversed{7.5, 6, 4.5, 3, 2, 1, 0};
  EXPECT_EQ(ph::prefix_length(reversed), 4u);
  // Falling times are accepted and give a positive period: 7.5, 6, 4.5, 3 has slope -1.5 and
  // yields 1.5.
  EXPECT_NEAR(ph::local_period(reversed, ones), 1.5, 1e-13);
  Times even(20);
  for (int i = 0; i < 20; ++i) even[i] = 0.5 * i;
  EXPECT_EQ(ph::prefix_length(even), 20u);
  EXPECT_NEAR(ph::local_period(even, Times(20, 1.0)), 0.5, 1e-12);
  // One odd interval at the start does not end the run: 1.0 followed by five of 1.5 keeps all
  // seven times.
  EXPECT_EQ(ph::prefix_length(Times{0, 1, 2.5, 4, 5.5, 7, 8.5}), 7u);
  // Three times are fewer than the minimum of three intervals needs, so they are kept although 5
  // and 0.1 differ widely.
  EXPECT_EQ(ph::prefix_length(Times{0, 5, 5.1}), 3u);
  // S0 = 5, S1 = 3 and S2 = 3 give a divisor of 15 - 9 = 6, to which the epsilon is added.
  EXPECT_NEAR(ph::local_period(Times{1.0, 1.5}, Times{2.0, 3.0}), 0.5 * 6.0 / (6.0 + 1e-12), 1e-15);
  EXPECT_EQ(ph::local_period(Times{0, 1, 2}, Times{0, 0, 0}), 0.0);
  EXPECT_EQ(ph::local_period(Times{}, Times{}), 0.0);
  // S0 = 4, S1 = 6, S2 = 14, so 14 * 4 - 6 * 6 = 20.
  EXPECT_EQ(ph::weighted_clock_variance(Times{0, 1, 2, 3}, Times{1, 1, 1, 1}), 20.0);
  // Support on a single pulse fixes no slope, and the variance is exactly zero.
  EXPECT_EQ(ph::weighted_clock_variance(Times{0, 1, 2, 3}, Times{0, 1, 0, 0}), 0.0);
  EXPECT_LE(ph::weighted_clock_variance(Times{0, 1, 2, 3}, Times{1e-7, 1e-7, 0, 0}), ph::REGRESSION_EPSILON);
}

TEST(CategoricalClockBridging, CandidatesAndInterpolation) {
  struct Row {
    double left, right, lp, rp;
    std::int64_t difference, family;
    Times expected;
  };
  // The interval count must equal the difference modulo the family. In the fourth row 3.0 s at
  // about 0.525 s suggests 5.7 intervals; 6 fits, as 6 mod 4 = 2, and leaves five times. In the
  // second, 2.5 intervals become 2.
  const std::vector<Row> rows = {
      {10.0, 12.0, 0.5, 0.5, 0, 1, {10.5, 11.0, 11.5}},
      {0.0, 1.25, 0.5, 0.5, 0, 1, {0.625}},
      {0.0, 3.1, 0.5, 0.7, 0, 1, {0.5, 1.0, 1.7, 2.4}},
      {0.0, 3.0, 0.45, 0.6, 2, 4, {0.45, 0.9, 1.35, 1.8, 2.4}},
      {0.0, 2.0, 0.5, 0.5, 3, 4, {2.0 / 3.0, 4.0 / 3.0}},
      {5.0, 5.2, 0.5, 0.5, 0, 1, {}},
      {5.0, 4.0, 0.5, 0.5, 0, 1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.right);
    const Times got = ph::bridge_times(r.left, r.right, r.lp, r.rp, r.difference, r.family);
    ASSERT_EQ(got.size(), r.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], r.expected[i], 1e-12);
  }
  // NaN is listed because it compares false with everything, so a plain test for <= 0 would let it
  // pass.
  for (double bad : {0.0, -0.5, std::nan("")}) {
    EXPECT_EQ(error_of([&] { ph::bridge_times(0, 1, bad, 0.5, 0, 1); }),
              "categorical_phase_inconclusive: nonpositive_local_period");
  }
}

// A section of `count` times every `period` seconds from `start`, every row
// voting for alias (first_alias + i) mod F.
ph::PhaseSection clean_section(double start, double period, int count, std::size_t family, std::size_t first_alias) {
  Times times;
  std::vector<double> values(count * family, 0.0);
  for (int i = 0; i < count; ++i) {
    times.push_back(start + period * i);
    values[i * family + (first_alias + i) % family] = 1.0;
  }
  return ph::phase_section(times, aliases(family, values));
}

TEST(CategoricalSectionMerging, FusesSectionsAcrossBridgedGaps) {
  // 0.25 s pulses, family 2; the gap of 1.0 s holds three pulses, so the
  // right section's first time carries the left's last alias again.
  const auto left = clean_section(0.0, 0.25, 8, 2, 0);  // last time 1.75 carries alias 1
  const auto right = clean_section(2.75, 0.25, 8, 2, 1);
  const ph::PhaseSection merged = ph::merge_phase_sections({left, right});
  // Eight times on each side and three bridged ones.
  ASSERT_EQ(merged.seconds.size(), 19u);
  for (std::size_t i = 0; i < merged.seconds.size(); ++i) EXPECT_NEAR(merged.seconds[i], 0.25 * i, 1e-12) << i;
  // Index 8 is the first bridged pulse: it has no support, its row type is uniform, and it adds
  // nothing to the positive count.
  EXPECT_EQ(merged.support[8], 0.0);
  EXPECT_EQ(merged.alias_probabilities(9, 1), 0.5);
  EXPECT_EQ(merged.positive_count, 16);
  EXPECT_EQ(merged.posterior, (Times{1.0, 0.0}));

  EXPECT_EQ(error_of([] { ph::merge_phase_sections({}); }), "empty_categorical_phase_sections");
  const auto silent = ph::phase_section(Times{5, 6}, aliases(2, {0, 0, 0, 0}));
  EXPECT_EQ(error_of([&] { ph::merge_phase_sections({silent}); }), "categorical_phase_inconclusive: no_alias_support");
  // The silent section has zero support throughout, so its clock variance at the junction is zero.
  EXPECT_EQ(error_of([&] { ph::merge_phase_sections({left, silent}); }),
            "categorical_phase_inconclusive: negligible_weighted_clock_variance");
  // This section starts at 1.75, the left's last time; a section must start strictly later.
  const auto touching = clean_section(1.75, 0.25, 4, 2, 0);
  EXPECT_EQ(error_of([&] { ph::merge_phase_sections({left, touching}); }), "unordered_categorical_phase_sections");
  EXPECT_EQ(error_of([&] { ph::merge_phase_sections({left, clean_section(5, 0.25, 4, 4, 0)}); }),
            "unordered_categorical_phase_sections");
  EXPECT_EQ(ph::merge_phase_sections({left}).seconds, left.seconds);

  // The merge order follows the priority: the closer pair goes first, and the
  // result does not depend on the input being split differently.
  const auto a = clean_section(0.0, 0.25, 8, 2, 0);
  const auto b = clean_section(2.25, 0.25, 8, 2, 1);
  const auto c = clean_section(4.5, 0.25, 8, 2, 0);
  // The gaps are 0.5 s and 6.0 s, and the lower priority value belongs to the shorter one.
  EXPECT_LT(ph::merge_priority(a, b), ph::merge_priority(b, clean_section(10.0, 0.25, 8, 2, 0)));
  const ph::PhaseSection abc = ph::merge_phase_sections({a, b, c});
  for (std::size_t i = 0; i < abc.seconds.size(); ++i) EXPECT_NEAR(abc.seconds[i], 0.25 * i, 1e-12) << i;
  EXPECT_EQ(abc.positive_count, 24);
}

}  // namespace
