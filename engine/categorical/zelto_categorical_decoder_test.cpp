/*
 * Checks the half-beat decoder bottom up: log scores, box weights and input checks first, then the
 * state space with its transitions, then observation scores and whole decoded paths. Expected
 * floats are mostly compared exactly, so a changed rounding or order of operations shows up as a
 * failure. The last test runs the decoder against literal_decode, a slow plain form of the same
 * recursion. That reference reads its weights and transitions from the shared state space, so it
 * checks the search and not those tables; the layout test pins the tables by number.
 */
#include "categorical/zelto_categorical_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace dec = zelto_categorical_decoder;
using categorical_common::FloatArrayView;
using categorical_common::FloatMatrix;

using categorical_test::error_of;

TEST(CategoricalLogScore, FloatBitValues) {
  // For 1.0f the bits read as an integer are 127 * 2^23, so the score is 127 - 126.94269561767578
  // = 0.0573, not 0. Each halving lowers the exponent by one and the score by exactly 1. Between
  // powers of two the score is linear in the mantissa: 0.1f is 1.6 * 2^-4, giving 123.6 - 126.9427
  // = -3.3427.
  const std::vector<std::pair<float, float>> rows = {
      {0.0f, -126.94269561767578f},   {1.0f, 0.05730438232421875f},     {0.5f, -0.9426956176757812f},
      {0.25f, -1.9426956176757812f},  {0x1p-23f, -22.94269561767578f},  {0.1f, -3.3426971435546875f},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(dec::log_score(in), out);
  }
  // A double is rounded to a float first, so 0.1 and 0.1f score alike.
  const std::vector<double> doubles{0.1};
  EXPECT_EQ(dec::log_score(std::span<const double>(doubles))[0], dec::log_score(0.1f));
  EXPECT_EQ(dec::initial_log_score(1), 0.05730438232421875f);
  EXPECT_EQ(dec::initial_log_score(2616), -11.376945495605469f);
  EXPECT_EQ(dec::initial_log_score(7), -2.799835205078125f);
  // 1 / 8388608 is exactly the 2^-23 floor, and 1 / 100000000 lies below it, so both counts end at
  // the same score.
  EXPECT_EQ(dec::initial_log_score(8388608), -22.94269561767578f);
  EXPECT_EQ(dec::initial_log_score(100000000), -22.94269561767578f);
}

TEST(CategoricalTemporalSpec, PeriodsAndEquality) {
  const auto periods = dec::TEMPORAL_SPEC.periods();
  // Halving 30 and 124 gives 15 to 62 inclusive, which is 48 periods, one for each tempo category.
  ASSERT_EQ(periods.size(), 48u);
  EXPECT_EQ(periods.front(), 15);
  EXPECT_EQ(periods.back(), 62);
  dec::TemporalSpec single;
  single.first_full_period = 40;
  single.last_full_period = 40;
  EXPECT_EQ(single.periods(), std::vector<std::int32_t>{20});
  EXPECT_EQ(dec::TemporalSpec{}, dec::TEMPORAL_SPEC);
  // Equal settings must hash alike, or a hashed lookup could miss an entry that compares equal.
  EXPECT_EQ(dec::TemporalSpecHash{}(dec::TemporalSpec{}), dec::TemporalSpecHash{}(dec::TEMPORAL_SPEC));
}

