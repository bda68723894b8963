/*
 * Pins down the fitting of a fixed grid, the building of a flexible tempo curve and the JSON form
 * of both records. The fixed-grid tests go from tempo and anchor through beat matching to error
 * cases, and the curve test checks ticks, times and tempi point by point. Several cases combine
 * two problems in one call to fix which check comes first. Inputs are small enough to verify by
 * hand, at 120 BPM mostly, where a beat lasts 0.5 s.
 */
#include "categorical/zelto_categorical_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/textfmt.hpp"

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace grid = zelto_categorical_grid;
using grid::CategoricalTempoSection;
using Times = std::vector<double>;

using categorical_test::error_of;

// The seed section supplies a start and a tempo, and the expected tempo shows how far the fit may
// move away from that seed.
TEST(CategoricalFixedGrid, RefinesWithinOneBpmAndPlacesTheFirstBar) {
  const Times beats{1.0, 1.5, 2.0, 2.5};
  const auto g = grid::fit_fixed_grid_candidate(beats, std::nullopt, {{0, 1.0, 120.0}});
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (grid::FixedCategoricalGrid{120.0, 1.0, std::nullopt, 4, 1.0, std::nullopt}));

  const Times from_zero{0.0, 0.5, 1.0, 1.5};
  // The beats run at 120 BPM. A seed 1 BPM away is expected to stay at 121, while one 0.5 BPM away
  // reaches 120.
  EXPECT_EQ(grid::fit_fixed_grid_candidate(from_zero, std::nullopt, {{0, 0.0, 121.0}})->bpm, 121.0);
  EXPECT_EQ(grid::fit_fixed_grid_candidate(from_zero, std::nullopt, {{0, 0.0, 120.5}})->bpm, 120.0);
  EXPECT_EQ(grid::fit_fixed_grid_candidate(from_zero)->bpm, 120.0);

  // Seed from the longest section; ties go to the earlier one.
  Times long_track;
  // 41 beats from 0 to 20.0 s, so the last section, starting at 12.0 s, lasts 8 s.
  for (int i = 0; i <= 40; ++i) long_track.push_back(0.5 * i);
  const std::vector<CategoricalTempoSection> three{{0, 0.0, 120.0}, {10, 5.0, 100.0}, {24, 12.0, 120.0}};
  // Durations 5, 7 and 8 s: the third section seeds the grid.
  EXPECT_EQ(grid::fit_fixed_grid_candidate(long_track, std::nullopt, three)->anchor_seconds, 12.0);
  Times shorter(long_track.begin(), long_track.begin() + 39);  // last beat at 19.0 s: 5, 7, 7
  const auto seeded = grid::fit_fixed_grid_candidate(shorter, std::nullopt, three);
  // The wide tolerance is enough, since it only has to tell a 100 BPM seed from the 120 BPM
  // sections; the anchor near 5.0 s rather than 12.0 s confirms the choice.
  EXPECT_NEAR(seeded->bpm, 100.0, 1.0);  // the second (100 BPM) section seeds it
  EXPECT_NEAR(seeded->anchor_seconds, 5.0, 0.1);

  // A first bar: seed start beat at position 3, bar lines moved by whole bars next to the first bar start.
  Times bar_beats;
  Times positions;
  // Beats run from 1.0 s in steps of 0.5 s, and position 1 falls on beats 3, 7, 11, 15 and 19.
  // Beat 19 at 10.5 s lies four whole bars of 2 s after beat 3 at 2.5 s, the expected first bar.
  for (int i = 0; i < 24; ++i) {
    bar_beats.push_back(10.0 + 0.5 * i - 0.5 * 18);  // beat 18 at 10.0 s
    positions.push_back(((i + 1) % 4) + 1);
  }
  // Beats 0.., positions 2,3,4,1,...: beat 18 has position 3, beat 3 (at 2.5 s) position 1.
  const auto with_bars =
      grid::fit_fixed_grid_candidate(bar_beats, positions, {{18, 10.0, 120.0}}, std::nullopt, 4);
  ASSERT_TRUE(with_bars->first_bar_seconds);
  EXPECT_DOUBLE_EQ(*with_bars->first_bar_seconds, 2.5);
  EXPECT_EQ(with_bars->beats_per_bar, 4);
  // Beat 4 has position 2 and so starts no bar; giving it as the fourth argument has to be
  // refused.
  EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(bar_beats, positions, {{18, 10.0, 120.0}}, 4, 4); }),
            "invalid_categorical_first_bar_index");
}

