/*
 * Checks beat selection on hand-built paths: the splitting into confident sections, the 32-bit
 * seconds, the rejected and empty cases, the choice of family and alias, and narrowing. The paths
 * are assembled directly instead of being decoded, so each case controls its active frames and
 * half-beats independently. The phase input is either flat, taken from an ideal signal, or set to
 * a single category.
 */
#include "categorical/zelto_categorical_beats.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "categorical/categorical_test_signals.hpp"
#include "categorical/zelto_categorical_phase.hpp"

namespace {

namespace bt = zelto_categorical_beats;
using categorical_common::FloatArrayView;
using categorical_common::FloatMatrix;
using zelto_categorical_decoder::TemporalPath;

using categorical_test::error_of;

// The states are zeros because beat selection uses only their number, as the track length.
TemporalPath path_of(std::vector<bool> active, std::vector<std::int64_t> halfbeats) {
  TemporalPath p;
  p.states.assign(active.size(), 0);
  p.active = std::move(active);
  p.halfbeat_frames = std::move(halfbeats);
  return p;
}

TEST(CategoricalBeatSections, ConfidentRunsAndNativeSeconds) {
  // Frame 4 follows directly after the run [1, 4), so its half-beat belongs to no section.
  const auto items = bt::confident_sections(path_of({0, 1, 1, 1, 0, 0, 1, 1}, {1, 3, 4, 6, 7}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].start, 1);
  EXPECT_EQ(items[0].end, 4);
  EXPECT_EQ(items[0].points, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(items[1].points, (std::vector<std::int64_t>{6, 7}));
  EXPECT_TRUE(bt::confident_sections(path_of({1, 1, 0}, {1})).empty());
  EXPECT_TRUE(bt::confident_sections(path_of({0, 0, 0}, {1, 2})).empty());
  EXPECT_EQ(bt::confident_sections(path_of({1, 1, 1, 1}, {1, 2, 3})).front().points.size(), 3u);

  // The last two entries share a result because 16777217 has no exact 32-bit float and rounds to
  // 16777216.
  const std::vector<std::int64_t> points{0, 50, 100, 7, 1, 12345, 16777216, 16777217};
  EXPECT_EQ(bt::native_boundary_seconds(points, 100),
            (std::vector<double>{0.0, 0.5, 1.0, 0.07000000029802322, 0.009999999776482582, 123.44999694824219,
                                 167772.15625, 167772.15625}));
}

TEST(CategoricalBeatSelection, ErrorsAndEmptyResults) {
  const std::size_t T = 400;
  FloatMatrix phase(64, T, 1.0f / 64.0f);
  // With no active frame there are no sections, so selection returns its default record before any
  // family is considered.
  const TemporalPath none = path_of(std::vector<bool>(T, false), {});
  const bt::CategoricalBeats empty = bt::select_categorical_beats({{1, 64, T}, phase.data.data()}, none);
  EXPECT_TRUE(empty.frames.empty());
  EXPECT_EQ(empty.family_factor, 0);
  EXPECT_TRUE(empty.family_scores.empty());
  EXPECT_FALSE(empty.bpm);
  FloatMatrix nan = phase;
  nan(5, 3) = std::numeric_limits<float>::quiet_NaN();
  // The first three views describe shapes that do not match the buffer's layout. They are refused
  // on shape alone, before a value is read, so the larger ones never read past its end.
  for (const FloatArrayView& view : std::vector<FloatArrayView>{{{2, 64, T}, phase.data.data()},
                                                                {{64, T + 1}, phase.data.data()},
                                                                {{T, 64}, phase.data.data()},
                                                                FloatArrayView::of(nan)}) {
    EXPECT_EQ(error_of([&] { bt::select_categorical_beats(view, none); }), "invalid_categorical_beat_phase");
  }
  // A first pulse of 70 frames admits no family.
  const TemporalPath slow = path_of(std::vector<bool>(T, true), {10, 80, 150, 220});
  // Even the smallest factor, 2, gives a 140-frame beat, which is beyond the longest period
  // allowed.
  EXPECT_EQ(bt::select_categorical_beats(FloatArrayView::of(phase), slow).family_factor, 0);
}

TEST(CategoricalBeatSelection, FamiliesAliasAndTempo) {
  // Pulses every 25 frames (a 50-frame beat) with the beat phase of the ideal head.
  const std::size_t T = 1000;
  const auto outputs = categorical_test::ideal_outputs(categorical_test::constant_beats(50.0, T, 0.0), T);
  std::vector<std::int64_t> halfbeats;
  // The first pulse, at 25, lies halfway between beats, so the alias has to come out as 1 for the
  // beats to start at 50.
  for (std::int64_t f = 25; f < 1000; f += 25) halfbeats.push_back(f);
  const TemporalPath path = path_of(std::vector<bool>(T, true), halfbeats);
  const bt::CategoricalBeats beats = bt::select_categorical_beats(FloatArrayView::of(outputs.phase), path);
  ASSERT_EQ(beats.family_scores.size(), 2u);  // 25 frames admits 2 (50) and 4 (100)
  EXPECT_EQ(beats.family_scores[0].first, 2);
  EXPECT_EQ(beats.family_scores[1].first, 4);
  EXPECT_EQ(beats.family_factor, 2);
  EXPECT_GT(beats.family_scores[0].second, beats.family_scores[1].second);
  ASSERT_EQ(beats.frames.size(), 19u);  // the boundaries at 50, 100, ..., 950
  for (std::size_t i = 0; i < beats.frames.size(); ++i) EXPECT_NEAR(beats.frames[i], 50.0 * (i + 1), 1e-4) << i;
  EXPECT_EQ(beats.section_ids, std::vector<std::int32_t>(19, 0));
  ASSERT_TRUE(beats.bpm);
  EXPECT_NEAR(*beats.bpm, 120.0, 1e-3);

  // No supported alias anywhere: the phase stage abstains.
  FloatMatrix off_beat(64, T, 0.0f);
  // Category 8 is not the start of a pulse in either admissible family: factor 2 reads categories
  // 0 and 32, factor 4 reads 0, 16, 32 and 48. The alias matrices are therefore all zero.
  for (std::size_t t = 0; t < T; ++t) off_beat(8, t) = 1.0f;
  try {
    bt::select_categorical_beats(FloatArrayView::of(off_beat), path);
    FAIL() << "expected an abstention";
  } catch (const zelto_categorical_phase::CategoricalPhaseInconclusive& e) {
    EXPECT_EQ(std::string(e.what()), "categorical_phase_inconclusive: no_alias_support");
  }
}

TEST(CategoricalBeatSelection, NarrowedRecordKeepsTheFamily) {
  bt::CategoricalBeats b{{1.0, 2.0, 3.0}, {0, 0, 0}, 2, {{2, 0.9}}, {0.1, 0.2, 0.3}, 120.0};
  const auto n = b.narrowed({true, false, true});
  EXPECT_EQ(n.frames, (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(n.phase_support, (std::vector<double>{0.1, 0.3}));
  EXPECT_EQ(n.family_factor, 2);
  // The remaining beats are twice as far apart, yet the tempo is still the one of the full record.
  EXPECT_EQ(n.bpm, 120.0);
}

}  // namespace