TEST(CategoricalBoxWeights, WindowsInterpolateClipAndWrap) {
  const std::vector<std::int64_t> radii{2, 4};
  std::vector<double> tempo_coordinates(48);
  for (int i = 0; i < 48; ++i) tempo_coordinates[i] = i;
  // A window of radius r around a whole coordinate c covers c - r to c + r - 1, so it reaches one
  // category further down than up. At 10, radius 2 covers 8 to 11 and radius 4 covers 6 to 13.
  // Each window adds one sixth here, so the overlap holds one third.
  const FloatMatrix tempo = dec::box_weights(tempo_coordinates, 48, radii, false);
  const float sixth = 0.1666666716337204f;
  const float third = 0.3333333432674408f;
  float sum = 0;
  for (std::size_t c = 0; c < 48; ++c) {
    const float expected = (c == 6 || c == 7 || c == 12 || c == 13) ? sixth : (c >= 8 && c <= 11 ? third : 0.0f);
    EXPECT_EQ(tempo(10, c), expected) << c;
    sum += tempo(10, c);
  }
  // Four categories of one sixth and four of one third add up to 2, so a row is not scaled to sum
  // to 1. The comparison allows for rounding in the running sum.
  EXPECT_FLOAT_EQ(sum, 2.0f);
  // Row 0 loses the clipped weight.
  EXPECT_EQ(tempo(0, 0), third);
  // Around 0 the windows are -2 to 1 and -4 to 3. The negative part is dropped, and what remains
  // is not scaled up to make good the loss.
  EXPECT_EQ(tempo(0, 1), third);
  EXPECT_EQ(tempo(0, 2), sixth);
  EXPECT_EQ(tempo(0, 3), sixth);
  EXPECT_EQ(tempo(0, 4), 0.0f);

  const std::vector<double> one{1.0};
  // With wrapping, the windows around 1 are -1 to 2 and -3 to 4. Category -1 becomes 31, and -3
  // and -2 become 29 and 30, so no weight is lost.
  const FloatMatrix phase = dec::box_weights(one, 32, radii, true);
  for (std::size_t c : {31u, 0u, 1u, 2u}) EXPECT_EQ(phase(0, c), third) << c;
  for (std::size_t c : {29u, 30u, 3u, 4u}) EXPECT_EQ(phase(0, c), sixth) << c;
  EXPECT_EQ(phase(0, 10), 0.0f);

  const std::vector<double> quarter{2.25};
  const std::vector<std::int64_t> two{2};
  // Coordinate 2.25 mixes the window at 2 (categories 0 to 3) with share 0.75 and the window at 3
  // (1 to 4) with share 0.25. Categories 1 to 3 lie in both and keep the full 0.25; the two ends
  // get only their window's share.
  const FloatMatrix small = dec::box_weights(quarter, 8, two, false);
  EXPECT_EQ(small(0, 0), 0.25f * 0.75f);
  for (std::size_t c = 1; c <= 3; ++c) EXPECT_EQ(small(0, c), 0.25f);
  EXPECT_EQ(small(0, 4), 0.25f * 0.25f);
  EXPECT_EQ(small(0, 5), 0.0f);
  EXPECT_EQ(dec::box_weights(std::vector<double>{}, 8, two, false).rows, 0u);
}

TEST(CategoricalProbabilities, ChecksShapeValuesAndColumnSums) {
  const std::size_t T = 5;
  FloatMatrix good(64, T, 1.0f / 64.0f);
  const FloatArrayView batched{{1, 64, T}, good.data.data()};
  const FloatMatrix checked = dec::probabilities(batched, 64, "phase");
  EXPECT_EQ(checked.rows, 64u);
  EXPECT_EQ(checked.cols, T);

  auto with = [&](std::size_t row, std::size_t col, float value) {
    FloatMatrix m = good;
    m(row, col) = value;
    return m;
  };
  const FloatMatrix nan = with(3, 2, std::numeric_limits<float>::quiet_NaN());
  const FloatMatrix negative = with(3, 2, -1e-6f);
  // The column sum may be off by a small tolerance: 0.002 too little is refused, while 0.001 too
  // much is accepted below.
  const FloatMatrix low_sum = with(0, 1, 1.0f / 64.0f - 0.002f);
  const FloatMatrix high_ok = with(0, 1, 1.0f / 64.0f + 0.001f);
  // The shapes fail for a leading axis other than 1, swapped axes and zero frames. The buffer
  // holds only 64 * T floats, so the shape {2, 64, T} has to be refused before any value is read.
  const std::vector<FloatArrayView> rejected = {
      {{2, 64, T}, good.data.data()}, {{T, 64}, good.data.data()}, {{64, 0}, good.data.data()},
      FloatArrayView::of(nan),        FloatArrayView::of(negative), FloatArrayView::of(low_sum),
  };
  for (std::size_t i = 0; i < rejected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_of([&] { dec::probabilities(rejected[i], 64, "tempo"); }), "invalid_categorical_tempo_probabilities");
  }
  // Accepted values come back unchanged; a column that sums to 1.001 is not normalised.
  EXPECT_EQ(dec::probabilities(FloatArrayView::of(high_ok), 64, "phase").data, high_ok.data);
}