TEST(CategoricalFixedGrid, NearestBeatPerGridLineAndSupport) {
  // Two beats on one grid position: only the nearer commits.
  const auto g = grid::fit_fixed_grid_candidate(Times{0.0, 0.5, 0.95, 1.02, 1.5}, std::nullopt, {{0, 0.0, 120.0}});
  EXPECT_EQ(g->matched_beats, 4);
  // Every beat 0.25 s off the grid: nothing commits.
  const auto off = grid::fit_fixed_grid_candidate(Times{0.25, 0.75, 1.25}, std::nullopt, {{0, 0.0, 120.0}});
  EXPECT_EQ(off->matched_beats, 0);
  EXPECT_EQ(off->fixed_support, 0.0);
  EXPECT_EQ(off->bpm, 120.0);
  // Position 9 and the section are both invalid, yet a single beat gives an empty result instead
  // of an error, so the too-few-beats exit comes before those checks.
  EXPECT_FALSE(grid::fit_fixed_grid_candidate(Times{1.0}, Times{9}, {{5, 1.0, -1.0}}));
}

// Each group breaks one kind of input, and the expected message names the check that must catch
// it.
TEST(CategoricalFixedGrid, Errors) {
  const Times beats{0.0, 0.5, 1.0, 1.5};
  const double inf = std::numeric_limits<double>::infinity();
  // The beat list is empty as well, so the meter must be checked before the exit for too few
  // beats.
  EXPECT_EQ(error_of([] { grid::fit_fixed_grid_candidate(Times{}, std::nullopt, {}, std::nullopt, 5); }),
            "invalid_categorical_grid_meter");
  EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(beats, std::nullopt, {}, std::nullopt, 2); }),
            "invalid_categorical_grid_meter");
  // Likewise, a single beat still has to be finite.
  EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(Times{inf}); }), "invalid_categorical_grid_beats");
  EXPECT_EQ(error_of([] { grid::fit_fixed_grid_candidate(Times{1, 1}); }), "invalid_categorical_grid_beats");
  // A fractional position, a negative one, one above the bar length and a list of the wrong
  // length.
  for (const Times& p : {Times{0, 2.5, 0, 0}, Times{-1, 0, 0, 0}, Times{5, 0, 0, 0}, Times{0, 0}}) {
    EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(beats, p); }), "invalid_categorical_grid_bar_positions");
  }
  EXPECT_TRUE(grid::fit_fixed_grid_candidate(beats, Times{4, 1, 2, 3}));
  // In order: a repeated start beat, a start beat past the last index 3, an infinite time and a
  // zero tempo.
  const std::vector<std::vector<CategoricalTempoSection>> bad_sections = {
      {{0, 0.0, 120.0}, {0, 0.5, 120.0}}, {{4, 0.0, 120.0}}, {{0, inf, 120.0}}, {{0, 0.0, 0.0}}};
  for (const auto& s : bad_sections) {
    EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(beats, std::nullopt, s); }),
              "invalid_categorical_grid_tempo_sections");
  }
  // The boundary case: a section may start on the last beat.
  EXPECT_TRUE(grid::fit_fixed_grid_candidate(beats, std::nullopt, {{3, 1.5, 120.0}}));
  // 1e39 is finite in double but exceeds the single-precision range, so it passes as a section
  // tempo and fails later with its own message.
  EXPECT_EQ(error_of([&] { grid::fit_fixed_grid_candidate(beats, std::nullopt, {{0, 0.0, 1e39}}); }),
            "invalid_categorical_grid_packed_clock");
}

