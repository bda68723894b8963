/*
 * Exercises the grid-mode functions with small hand-computed tracks, many of them placed exactly
 * on a threshold. Most comparisons are exact, so a change in the order of arithmetic or in
 * precision can fail a test even when the result looks equal. Error cases compare the message that
 * error_of yields for the call.
 */
#include "categorical/zelto_categorical_grid_mode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/textfmt.hpp"

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace gm = zelto_categorical_grid_mode;
using gm::TempoSectionStats;
using Times = std::vector<double>;
using Stats = std::vector<TempoSectionStats>;

using categorical_test::error_of;

TEST(CategoricalSectionMerge, RoundingAndMergeTable) {
  EXPECT_EQ(gm::round_away(2.5), 3.0);
  EXPECT_EQ(gm::round_away(-2.5), -3.0);
  EXPECT_EQ(gm::round_away(0.5), 1.0);
  // A plain comparison with 0.0 would also accept positive zero, so the sign bit is checked
  // directly.
  EXPECT_TRUE(std::signbit(gm::round_away(-0.3)));
  // The largest double below 0.5: adding 0.5 rounds the sum up to 1.0.
  EXPECT_EQ(gm::round_away(0.49999999999999994), 1.0);

  struct Row {
    Stats in;
    Stats out;
  };
  const TempoSectionStats a{0, 30, 30, 120};
  // The expected stats are start, length, stable seconds and tempo, with an optional region. Rows
  // that must stay apart each break one condition, such as drift at 121 BPM, a 0.1 s grid offset,
  // another region, an overlap, reversed order or less than half a beat. In the row with a 2 s
  // pause, length grows to 42 s while stable time stays 40 s.
  const std::vector<Row> rows = {
      {{}, {}},
      {{a}, {a}},
      {{a, {30, 30, 30, 120}}, {{0, 60, 60, 120.0}}},
      {{a, {30, 30, 30, 120}, {60, 30, 30, 120}}, {{0, 90, 90, 120.0}}},
      {{a, {30, 30, 30, 121}}, {a, {30, 30, 30, 121}}},
      {{a, {30, 30, 30, 120.05}}, {{0, 60, 60, 120.0}}},
      {{{0, 40, 40, 120}, {40.02, 20, 20, 120}}, {{0, 60.02, 60, 7200 / 60.02}}},
      {{a, {30.1, 30, 30, 120}}, {a, {30.1, 30, 30, 120}}},
      {{a, {30, 30, 30, 120, 1}}, {a, {30, 30, 30, 120, 1}}},
      {{{0, 20, 20, 120}, {22, 20, 20, 120}}, {{0, 42, 40, 120.0}}},
      {{{0, 10, 10, 120}, {30, 10, 10, 120}}, {{0, 10, 10, 120}, {30, 10, 10, 120}}},
      {{{0, 20, 20, 120}, {20, 20, 20, 140}, {40, 20, 20, 120}}, {{0, 60, 40, 120.0}}},
      {{{0, 10, 10, 120}, {10, 20, 20, 140}, {30, 10, 10, 120}}, {{0, 10, 10, 120}, {10, 20, 20, 140}, {30, 10, 10, 120}}},
      {{a, {25, 30, 30, 120}}, {a, {25, 30, 30, 120}}},
      {{{30, 30, 30, 120}, a}, {{30, 30, 30, 120}, a}},
      {{{0, 0.2, 0.2, 120}, {0.2, 0.2, 0.2, 120}}, {{0, 0.2, 0.2, 120}, {0.2, 0.2, 0.2, 120}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gm::merge_compatible_sections(rows[i].in), rows[i].out);
  }
  // Zero tempo, negative length and a NaN start each have to be refused, also when the bad section
  // is not the first.
  for (const TempoSectionStats& bad : {TempoSectionStats{0, 1, 1, 0}, TempoSectionStats{0, -1, 1, 120},
                                       TempoSectionStats{std::nan(""), 1, 1, 120}}) {
    EXPECT_EQ(error_of([&] { gm::merge_compatible_sections({a, bad}); }), "invalid_categorical_tempo_statistics");
  }
}

zelto_categorical_tempo::CategoricalTempoFit fit_with(std::vector<std::tuple<double, double, double>> sections) {
  zelto_categorical_tempo::CategoricalTempoFit fit;
  for (const auto& [start, end, bpm] : sections) fit.sections.push_back({0, 0, start, end, bpm, 0.0, 0});
  return fit;
}

// Walks through the possible reasons in turn: insufficient beats, fixed alignment, grid mismatch
// and sustained changes. The 100 beats lie 0.5 s apart from 0 to 49.5 s, exactly on the 120 BPM
// grid.
TEST(CategoricalGridModeChoice, OutcomesAndChecks) {
  Times beats;
  for (int i = 0; i < 100; ++i) beats.push_back(0.5 * i);
  const gm::FixedCategoricalGrid fixed{120.0, 0.0, std::nullopt, 100, 1.0, std::nullopt};
  const auto insufficient = gm::choose_categorical_grid_mode(Times{}, std::nullopt, fit_with({}), 10.0);
  EXPECT_EQ(insufficient, gm::unmeasured_grid_mode("unknown", "insufficient_beats"));
  // The zeros must print without a decimal point, which shows that unmeasured decisions hold the
  // integer alternative.
  EXPECT_EQ(textfmt::dump_json(insufficient.to_json()),
            "{\"mode\": \"unknown\", \"fixed_alignment\": 0, \"eligible_coverage\": 0, \"tempo_span_percent\": 0, "
            "\"stable_sections\": [], \"reason\": \"insufficient_beats\"}");
  // Beats and a grid are present here, but zero support removes each beat from the measurement.
  EXPECT_EQ(gm::choose_categorical_grid_mode(beats, fixed, fit_with({}), 50.0, Times(100, 0.0)).reason,
            "insufficient_beats");

  const auto aligned = gm::choose_categorical_grid_mode(beats, fixed, fit_with({{0.0, 49.5, 120.0}}), 50.0);
  EXPECT_EQ(aligned.mode, "fixed");
  EXPECT_EQ(aligned.reason, "fixed_alignment");
  EXPECT_EQ(std::get<double>(aligned.fixed_alignment), 1.0);
  EXPECT_EQ(aligned.stable_sections.size(), 1u);
  EXPECT_NEAR(std::get<double>(aligned.eligible_coverage), 49.5 / 50.0, 1e-15);

  // Exactly 75 % aligned is not enough; a residual of exactly 0.03 s is not aligned.
  Times three_quarters = beats;
  // Moves beats 1, 5, ..., 97 by 0.1 s, beyond the 0.03 s tolerance but less than the 0.5 s
  // spacing, so the times stay increasing and 75 of 100 remain aligned.
  for (int i = 0; i < 25; ++i) three_quarters[4 * i + 1] += 0.1;
  EXPECT_EQ(std::get<double>(gm::choose_categorical_grid_mode(Times{0.03}, fixed, fit_with({}), 1.0).fixed_alignment), 0.0);
  EXPECT_EQ(std::get<double>(gm::choose_categorical_grid_mode(Times{0.0299}, fixed, fit_with({}), 1.0).fixed_alignment), 1.0);
  const auto mismatch = gm::choose_categorical_grid_mode(three_quarters, fixed, fit_with({}), 50.0);
  EXPECT_EQ(std::get<double>(mismatch.fixed_alignment), 0.75);
  EXPECT_EQ(mismatch.mode, "flexible");
  EXPECT_EQ(mismatch.reason, "fixed_grid_mismatch");

  // Two long sections 5 % apart covering the track: sustained changes override alignment.
  const auto changing =
      gm::choose_categorical_grid_mode(beats, fixed, fit_with({{0.0, 25.0, 120.0}, {25.0, 49.5, 126.0}}), 50.0);
  EXPECT_EQ(changing.mode, "flexible");
  EXPECT_EQ(changing.reason, "sustained_tempo_changes");
  EXPECT_NEAR(std::get<double>(changing.tempo_span_percent), 5.0, 1e-12);

  const std::vector<std::pair<Times, std::optional<Times>>> bad = {
      {{0, 1}, Times{1}}, {{0, 1}, Times{1, -1}}, {{0, std::nan("")}, std::nullopt}, {{0, 0}, std::nullopt}};
  // No fixed grid is passed, which alone would give "unknown"; the expected error shows that
  // validation runs first.
  for (const auto& [times, support] : bad) {
    EXPECT_EQ(error_of([&] { gm::choose_categorical_grid_mode(times, std::nullopt, fit_with({}), 1.0, support); }),
              "invalid_categorical_grid_mode_input");
  }
  EXPECT_EQ(error_of([&] { gm::choose_categorical_grid_mode(beats, fixed, fit_with({}), 0.0); }),
            "invalid_categorical_grid_mode_input");
}

// Covers the bar budget, the window edges, the single-precision threshold and the fallback to the
// first candidate.
TEST(CategoricalFirstUsableBeat, WindowsInSinglePrecision) {
  Times beats, positions;
  for (int i = 0; i < 200; ++i) {
    beats.push_back(0.5 * i);
    positions.push_back(i % 4 + 1);
  }
  Times energy(10000, 0.0);
  // This energy lies around 32 s, at beat 64, the 17th bar start. The search stops there before
  // examining it, so the first candidate is returned in both modes.
  for (int k = 3190; k <= 3209; ++k) energy[k] = 0.5;
  EXPECT_EQ(gm::first_usable_beat(beats, positions, energy), 0u);
  EXPECT_EQ(gm::first_usable_beat(beats, positions, energy, false), 0u);
  std::fill(energy.begin(), energy.end(), 0.0);
  // Around 24 s, beat 48 is the 13th bar start and within the budget. Beat 47's window ends near
  // 23.7 s, so it does not claim the energy when bars are not required.
  for (int k = 2390; k <= 2409; ++k) energy[k] = 0.5;
  EXPECT_EQ(gm::first_usable_beat(beats, positions, energy), 48u);
  EXPECT_EQ(gm::first_usable_beat(beats, positions, energy, false), 48u);

  const Times four{1.0, 1.5, 2.0, 2.5}, bars(4, 1.0);
  // Frame 150 lies in beat 1's window but not in beat 0's. 0.019999999 rounds to the same
  // single-precision value as 0.02 and is audible; 0.019999998 rounds to a lower one, so the
  // result falls back to beat 0.
  for (const auto& [level, expected] : std::vector<std::pair<double, std::size_t>>{{0.02, 1}, {0.019999999, 1}, {0.019999998, 0}}) {
    Times e(300, 0.0);
    e[150] = level;
    EXPECT_EQ(gm::first_usable_beat(four, bars, e), expected) << level;
  }
  Times e400(400, 0.0);
  e400[180] = 1.0;
  // Frame 180 is nearer to beat 1 at 2.0 s, but the next beat is only 0.1 s away, so that window
  // starts at frame 193. Beat 2 has a 0.9 s gap after it and reaches back to frame 143.
  EXPECT_EQ(gm::first_usable_beat(Times{1.0, 2.0, 2.1, 3.0}, bars, e400), 2u);
  // In single precision beat 0 examines frames 17071 to 17129 (17070 to 17130 in double precision).
  Times late(20000, 0.0);
  late[17130] = 1.0;
  EXPECT_EQ(gm::first_usable_beat(Times{171.0, 171.4, 171.8}, Times{1, 1, 1}, late), 1u);
  late[17129] = 1.0;
  EXPECT_EQ(gm::first_usable_beat(Times{171.0, 171.4, 171.8}, Times{1, 1, 1}, late), 0u);

  EXPECT_FALSE(gm::first_usable_beat(Times{}, Times{}, Times{1.0}));
  EXPECT_FALSE(gm::first_usable_beat(Times{1.0}, Times{1.0}, Times{}));
  // No position equals 1, so there is no bar start to fall back on; without the bar requirement
  // beat 0 is returned although the energy is silent.
  EXPECT_FALSE(gm::first_usable_beat(Times{1.0, 2.0}, Times{2, 3}, Times{0.0}));
  EXPECT_EQ(gm::first_usable_beat(Times{1.0, 2.0}, Times{2, 3}, Times{0.0}, false), 0u);
  for (const auto& [t, p, e] : std::vector<std::tuple<Times, Times, Times>>{
           {{1, 1}, {1, 1}, {0}}, {{2, 1}, {1, 1}, {0}}, {{1, 2}, {1}, {0}}, {{}, {}, {-1}}, {{}, {}, {std::nan("")}}}) {
    EXPECT_EQ(error_of([&] { gm::first_usable_beat(t, p, e); }), "invalid_categorical_grid_start");
  }
}

// Also fixes the order of the checks: a single beat gives no grid, but a negative energy with that
// same beat throws.
TEST(CategoricalFallbackGrid, MeanRateAndFirstAudibleFrame) {
  EXPECT_FALSE(gm::fallback_categorical_grid(Times{}, Times{0.5}));
  EXPECT_FALSE(gm::fallback_categorical_grid(Times{1.0}, Times{}));
  EXPECT_EQ(error_of([] { gm::fallback_categorical_grid(Times{1.0}, Times{-0.1}); }), "invalid_categorical_fallback_grid");
  const auto two = gm::fallback_categorical_grid(Times{1.0, 1.5}, Times{});
  EXPECT_EQ(*two, (gm::FixedCategoricalGrid{120.0, 0.0, std::nullopt, 2, 0.0, 4}));
  // Only the first and last beat matter: four intervals in 2.0 s make 120 BPM however uneven the
  // beats are. The energy of 0.01 is below the threshold.
  EXPECT_EQ(gm::fallback_categorical_grid(Times{0.0, 0.1, 1.5, 1.6, 2.0}, Times{0.01})->bpm, 120.0);
  Times energy(50, 0.0199);
  energy[37] = 0.02;
  // The expected value is written as a division because the anchor is computed that way and
  // compared exactly.
  EXPECT_EQ(gm::fallback_categorical_grid(Times{0.0, 0.5}, energy)->anchor_seconds, 37.0 / 100.0);
  for (const auto& [t, e] : std::vector<std::pair<Times, Times>>{
           {{1, 1}, {}}, {{2, 1}, {}}, {{1, std::nan("")}, {}}, {{1, 2}, {std::numeric_limits<double>::infinity()}}}) {
    EXPECT_EQ(error_of([&] { gm::fallback_categorical_grid(t, e); }), "invalid_categorical_fallback_grid");
  }
}

}  // namespace