TEST(CategoricalStateSpace, DefaultLayoutAndTransitions) {
  const auto space = dec::categorical_state_space();
  EXPECT_EQ(space->periods.size(), 48u);
  // The periods 15 to 62 sum to 1848 regular states, one per frame of each period. The 48
  // low-confidence blocks of 16 add 768, which makes 2616.
  EXPECT_EQ(space->regular_count, 1848);
  EXPECT_EQ(space->state_count, 2616);
  EXPECT_EQ(space->starts[1], 15);
  // The end indices are inclusive: period 0 has 15 states, 0 to 14, and period 1 starts at 15.
  EXPECT_EQ(space->ends[0], 14);
  EXPECT_EQ(space->low_starts[0], 1848);
  EXPECT_EQ(space->low_ends[47], 2615);
  EXPECT_EQ(space->period_index[1848], 0);
  EXPECT_EQ(space->period_index[2615], 47);
  EXPECT_EQ(*std::min_element(space->full_periods.begin(), space->full_periods.end()), 30);
  EXPECT_EQ(*std::max_element(space->full_periods.begin(), space->full_periods.end()), 124);
  EXPECT_EQ(space->phase_weights.rows, 1848u);
  EXPECT_EQ(space->phase_weights.cols, 32u);

  // Phase coordinates of the 16-frame period are the odd integers: each row
  // then holds exactly 2r categories per radius, without interpolated ends.
  const std::size_t p16 = 1;
  for (std::int32_t k = 0; k < 16; ++k) {
    const std::size_t s = static_cast<std::size_t>(space->starts[p16] + k);
    int nonzero = 0;
    for (std::size_t c = 0; c < 32; ++c) nonzero += space->phase_weights(s, c) != 0.0f;
    // The radius 4 window covers 8 categories and contains the radius 2 window, so the count is 8
    // and not 12.
    EXPECT_EQ(nonzero, 8) << k;
  }

  // Three kinds of state have several sources: the first state of each regular period, and the
  // first and the last state of each low-confidence block, 48 of each. The regular starts come
  // first in state order, then each block's start and end in turn, as in 1848, 1863, 1864, 1879.
  ASSERT_EQ(space->multi_states.size(), 144u);
  EXPECT_EQ(space->width, 90u);
  const std::vector<std::int32_t> head(space->multi_states.begin(), space->multi_states.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::int32_t>{0, 15, 31, 48, 66}));
  EXPECT_EQ(space->multi_states[47], 1786);
  EXPECT_EQ(std::vector<std::int32_t>(space->multi_states.begin() + 48, space->multi_states.begin() + 52),
            (std::vector<std::int32_t>{1848, 1863, 1864, 1879}));
  EXPECT_EQ(std::count(space->multi_row.begin(), space->multi_row.end(), -1), 2472);
  // The first state of a period has the last state of the same period as its predecessor, which
  // closes the cycle. A low-confidence block is entered from the last regular state of its period,
  // so state 1848 also points to 14.
  EXPECT_EQ(space->predecessor[0], 14);
  EXPECT_EQ(space->predecessor[1848], 14);
  EXPECT_EQ(space->predecessor[5], 4);
  EXPECT_EQ(space->predecessor[1850], 1849);

  const auto& row0 = space->incoming[0];
  ASSERT_EQ(row0.size(), 84u);
  // Sources 14, 30 and 47 are the last states of periods 15, 16 and 17. Staying at the same period
  // keeps 1 - 0.0001, and the weight falls as the periods move apart.
  EXPECT_EQ(row0[0].first, 14);
  EXPECT_NEAR(row0[0].second, 0.9999, 1e-15);
  EXPECT_EQ(row0[1].first, 30);
  EXPECT_NEAR(row0[1].second, 0.70656, 1e-5);
  EXPECT_EQ(row0[2].first, 47);
  EXPECT_NEAR(row0[2].second, 0.25590, 1e-5);
  EXPECT_EQ(space->multi_scores[0], 0.05710601806640625f);

  const auto r = static_cast<std::size_t>(space->multi_row[space->low_ends[0]]);
  const std::size_t W = space->width;
  // The last low-confidence state is reached from the state before it with weight 1, or from
  // itself with weight 0.9999. That self-loop lets a low-confidence stretch last longer than the
  // 16 states of its block.
  EXPECT_EQ(space->multi_sources[r * W], 1862);
  EXPECT_EQ(space->multi_sources[r * W + 1], 1863);
  EXPECT_EQ(space->multi_scores[r * W], 0.05730438232421875f);
  EXPECT_EQ(space->multi_scores[r * W + 1], 0.05710601806640625f);
  // Unused columns hold minus infinity, so they cannot beat a finite candidate. Their source is 0,
  // a valid index, so a loop over the full width can read the score without a check.
  EXPECT_EQ(space->multi_scores[r * W + 2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(space->multi_sources[r * W + 89], 0);
}

TEST(CategoricalStateSpace, ValidationSinglePeriodAndShapeZero) {
  auto spec_with = [](auto change) {
    dec::TemporalSpec s;
    change(s);
    return s;
  };
  // Odd full periods and an odd category count fail because both are halved. The other cases are a
  // reversed period range, a zero count, a block of one state, no radius or a zero radius, and a
  // floor of 1.
  const std::vector<dec::TemporalSpec> invalid = {
      spec_with([](auto& s) { s.first_full_period = 31; }), spec_with([](auto& s) { s.last_full_period = 125; }),
      spec_with([](auto& s) { s.last_full_period = 28; }),  spec_with([](auto& s) { s.phase_categories = 0; }),
      spec_with([](auto& s) { s.phase_categories = 63; }),  spec_with([](auto& s) { s.low_confidence_length = 1; }),
      spec_with([](auto& s) { s.observation_radii = {}; }), spec_with([](auto& s) { s.observation_radii = {0, 4}; }),
      spec_with([](auto& s) { s.transition_floor = 1.0; }),
  };
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_of([&] { dec::categorical_state_space(invalid[i]); }), "invalid_categorical_state_spec");
    // Failures are not cached: the second call fails the same way.
    EXPECT_EQ(error_of([&] { dec::categorical_state_space(invalid[i]); }), "invalid_categorical_state_spec");
  }
  const auto single = dec::CategoricalStateSpace(spec_with([](auto& s) {
    s.first_full_period = 30;
    s.last_full_period = 30;
  }));
  EXPECT_EQ(single.regular_count, 15);
  EXPECT_EQ(single.state_count, 31);
  // With one period, the regular start is reached from its own last state and from the end of the
  // low-confidence block. The block's start at 15 has one source, and its end at 30 has the state
  // before it and itself.
  EXPECT_EQ(single.incoming[0].size(), 2u);
  EXPECT_EQ(single.incoming[15].size(), 1u);
  EXPECT_EQ(single.incoming[30].size(), 2u);
  const auto flat = dec::CategoricalStateSpace(spec_with([](auto& s) { s.tempo_shape = 0.0; }));
  // With shape 0 the distance between periods no longer lowers a weight, so no tempo change is
  // cut: a start is reached from all 48 regular ends and all 48 low-confidence ends, 96 in total.
  EXPECT_EQ(flat.width, 96u);
  // These are the smallest values that sit next to the refused ones; the check is only that
  // construction does not throw.
  dec::CategoricalStateSpace(spec_with([](auto& s) {
    s.low_confidence_length = 2;
    s.phase_categories = 2;
    s.observation_radii = {1};
  }));
}

