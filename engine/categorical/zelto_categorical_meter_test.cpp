/*
 * Checks the meter decoder on small heads whose right answers can be worked out by hand. The cases
 * cover refused input, the rounding and clipping of beat windows, the tie order on a uniform head,
 * and one-hot heads for a 4/4 run and for one-beat sections.
 */
#include "categorical/zelto_categorical_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace meter = zelto_categorical_meter;
using categorical_common::FloatArrayView;
using categorical_common::FloatMatrix;
using zelto_categorical_beats::CategoricalBeats;

using categorical_test::error_of;

// The frames are moved into b first, so the default ids and the support take their size from
// b.frames. Without ids all beats fall in section 0; a list of another length is passed on as it
// is, which one bad-beat case uses.
CategoricalBeats beats_at(std::vector<double> frames, std::vector<std::int32_t> ids = {}) {
  CategoricalBeats b;
  b.frames = std::move(frames);
  b.section_ids = ids.empty() ? std::vector<std::int32_t>(b.frames.size(), 0) : std::move(ids);
  b.phase_support.assign(b.frames.size(), 1.0);
  return b;
}

FloatMatrix uniform_head(std::size_t T) { return FloatMatrix(4, T, 0.25f); }

TEST(CategoricalMeterDecoding, RejectsBadHeadBeforeBeatsAndBadBeats) {
  const FloatMatrix head = uniform_head(10);
  FloatMatrix nan = head;
  nan(2, 3) = std::numeric_limits<float>::quiet_NaN();
  FloatMatrix low = head;
  // The column now sums to 0.998 and must be refused, while the 0.9995 further down must pass.
  low(0, 4) = 0.248f;
  // The first view claims 80 values over a buffer of 40, so its shape has to be refused before the
  // values are read.
  const std::vector<FloatArrayView> bad_heads = {
      {{2, 4, 10}, head.data.data()}, {{3, 10}, head.data.data()}, {{4, 0}, head.data.data()},
      FloatArrayView::of(nan), FloatArrayView::of(low)};
  for (const auto& view : bad_heads) {
    // An empty beat list is valid, so the expected error can come only from the head.
    EXPECT_EQ(error_of([&] { meter::decode_categorical_meter(view, beats_at({})); }),
              "invalid_categorical_beat_number_probabilities");
  }
  FloatMatrix slightly_low = head;
  slightly_low(0, 4) = 0.2495f;
  EXPECT_EQ(meter::decode_categorical_meter(FloatArrayView::of(slightly_low), beats_at({})).positions.size(), 0u);
  const std::vector<CategoricalBeats> bad_beats = {
      beats_at({1.0, 1.0}), beats_at({1.0, std::numeric_limits<double>::infinity()}), beats_at({1.0, 2.0}, {0})};
  for (const auto& b : bad_beats) {
    EXPECT_EQ(error_of([&] { meter::decode_categorical_meter(FloatArrayView::of(head), b); }),
              "invalid_categorical_meter_beats");
  }
}

TEST(CategoricalMeterDecoding, ObservationWindowsRoundAndClip) {
  FloatMatrix head(4, 20, 0.0f);
  // Frame t has all its mass in category t % 4, so a window's mean is the share of its frames with
  // that remainder.
  for (std::size_t t = 0; t < 20; ++t) head(t % 4, t) = 1.0f;
  // 10.5 rounds up to 11, 10.49 down to 10; a beat beyond the head reads its last frame.
  const std::vector<double> frames{10.49, 10.5, 12.0, 40.0};
  const FloatMatrix obs = meter::beat_number_observations(head, frames);
  // Beat 0: frames 10 .. 10 (window widened to one frame: next beat rounds to 11).
  EXPECT_EQ(obs(0, 2), 1.0f);
  // Beat 1: frames 11 .. 11.
  EXPECT_EQ(obs(1, 3), 1.0f);
  // Beat 2: frames 12 .. 18 (the next beat clips to 19): 12,16 -> 0; 13,17 -> 1; 14,18 -> 2; 15 -> 3.
  EXPECT_FLOAT_EQ(obs(2, 0), 2.0f / 7.0f);
  EXPECT_FLOAT_EQ(obs(2, 3), 1.0f / 7.0f);
  // Beat 3: the last frame only.
  EXPECT_EQ(obs(3, 3), 1.0f);
}

TEST(CategoricalMeterDecoding, UniformHeadTakesTheFirstLabelling) {
  const FloatMatrix head = uniform_head(130);
  std::vector<double> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(5.0 + 10.0 * i);
  const auto m = meter::decode_categorical_meter(FloatArrayView::of(head), beats_at(frames));
  EXPECT_EQ(m.meters, std::vector<std::uint8_t>(12, 3));
  // All states tie, so the last beat takes state 0 (position 1), and eleven steps back around the
  // 3/4 cycle put the first beat at position 2.
  EXPECT_EQ(m.positions, (std::vector<std::uint8_t>{2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
  // Beats 3 to 7 have every state's window inside the section.
  for (int i = 3; i < 8; ++i) EXPECT_NEAR(m.support[i], 0.25, 5e-5) << i;
  // At beat 0 the windows are cut by the section start and lose different numbers of factors:
  // state 1 keeps 16/1024 of a total of 169/1024, about 0.095.
  EXPECT_GT(std::fabs(m.support[0] - 0.25f), 1e-3);
}

TEST(CategoricalMeterDecoding, OneHotFourFourAndSingleBeats) {
  // Nine beats on positions 3, 4, 1, 2, 3, 4, 1, 2, 3: one-hot head in every window.
  const std::vector<int> categories{2, 3, 0, 1, 2, 3, 0, 1, 2};
  FloatMatrix head(4, 90, 0.0f);
  std::vector<double> frames;
  for (std::size_t i = 0; i < 9; ++i) {
    frames.push_back(10.0 * i);
    for (std::size_t t = 10 * i; t < 10 * i + 10; ++t) head(categories[i], t) = 1.0f;
  }
  const auto m = meter::decode_categorical_meter(FloatArrayView::of(head), beats_at(frames));
  EXPECT_EQ(m.meters, std::vector<std::uint8_t>(9, 4));
  EXPECT_EQ(m.positions, (std::vector<std::uint8_t>{3, 4, 1, 2, 3, 4, 1, 2, 3}));
  // Only the chosen state has a nonzero product, which is 1, and METER_SUPPORT_EPSILON turns that
  // into 1 / 1.000001.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.support[i], 0.999999, 1e-6) << i;
  // The section ends before a fourth beat could contradict 3/4, so a 3/4 and a 4/4 state both
  // reach product 1 and split the support.
  for (int i = 6; i < 9; ++i) EXPECT_NEAR(m.support[i], 0.5, 1e-6) << i;

  // One-beat sections: category 0 gives 3/4 position 1 (the tie), category 3 gives 4/4 position 4;
  // sections are decoded on their own.
  FloatMatrix single(4, 20, 0.0f);
  for (std::size_t t = 0; t < 10; ++t) single(0, t) = 1.0f;
  for (std::size_t t = 10; t < 20; ++t) single(3, t) = 1.0f;
  // The map decodes section 2 before section 7, yet the results must come back in beat order.
  const auto s = meter::decode_categorical_meter(FloatArrayView::of(single), beats_at({0.0, 10.0}, {7, 2}));
  EXPECT_EQ(s.meters, (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(s.positions, (std::vector<std::uint8_t>{1, 4}));
  // States 0 and 3 explain the lone beat equally well.
  EXPECT_NEAR(s.support[0], 0.5f, 1e-6);
}

}  // namespace
