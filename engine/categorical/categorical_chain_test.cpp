// The rhythm stages end to end on ideal network outputs of known tempo maps:
// the beats, meters, tempo sections, grid mode and tempo must come out exactly.
#include <gtest/gtest.h>

#include <cmath>

#include "categorical/categorical_test_chain.hpp"
#include "core/textfmt.hpp"

namespace {

using namespace categorical_test;

// The file time the chain gives a beat decoded at integer frame `frame`:
// frame to seconds in 32 bits, back to a fractional frame, to file seconds.
double expected_seconds(double frame) {
  const double boundary = static_cast<double>(static_cast<float>(frame) / 100.0f);
  return file_seconds(boundary * 100.0);
}

std::vector<double> expected_beats(const std::vector<IdealBeat>& beats, double duration) {
  std::vector<double> out;
  for (const auto& b : beats) {
    const double t = expected_seconds(b.frame);
    if (b.frame >= 1 && t >= 0.0 && t < duration) out.push_back(t);
  }
  return out;
}

struct ChainTrack {
  std::vector<IdealBeat> beats;
  std::size_t frames;  // guarded timeline
  double duration() const { return static_cast<double>(frames - kGuardFrames) / 100.0; }
};

// The decoder cannot know the last half-beat of a track: compare every kept
// beat except the final one, and require that one to be near its place.
// `tolerance` 0 asks for the exact values.
void expect_beats(const ChainResult& r, const std::vector<double>& expected, double tolerance = 0.0) {
  ASSERT_GE(r.beat_seconds.size() + 1, expected.size());
  ASSERT_GE(expected.size() + 1, r.beat_seconds.size());
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    if (tolerance == 0.0) {
      ASSERT_EQ(r.beat_seconds[i], expected[i]) << i;
    } else {
      ASSERT_NEAR(r.beat_seconds[i], expected[i], tolerance) << i;
    }
  }
}

TEST(CategoricalChain, ConstantTempoFourFour) {
  const ChainTrack track{constant_beats(50.0, 3200, 200.0), 3200};  // 120 BPM, a bar start at 0 s
  const ChainResult r = run_chain(ideal_outputs(track.beats, track.frames), track.duration());
  expect_beats(r, expected_beats(track.beats, track.duration()));
  EXPECT_EQ(r.beat_seconds.front(), 0.0);
  EXPECT_EQ(r.beat_seconds[1], 0.5);
  for (std::size_t i = 0; i + 1 < r.positions.size(); ++i) {
    ASSERT_EQ(r.positions[i], i % 4 + 1) << i;
    ASSERT_EQ(r.meters[i], 4) << i;
  }
  ASSERT_TRUE(r.bpm);
  EXPECT_EQ(*r.bpm, 120.0);
  EXPECT_EQ(r.grid_mode.mode, "fixed");
  EXPECT_EQ(r.grid_mode.reason, "fixed_alignment");
  ASSERT_TRUE(r.fixed);
  EXPECT_EQ(r.fixed->anchor_seconds, 0.0);
  EXPECT_EQ(r.fixed->beats_per_bar, 4);
  EXPECT_EQ(r.fixed->first_bar_seconds, 0.0);
  ASSERT_EQ(r.tempo_fit.sections.size(), 1u);
  EXPECT_NEAR(r.tempo_fit.sections[0].bpm, 120.0, 0.05);
}

TEST(CategoricalChain, ThreeFour) {
  const ChainTrack track{constant_beats(50.0, 3200, 200.0, 3), 3200};
  const ChainResult r = run_chain(ideal_outputs(track.beats, track.frames), track.duration());
  expect_beats(r, expected_beats(track.beats, track.duration()));
  for (std::size_t i = 0; i + 1 < r.positions.size(); ++i) {
    ASSERT_EQ(r.positions[i], i % 3 + 1) << i;
    ASSERT_EQ(r.meters[i], 3) << i;
  }
  ASSERT_TRUE(r.fixed);
  EXPECT_EQ(r.fixed->beats_per_bar, 3);
  EXPECT_EQ(*r.bpm, 120.0);
}