TEST(CategoricalStateSpace, MemoCacheSharesAndEvicts) {
  dec::TemporalSpec base;
  base.first_full_period = 40;
  base.last_full_period = 60;
  const auto first = dec::categorical_state_space(base);
  EXPECT_EQ(first.get(), dec::categorical_state_space(base).get());
  for (int i = 0; i < 5; ++i) {
    dec::TemporalSpec other = base;
    other.last_full_period = 62 + 2 * i;
    dec::categorical_state_space(other);
  }
  // Five other settings pushed the base entry out of the four places. `first` still owns the old
  // object, so its address cannot be reused and a different pointer proves that a new space was
  // built.
  EXPECT_NE(first.get(), dec::categorical_state_space(base).get());
}

TEST(CategoricalObservationScores, StrengthAndLowConfidenceBlend) {
  const auto space = dec::categorical_state_space();
  const std::size_t H = 32, P = 48, n = 3;
  FloatMatrix folded(H, n, 1.0f / 32.0f);
  FloatMatrix tempo(P, n, 1.0f / 48.0f);
  // Frame 1 holds the track's peak, frame 2 a weak peak giving a strength below 0.1.
  for (std::size_t c = 0; c < H; ++c) folded(c, 1) = c == 5 ? 0.5f : 0.5f / 31.0f;
  for (std::size_t c = 0; c < H; ++c) folded(c, 2) = c == 7 ? 0.07f : 0.93f / 31.0f;
  const auto [scores, strength] = space->observation_scores(folded, tempo, 0.5);
  EXPECT_EQ(strength[0], 0.0f);
  EXPECT_EQ(strength[1], 1.0f);
  // Strength is (frame peak - 1/32) / (track peak - 1/32), here (0.07 - 0.03125) / 0.46875 =
  // 0.083. Values below 0.1 are set to zero.
  EXPECT_EQ(strength[2], 0.0f);
  const std::size_t R = 1848;
  for (std::size_t t = 0; t < n; ++t) {
    float best = -1e30f;
    for (std::size_t s = 0; s < R; ++s) best = std::max(best, scores(s, t));
    // All low-confidence states share one score per frame, so only the transitions decide between
    // them.
    for (std::size_t s = R + 1; s < 2616; ++s) ASSERT_EQ(scores(s, t), scores(R, t));
    if (strength[t] == 0.0f) {
      EXPECT_EQ(scores(R, t), best);  // weak evidence: as good as the best state
    } else {
      EXPECT_LT(scores(R, t), best);
    }
  }
  // Column-wise: scoring one frame alone gives the same column.
  FloatMatrix one_folded(H, 1), one_tempo(P, 1);
  for (std::size_t c = 0; c < H; ++c) one_folded(c, 0) = folded(c, 1);
  for (std::size_t c = 0; c < P; ++c) one_tempo(c, 0) = tempo(c, 1);
  const auto alone = space->observation_scores(one_folded, one_tempo, 0.5);
  // Frames depend on each other only through the peak passed in, which is what allows a track to
  // be scored in chunks.
  for (std::size_t s = 0; s < 2616; ++s) ASSERT_EQ(alone.first(s, 0), scores(s, 1));
}