// Ticks count 960 per beat relative to the origin beat, the third argument, which sits at tick 0
// and at the time given as the second.
TEST(CategoricalFlexibleCurve, PiecesTickZeroAndCompaction) {
  using Point = grid::CategoricalTempoCurvePoint;
  EXPECT_FALSE(grid::build_flexible_categorical_curve({}, 10.0));
  // Without sections the result is normally empty, but a negative origin beat must throw even
  // then.
  EXPECT_EQ(error_of([] { grid::build_flexible_categorical_curve({}, 10.0, -1); }), "invalid_categorical_curve_origin");
  EXPECT_EQ(error_of([] { grid::build_flexible_categorical_curve({{0, 0, 120}}, std::nan("")); }),
            "invalid_categorical_curve_origin");

  const auto one = grid::build_flexible_categorical_curve({{5, 1.0, 128.1}}, 12.345, 5);
  ASSERT_TRUE(one);
  // The long decimals are 12.345 and 128.1 after rounding to single precision. The section's own
  // time of 1.0 s does not appear in the curve.
  EXPECT_EQ(one->points, (std::vector<Point>{{0, 12.345000267028809, 128.10000610351562}}));
  EXPECT_EQ(one->anchor_seconds, 12.345000267028809);
  EXPECT_EQ(grid::categorical_curve_bpm_at_tick_zero(one), 128.10000610351562);
  EXPECT_EQ(one->meter_numerator, 4);
  EXPECT_EQ(one->ticks_per_beat, 960);

  // A lone section starting two beats after or three beats before the origin still yields one
  // point at tick 0.
  EXPECT_EQ(grid::build_flexible_categorical_curve({{7, 1.0, 120}}, 10.0, 5)->points, (std::vector<Point>{{0, 10.0, 120}}));
  EXPECT_EQ(grid::build_flexible_categorical_curve({{2, 1.0, 120}}, 10.0, 5)->points, (std::vector<Point>{{0, 10.0, 120}}));
  // The origin lies inside the first section, so the curve starts there at 120 BPM. Beat 7 is two
  // beats later: tick 1920 and 1.0 s on, at 11.0 s.
  EXPECT_EQ(grid::build_flexible_categorical_curve({{1, 0, 120}, {7, 0, 130}}, 10.0, 5)->points,
            (std::vector<Point>{{0, 10.0, 120}, {1920, 11.0, 130}}));
  // Here a section starts exactly at the origin, and the one before it keeps its point: four beats
  // back is tick -3840, and 4 * 0.5 s earlier is 8.0 s.
  EXPECT_EQ(grid::build_flexible_categorical_curve({{1, 0, 120}, {5, 0, 130}}, 10.0, 5)->points,
            (std::vector<Point>{{-3840, 8.0, 120}, {0, 10.0, 130}}));
  const auto equal = grid::build_flexible_categorical_curve({{0, 0, 120}, {1, 0, 120}, {2, 0, 120}}, 0.0);
  // Of three points with equal tempo the middle one is dropped, while the first and last remain.
  EXPECT_EQ(equal->points.size(), 2u);
  EXPECT_EQ(equal->points[1].tick, 1920);
  // The middle point stays because its tempo differs from the one before it, and the last point
  // stays although it repeats 125 BPM.
  EXPECT_EQ(grid::build_flexible_categorical_curve({{0, 0, 120}, {1, 0, 125}, {5, 0, 125}}, 0.0, 5)->points.size(), 3u);

  const double inf = std::numeric_limits<double>::infinity();
  // A repeated start beat, a negative one, an infinite time, then tempi that are NaN, zero or too
  // large for single precision.
  const std::vector<std::vector<CategoricalTempoSection>> bad = {
      {{1, 0, 120}, {1, 0, 120}}, {{-1, 0, 120}}, {{0, inf, 120}}, {{0, 0, std::nan("")}}, {{0, 0, 0}}, {{0, 0, 1e39}}};
  for (const auto& s : bad) {
    EXPECT_EQ(error_of([&] { grid::build_flexible_categorical_curve(s, 0.0); }), "invalid_categorical_curve_sections");
  }
  // A start beat whose tick would not fit in 64 bits is refused, not wrapped.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 960 + 10;
  EXPECT_EQ(error_of([&] { grid::build_flexible_categorical_curve({{huge, 0, 120}}, 0.0); }),
            "invalid_categorical_curve_sections");
  // With two points at tick 0 the first one decides the tempo.
  grid::CategoricalTempoCurve twice{{{0, 1.0, 100}, {0, 2.0, 90}}, 1.0};
  EXPECT_EQ(grid::categorical_curve_bpm_at_tick_zero(twice), 100.0);
  // A curve lacking tick 0 is an error, whereas a missing curve simply gives no tempo.
  EXPECT_EQ(error_of([] { grid::categorical_curve_bpm_at_tick_zero(grid::CategoricalTempoCurve{{{960, 1.0, 100}}, 1.0}); }),
            "categorical_curve_has_no_tick_zero");
  EXPECT_FALSE(grid::categorical_curve_bpm_at_tick_zero(std::nullopt));
}

// Compares whole strings, so key order and the printing of absent optionals as null are fixed
// along with the values.
TEST(CategoricalGridRecords, JsonForms) {
  const grid::CategoricalTempoCurve curve{{}, 1.5};
  EXPECT_EQ(textfmt::dump_json(curve.to_json()),
            "{\"points\": [], \"anchor_seconds\": 1.5, \"ticks_per_beat\": 960, \"meter_numerator\": null, "
            "\"meter_denominator\": null}");
  const grid::FixedCategoricalGrid fixed{120.0, 0.25, std::nullopt, 3, 1.0, std::nullopt};
  EXPECT_EQ(textfmt::dump_json(fixed.to_json()),
            "{\"bpm\": 120.0, \"anchor_seconds\": 0.25, \"first_bar_seconds\": null, \"matched_beats\": 3, "
            "\"fixed_support\": 1.0, \"beats_per_bar\": null}");
  EXPECT_FALSE(CategoricalTempoSection({0, 1.0, 120.0}).end_seconds);
}

}  // namespace