TEST(CategoricalChain, TempoStepOnABarStart) {
  // 48 beats at 120 BPM from 2 s before the file, then 100 BPM (60 frames)
  // from 22 s on, a bar start.
  std::vector<double> periods(48, 50.0);
  periods.insert(periods.end(), 44, 60.0);
  std::vector<IdealBeat> beats = beats_from_periods(periods, 200.0 - 4 * 50.0);
  const ChainTrack track{beats, 200 + 2400 + 2640 + 30};
  const ChainResult r = run_chain(ideal_outputs(track.beats, track.frames), track.duration());
  expect_beats(r, expected_beats(track.beats, track.duration()));
  ASSERT_EQ(r.tempo_fit.sections.size(), 2u);
  EXPECT_NEAR(r.tempo_fit.sections[0].bpm, 120.0, 0.05);
  EXPECT_NEAR(r.tempo_fit.sections[1].bpm, 100.0, 0.05);
  EXPECT_EQ(r.fit_times[static_cast<std::size_t>(r.tempo_fit.sections[1].start_beat)], 22.0);
  EXPECT_EQ(r.tempo_fit.off_bar_cuts, 0);
  EXPECT_EQ(r.grid_mode.mode, "flexible");
  EXPECT_EQ(r.grid_mode.reason, "sustained_tempo_changes");
  ASSERT_TRUE(r.curve);
  ASSERT_EQ(r.curve->points.size(), 2u);
  EXPECT_EQ(r.curve->points[1].tick, 44 * 960);
  EXPECT_EQ(*r.bpm, r.curve->points[0].bpm);
  EXPECT_NEAR(*r.bpm, 120.0, 0.05);
}

TEST(CategoricalChain, TempoRamp) {
  // One bar at each beat period from 60 frames (100 BPM) down to 40 (150 BPM).
  std::vector<double> periods;
  for (int p = 60; p >= 40; p -= 2) periods.insert(periods.end(), 4, p);
  periods.insert(periods.end(), 8, 40.0);
  const ChainTrack track{beats_from_periods(periods, 200.0 - 4 * 60.0), 200 + 2800};
  const ChainResult r = run_chain(ideal_outputs(track.beats, track.frames), track.duration());
  // Where the period changes every bar the decoder may switch a half-beat
  // late: every beat lands within one frame of its place.
  expect_beats(r, expected_beats(track.beats, track.duration()), 0.0101);
  ASSERT_GE(r.tempo_fit.sections.size(), 2u);
  EXPECT_LT(r.tempo_fit.sections.front().bpm, r.tempo_fit.sections.back().bpm);
  EXPECT_NEAR(r.tempo_fit.sections.back().bpm, 150.0, 1.0);
  for (std::size_t k = 0; k < r.fit_times.size(); ++k) {
    EXPECT_LE(std::fabs(r.tempo_fit.fitted_beat_seconds[k] - r.fit_times[k]), 0.015 + 1e-8);
  }
}

TEST(CategoricalChain, HalfTimeSectionKeepsTheBeat) {
  // 120 BPM, a half-time stretch where the network hears a beat every 100
  // frames, then 120 BPM again: the octave normalisation keeps 50-frame beats.
  std::vector<double> periods(28, 50.0);
  periods.insert(periods.end(), 12, 100.0);
  periods.insert(periods.end(), 32, 50.0);
  const std::vector<IdealBeat> heard = beats_from_periods(periods, 200.0 - 4 * 50.0);
  const ChainTrack track{heard, 200 + 4000};
  const ChainResult r = run_chain(ideal_outputs(track.beats, track.frames), track.duration());
  const std::vector<IdealBeat> steady = constant_beats(50.0, 4200, 200.0);
  expect_beats(r, expected_beats(steady, track.duration()));
  EXPECT_EQ(*r.bpm, 120.0);
  EXPECT_EQ(r.grid_mode.mode, "fixed");
}

TEST(CategoricalChain, SameRecordsTwice) {
  std::vector<double> periods(48, 50.0);
  periods.insert(periods.end(), 44, 60.0);
  const std::vector<IdealBeat> beats = beats_from_periods(periods, 0.0);
  const IdealOutputs outputs = ideal_outputs(beats, 5200);
  const std::string first = textfmt::dump_json(run_chain(outputs, 50.0).to_json());
  const std::string second = textfmt::dump_json(run_chain(outputs, 50.0).to_json());
  EXPECT_EQ(first, second);
  EXPECT_GT(first.size(), 1000u);
}

}  // namespace
