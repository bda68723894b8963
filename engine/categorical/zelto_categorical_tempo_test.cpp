#include "categorical/zelto_categorical_tempo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/textfmt.hpp"

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace tf = zelto_categorical_tempo;
using tf::Interval;
using tf::Polygon;
using Intervals = std::vector<Interval>;

using categorical_test::error_of;

TEST(CategoricalTempoGeometry, ClipKeepsCutsAndCompacts) {
  const Polygon square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(tf::clip_points({}, {1, 0}, 0.5).empty());
  EXPECT_EQ(tf::clip_points(square, {1, 0}, 2.0), square);
  EXPECT_TRUE(tf::clip_points(square, {1, 0}, -1.0).empty());
  EXPECT_EQ(tf::clip_points(square, {1, 0}, 0.5), (Polygon{{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}));
  // On the boundary within 1e-12 counts as inside.
  EXPECT_EQ(tf::clip_points(square, {1, 0}, 1.0 - 5e-13), square);
  EXPECT_EQ(tf::clip_points({{3, 4}}, {1, 0}, 3.0), (Polygon{{3, 4}}));
  EXPECT_TRUE(tf::clip_points({{3, 4}}, {1, 0}, 2.0).empty());
  // A segment with one end inside: the inside end and one crossing (the second copy collapses).
  EXPECT_EQ(tf::clip_points({{0, 0}, {2, 0}}, {1, 0}, 1.0), (Polygon{{0, 0}, {1, 0}}));
}

TEST(CategoricalTempoGeometry, IntervalAlgebra) {
  EXPECT_EQ(tf::projection_bounds({{1, 2}}, 3.0), (Interval{7, 7}));
  EXPECT_TRUE(tf::merge_intervals({}).empty());
  EXPECT_EQ(tf::merge_intervals({{3, 4}, {1, 2}}), (Intervals{{1, 2}, {3, 4}}));
  EXPECT_EQ(tf::merge_intervals({{1, 5}, {2, 3}}), (Intervals{{1, 5}}));
  EXPECT_EQ(tf::merge_intervals({{1, 2}, {2, 3}}), (Intervals{{1, 3}}));
  EXPECT_EQ(tf::merge_intervals({{1, 2}, {2 + 5e-13, 3}}), (Intervals{{1, 3}}));
  EXPECT_EQ(tf::merge_intervals({{1, 2}, {2.1, 3}}), (Intervals{{1, 2}, {2.1, 3}}));

  EXPECT_EQ(tf::subtract_intervals({{0, 10}}, {{2, 3}, {5, 6}}), (Intervals{{0, 2}, {3, 5}, {6, 10}}));
  EXPECT_EQ(tf::subtract_intervals({{0, 10}}, {{10, 12}}), (Intervals{{0, 10}}));
  EXPECT_EQ(tf::subtract_intervals({{0, 10}}, {{0, 5}}), (Intervals{{5, 10}}));
  EXPECT_TRUE(tf::subtract_intervals({{0, 10}}, {{0, 10}}).empty());
  EXPECT_TRUE(tf::subtract_intervals({{0, 10}}, {{-1, 11}}).empty());
  EXPECT_EQ(tf::subtract_intervals({{5, 5}}, {}), (Intervals{{5, 5}}));
  EXPECT_EQ(tf::subtract_intervals({{5, 5}}, {{3, 5}}), (Intervals{{5, 5}}));
  EXPECT_TRUE(tf::subtract_intervals({{5, 5}}, {{4, 6}}).empty());
  EXPECT_TRUE(tf::subtract_intervals({{5, 5}}, {{5, 7}}).empty());
  EXPECT_TRUE(tf::subtract_intervals({{0, 10}}, {{0, 10 - 5e-13}}).empty());

  const std::vector<tf::State> prior{{3, {0, 4}, {1, 2}}, {3, {6, 8}, {1, 0}}};
  EXPECT_EQ(tf::uncovered({0, 10}, {}, {1, 0}), (Intervals{{0, 10}}));
  EXPECT_EQ(tf::uncovered({0, 10}, prior, {1, 0}), (Intervals{{0, 6}, {8, 10}}));
  EXPECT_EQ(tf::uncovered({0, 10}, prior, {1, 2}), (Intervals{{4, 6}, {8, 10}}));
}

TEST(CategoricalTempoGeometry, InitialPolygonAndStartBounds) {
  const std::vector<double> times{10.0, 10.5};
  const std::vector<double> errors{0.015, 0.015};
  const Polygon p = tf::initial_polygon(times, errors, 0, {10.0, 10.02});
  const double lower = 10.5 - 0.015, upper = 10.5 + 0.015;
  EXPECT_EQ(p, (Polygon{{10.0, lower - 10.0}, {10.02, lower - 10.02}, {10.02, upper - 10.02}, {10.0, upper - 10.0}}));
  EXPECT_EQ(tf::initial_polygon(times, errors, 0, {10.0, 10.0 + 5e-13}).size(), 2u);
  EXPECT_EQ(tf::initial_polygon(times, errors, 0, {10.0, 10.0 + 1e-12}).size(), 4u);

  EXPECT_EQ(tf::start_bounds({{2.0, 0.5}}, 2.0, 3.0 + 5e-10), (Interval{2.0, 2.0}));
  EXPECT_EQ(error_of([] { tf::start_bounds({{2.0, 0.5}}, 2.0, 3.1); }), "categorical_tempo_backtrack_infeasible");
  // The line x + y = 2 meets the square [0, 2] x [0, 2] at its corners (2, 0) and (0, 2).
  const Interval b = tf::start_bounds({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 1.0, 2.0);
  EXPECT_DOUBLE_EQ(b.first, 0.0);
  EXPECT_DOUBLE_EQ(b.second, 2.0);
}

TEST(CategoricalRegionFit, StraightLinesTwoBeatsAndOneBeat) {
  const std::vector<std::int64_t> positions{1, 2, 3, 4, 1, 2, 3, 4};
  std::vector<double> times, errors(8, 0.015);
  for (int i = 0; i < 8; ++i) times.push_back(1.0 + 0.5 * i);
  std::vector<double> reports;
  const tf::RegionFit straight = tf::fit_region(times, positions, errors, {}, [&](double v) { reports.push_back(v); });
  EXPECT_EQ(straight.indices, (std::vector<std::int64_t>{0, 7}));
  EXPECT_NEAR(straight.seconds[0], 1.0, 1e-9);
  EXPECT_NEAR(straight.seconds[1], 4.5, 1e-9);
  EXPECT_EQ(straight.off_bar_cuts, 0);
  EXPECT_EQ(reports.back(), 1.0);

  const tf::RegionFit one = tf::fit_region(std::vector<double>{3.0}, positions, errors);
  EXPECT_EQ(one.indices, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(one.seconds, (std::vector<double>{3.0}));
  EXPECT_EQ(one.fitted, (std::vector<double>{3.0}));

  const tf::RegionFit two = tf::fit_region(std::vector<double>{3.0, 3.6}, positions, errors);
  EXPECT_EQ(two.indices, (std::vector<std::int64_t>{0, 1}));
  EXPECT_NEAR(two.seconds[0], 3.0, 1e-12);
  EXPECT_NEAR(two.seconds[1], 3.6, 1e-12);

  EXPECT_EQ(error_of([&] { tf::fit_region(times, positions, errors, [] { return true; }); }),
            "categorical_tempo_fit_cancelled");
}

TEST(CategoricalRegionFit, TempoChangesCutOnBarStartsWhenTheyCan) {
  // Eight beats at 0.5 s, then eight at 0.4 s; the change falls on beat 8.
  std::vector<double> times;
  double t = 0.0;
  for (int i = 0; i < 16; ++i) {
    times.push_back(t);
    t += i < 8 ? 0.5 : 0.4;
  }
  const std::vector<double> errors(16, 0.015);
  std::vector<std::int64_t> on_bar(16, 2), off_bar(16, 2);
  for (int i = 0; i < 16; i += 4) on_bar[i] = 1;  // beat 8 starts a bar
  for (int i = 1; i < 16; i += 4) off_bar[i] = 1;  // bars start at 1, 5, 9, 13
  const tf::RegionFit cut_on_bar = tf::fit_region(times, on_bar, errors);
  EXPECT_EQ(cut_on_bar.indices, (std::vector<std::int64_t>{0, 8, 15}));
  EXPECT_EQ(cut_on_bar.off_bar_cuts, 0);
  const tf::RegionFit cut_off_bar = tf::fit_region(times, off_bar, errors);
  EXPECT_EQ(cut_off_bar.indices.size(), 3u);
  EXPECT_EQ(cut_off_bar.off_bar_cuts, 1);
  for (std::size_t k = 0; k < times.size(); ++k) {
    EXPECT_LE(std::fabs(cut_on_bar.fitted[k] - times[k]), 0.015 + 1e-8);
    EXPECT_LE(std::fabs(cut_off_bar.fitted[k] - times[k]), 0.015 + 1e-8);
  }
}

TEST(CategoricalTempoFitDriver, RegionsSectionsAndProgress) {
  const std::vector<double> times{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
  std::vector<double> reports;
  const tf::CategoricalTempoFit fit = tf::fit_categorical_tempo(
      times, std::nullopt, std::vector<double>{0, 0, 0, 1, 2, 2, 2}, 0.015, 0.015, {},
      [&](double v) { reports.push_back(v); });
  EXPECT_EQ(reports, (std::vector<double>{3.0 / 7.0, 1.0, 1.0}));
  EXPECT_EQ(fit.knot_indices, (std::vector<std::int64_t>{0, 2, 4, 6}));
  ASSERT_EQ(fit.sections.size(), 2u);
  EXPECT_EQ(fit.sections[0].region, 0);
  EXPECT_EQ(fit.sections[1].region, 2);
  EXPECT_EQ(fit.sections[1].start_beat, 4);
  EXPECT_EQ(fit.fitted_beat_seconds[3], 1.5);
  EXPECT_EQ(fit.off_bar_cuts, 0);

  const tf::CategoricalTempoFit empty = tf::fit_categorical_tempo(std::vector<double>{}, std::nullopt, std::nullopt,
                                                                   0.015, 0.015, {}, [&](double v) { reports.push_back(v); });
  EXPECT_TRUE(empty.sections.empty());
  EXPECT_EQ(reports.back(), 1.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    std::vector<double> times;
    std::optional<std::vector<double>> positions;
    std::optional<std::vector<double>> regions;
    double beat;
    double bar;
  };
  auto row = [](std::vector<double> t, std::optional<std::vector<double>> p = std::nullopt,
                std::optional<std::vector<double>> r = std::nullopt, double beat = 0.015, double bar = 0.015) {
    return Bad{std::move(t), std::move(p), std::move(r), beat, bar};
  };
  const std::vector<Bad> bad = {
      row({0, 0}), row({0, nan}), row({0, 1}, std::vector<double>{1}), row({0, 1}, std::vector<double>{5, 1}),
      row({0, 1}, std::vector<double>{2.5, 1}), row({0, 1}, std::vector<double>{-1, 1}),
      row({0, 1, 2}, std::nullopt, std::vector<double>{0, 1, 0}), row({0, 1}, std::nullopt, std::nullopt, 0.0),
      row({0, 1}, std::nullopt, std::nullopt, 0.015, 1e-50), row({0, 1}, std::nullopt, std::nullopt, 1e39),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_of([&] { tf::fit_categorical_tempo(bad[i].times, bad[i].positions, bad[i].regions, bad[i].beat, bad[i].bar); }),
              "invalid_categorical_tempo_fit_input");
  }
  EXPECT_EQ(error_of([&] { tf::fit_categorical_tempo(times, std::nullopt, std::nullopt, 0.015, 0.015, [] { return true; }); }),
            "categorical_tempo_fit_cancelled");
}

TEST(CategoricalTempoFitDriver, TempoInThirtyTwoBitsAndJson) {
  // Knots 8 beats and 3.7 s apart: the 32-bit quotient, not the 64-bit one.
  std::vector<double> times;
  for (int i = 0; i <= 8; ++i) times.push_back(3.7 * i / 8.0);
  const tf::CategoricalTempoFit fit = tf::fit_categorical_tempo(times);
  ASSERT_EQ(fit.sections.size(), 1u);
  EXPECT_NEAR(fit.sections[0].end_seconds - fit.sections[0].start_seconds, 3.7, 1e-9);
  const float expected = (8.0f * 60.0f) / static_cast<float>(fit.sections[0].end_seconds - fit.sections[0].start_seconds);
  EXPECT_EQ(fit.sections[0].bpm, static_cast<double>(expected));
  EXPECT_NEAR(fit.sections[0].bpm, 129.72972106933594, 1e-4);
  const std::string text = textfmt::dump_json(fit.to_json());
  EXPECT_EQ(text.find("{\"sections\": [{\"start_beat\": 0, \"end_beat\": 8, "), 0u) << text;
  EXPECT_NE(text.find("\"off_bar_cuts\": 0}"), std::string::npos);
  tf::CategoricalTempoFit broken = fit;
  broken.sections[0].bpm = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_of([&] { broken.to_json(); }), "invalid_categorical_result_payload");
}

}  // namespace