TEST(CategoricalPathDecoding, ErrorsChunksAndProgress) {
  using categorical_test::ideal_outputs;
  EXPECT_EQ(error_of([] {
              FloatMatrix empty(64, 0), tempo(48, 0);
              // Both arrays are empty, and the error names phase, so phase is checked before
              // tempo.
              dec::decode_temporal_path(FloatArrayView::of(empty), FloatArrayView::of(tempo));
            }),
            "invalid_categorical_phase_probabilities");
  // 257 frames make one full chunk of 256 and a second chunk of a single frame.
  const auto outputs = ideal_outputs(categorical_test::constant_beats(50.0, 257), 257);
  FloatMatrix short_tempo(48, 256, 0.0f);
  for (std::size_t t = 0; t < 256; ++t) short_tempo(10, t) = 1.0f;
  EXPECT_EQ(error_of([&] {
              dec::decode_temporal_path(FloatArrayView::of(outputs.phase), FloatArrayView::of(short_tempo));
            }),
            "categorical_observation_length_mismatch");

  std::vector<double> reports;
  int asked = 0;
  EXPECT_EQ(error_of([&] {
              dec::decode_temporal_path(FloatArrayView::of(outputs.phase), FloatArrayView::of(outputs.tempo),
                                        dec::TEMPORAL_SPEC, [&] { return ++asked > 1; },
                                        [&](double v) { reports.push_back(v); });
            }),
            "categorical_decode_cancelled");
  EXPECT_EQ(reports, std::vector<double>{256.0 / 257.0});

  reports.clear();
  const dec::TemporalPath path = dec::decode_temporal_path(
      FloatArrayView::of(outputs.phase), FloatArrayView::of(outputs.tempo), dec::TEMPORAL_SPEC, {},
      [&](double v) { reports.push_back(v); });
  EXPECT_EQ(reports, (std::vector<double>{256.0 / 257.0, 1.0}));
  ASSERT_EQ(path.states.size(), 257u);
  // Batched inputs decode alike; a second run is identical.
  const dec::TemporalPath again = dec::decode_temporal_path(
      {{1, 64, 257}, outputs.phase.data.data()}, {{1, 48, 257}, outputs.tempo.data.data()});
  EXPECT_EQ(again.states, path.states);
  EXPECT_EQ(again.score, path.score);
  EXPECT_EQ(again.phase_strength, path.phase_strength);
  for (std::size_t i = 0; i < path.halfbeat_frames.size(); ++i) {
    const std::int64_t t = path.halfbeat_frames[i];
    ASSERT_GE(t, 1);
    if (i > 0) {
      ASSERT_GT(t, path.halfbeat_frames[i - 1]);
    }
  }
  for (std::size_t t = 0; t < 257; ++t) {
    // Regular states come before all low-confidence ones, so a comparison with 1848 is enough to
    // tell them apart.
    ASSERT_EQ(path.active[t], path.states[t] < 1848);
  }
}

TEST(CategoricalPathDecoding, IdealOutputsGiveTheHalfBeats) {
  // 120 beats per minute: a beat every 50 frames from frame 7, half-beats every 25.
  const auto beats = categorical_test::constant_beats(50.0, 1500, 7.0);
  const auto outputs = categorical_test::ideal_outputs(beats, 1500);
  const dec::TemporalPath path =
      dec::decode_temporal_path(FloatArrayView::of(outputs.phase), FloatArrayView::of(outputs.tempo));
  ASSERT_GE(path.halfbeat_frames.size(), 50u);
  for (std::size_t i = 0; i < path.halfbeat_frames.size(); ++i) {
    // Expected frames are 7, 32, 57 and so on. A half-beat before frame 7 would leave a negative
    // remainder and fail too.
    EXPECT_EQ((path.halfbeat_frames[i] - 7) % 25, 0) << path.halfbeat_frames[i];
  }
  // The final half-beat is cut by the end of the track; it may run at any period.
  for (std::size_t t = 100; t < 1475; ++t) {
    ASSERT_TRUE(path.active[t]) << t;
    ASSERT_EQ(path.full_periods[t], 50) << t;
  }
}

// A literal decoder written straight from the recursion: dense matrix
// products for the observations, a gather through `predecessor`, every column
// of the transition table and a first maximum per row. The fast decoder must
// agree with it bit for bit.
dec::TemporalPath literal_decode(const FloatMatrix& phase, const FloatMatrix& tempo) {
  const auto space = dec::categorical_state_space();
  const std::size_t F = phase.cols, H = 32, P = 48, S = 2616, R = 1848, M = space->multi_states.size(), W = space->width;
  FloatMatrix folded(H, F);
  float peak = 0.0f;
  for (std::size_t c = 0; c < H; ++c) {
    for (std::size_t t = 0; t < F; ++t) {
      // Adding category c + 32 to c folds the beat into a half-beat, so both halves of a beat give
      // evidence for the same 32 phases.
      folded(c, t) = phase(c, t) + phase(c + H, t);
      peak = std::max(peak, folded(c, t));
    }
  }
  const double threshold = 1.0 / 32.0;
  // The floor of 2^-23 keeps the divisor positive when the whole track is flat and its peak is no
  // higher than 1/32.
  const float divisor = static_cast<float>(std::max(static_cast<double>(peak) - threshold, 0x1p-23));
  std::vector<float> scores(S, dec::initial_log_score(2616)), next(S);
  // A back pointer stores the column within a row, not the source state. The table is 90 columns
  // wide, so it fits in a byte.
  std::vector<std::vector<std::uint8_t>> back(F, std::vector<std::uint8_t>(M));
  dec::TemporalPath path;
  for (std::size_t t = 0; t < F; ++t) {
    std::vector<float> rt(P, 0.0f), lik(S);
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t j = 0; j < P; ++j) rt[p] += space->tempo_weights(p, j) * tempo(j, t);
    }
    float sum = 0.0f, best_lik = 0.0f, fmax = 0.0f;
    for (std::size_t st = 0; st < R; ++st) {
      float rp = 0.0f;
      for (std::size_t c = 0; c < H; ++c) rp += space->phase_weights(st, c) * folded(c, t);
      lik[st] = rp * rt[space->period_index[st]];
      sum += lik[st];
      best_lik = std::max(best_lik, lik[st]);
    }
    for (std::size_t c = 0; c < H; ++c) fmax = std::max(fmax, folded(c, t));
    float strength = std::min(std::max((fmax - 0.03125f) / divisor, 0.0f), 1.0f);
    if (strength < 0.1f) strength = 0.0f;
    path.phase_strength.push_back(strength);
    // At full strength the low-confidence states get the mean regular likelihood, which loses to a
    // clear peak; at zero strength they get the best one.
    const float low = strength * (sum / 1848.0f) + (1.0f - strength) * best_lik;
    for (std::size_t st = R; st < S; ++st) lik[st] = low;
    // A step inside a period copies the score and adds no weight, although log_score(1) is 0.0573
    // and not 0. States with several sources are filled here too and then overwritten below. Reads
    // come from `scores`, never from `next`, so the order of the states does not matter.
    for (std::size_t st = 0; st < S; ++st) next[st] = scores[space->predecessor[st]];
    for (std::size_t r = 0; r < M; ++r) {
      float best = -std::numeric_limits<float>::infinity();
      std::size_t winner = 0;
      for (std::size_t j = 0; j < W; ++j) {
        const float candidate = scores[space->multi_sources[r * W + j]] + space->multi_scores[r * W + j];
        // The strict comparison keeps the first of equal candidates. Sources are sorted, so a tie
        // goes to the lowest source state.
        if (j == 0 || candidate > best) {
          best = candidate;
          winner = j;
        }
      }
      back[t][r] = static_cast<std::uint8_t>(winner);
      next[space->multi_states[r]] = best;
    }
    // The added 2^-23 lifts a zero likelihood from a score of -126.94 to -22.94, so one empty
    // frame cannot outweigh the rest of the path.
    for (std::size_t st = 0; st < S; ++st) next[st] += dec::log_score(lik[st] + 0x1p-23f);
    std::swap(scores, next);
  }
  // max_element returns the first maximum, so a tie in the last frame also goes to the lowest
  // state.
  std::size_t state = static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  path.score = scores[state];
  path.states.assign(F, 0);
  for (std::size_t t = F; t-- > 0;) {
    path.states[t] = static_cast<std::int32_t>(state);
    const std::int32_t row = space->multi_row[state];
    // back[t] links frame t to the frame before it, so the state is stored before stepping. Frame
    // 0 also takes a transition, from the uniform prior, and the state found by its last step is
    // not used.
    state = row < 0 ? space->predecessor[state] : space->multi_sources[row * W + back[t][row]];
  }
  // Only the states, score and phase strength are filled in; the other fields stay empty, so the
  // comparison is limited to these three.
  return path;
}

TEST(CategoricalPathDecoding, AgreesWithTheLiteralRecursion) {
  // 600 frames span two full chunks and a part of 88, so the comparison also covers the joins
  // between chunks.
  const std::size_t F = 600;
  FloatMatrix phase(64, F), tempo(48, F);
  std::uint64_t x = 7;
  auto next_random = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 24 bits fit a float exactly, which gives values from 0 up to but not including 1.
    // The fixed seed and the defined unsigned wrap-around repeat the same sequence on every run.
    return static_cast<float>(x >> 40) / static_cast<float>(1 << 24);
  };
  for (std::size_t t = 0; t < F; ++t) {
    // Peaked phase and tempo columns with random shapes.
    float phase_sum = 0.0f, tempo_sum = 0.0f;
    for (std::size_t c = 0; c < 64; ++c) phase_sum += phase(c, t) = std::pow(next_random(), 6.0f);
    for (std::size_t c = 0; c < 48; ++c) tempo_sum += tempo(c, t) = std::pow(next_random(), 6.0f);
    // Each column is divided by its sum, or the decoder's check of the column sums would refuse
    // the input.
    for (std::size_t c = 0; c < 64; ++c) phase(c, t) /= phase_sum;
    for (std::size_t c = 0; c < 48; ++c) tempo(c, t) /= tempo_sum;
  }
  const dec::TemporalPath fast = dec::decode_temporal_path(FloatArrayView::of(phase), FloatArrayView::of(tempo));
  const dec::TemporalPath literal = literal_decode(phase, tempo);
  EXPECT_EQ(fast.phase_strength, literal.phase_strength);
  EXPECT_EQ(fast.states, literal.states);
  EXPECT_EQ(fast.score, literal.score);
}

}  // namespace
