/*
 * Pins the fold, the metre decision and the file entry to exact values, using synthetic kick and
 * click tracks of known tempo. The fold and comb tests work on hand-made numbers, the metre tests
 * on envelopes or sample views, and the entry tests on generated wav files that analyze decodes.
 * Records are compared as JSON text, so a changed key order fails as well. The decoding tests need
 * ffmpeg to be found through PATH.
 */
#include "wendra/wendra_engine.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/textfmt.hpp"
#include "tempo/tempo_test_signals.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/sample_views.hpp"

namespace {

using namespace wendra_engine;
using audio_fixtures::Container;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(WendraEngineFold, FoldsByOctavesIntoTheRange) {
  // 156 is outside the half-open range and halves to 78, while 77.99 doubles once to 155.98. The
  // pairs 0.3 and 40000 use up all eight steps and stop just outside the range, at 76.8 and
  // 156.25.
  const std::pair<double, double> cases[] = {{78.0, 78.0},   {156.0, 78.0}, {77.99, 155.98}, {312.0, 78.0},
                                             {174.0, 87.0},  {1.0, 128.0},  {0.3, 76.8},     {40000.0, 156.25}};
  for (const auto& [in, want] : cases) {
    ASSERT_TRUE(fold_tempo(in).has_value()) << in;
    EXPECT_DOUBLE_EQ(*fold_tempo(in), want) << in;
  }
  // Covers each way to have no usable number: zero, negative, not finite, nothing given and text
  // that does not parse.
  for (const TempoValue& junk : {TempoValue(0.0), TempoValue(-120.0), TempoValue(kNaN), TempoValue(kInf),
                                 TempoValue(-kInf), TempoValue(), TempoValue("fast")})
    EXPECT_FALSE(fold_tempo(junk).has_value());
  EXPECT_EQ(fold_tempo("128"), 128.0);
  // With the caller's own bounds 200 halves once to 100, which stays because the lower bound is
  // inclusive.
  EXPECT_EQ(fold_tempo(200.0, 100.0, 150.0), 100.0);
}

TEST(WendraEngineMetre, CombMeanCountsInstantsAndFrameEdges) {
  // One frame per second; pulses every 2 s land on whole frames.
  const double c = pulsemesh::FRAME_CENTER;
  // Each frame holds its own index, so the comb mean equals the mean position read: frames 0 to 18
  // in steps of 2 average 9.
  std::vector<double> env(21);
  for (int i = 0; i < 21; ++i) env[i] = i;
  // Frames 0, 2, ..., 18 are read; 20 is the last frame (n - 1) and is not.
  EXPECT_DOUBLE_EQ(*_comb_mean(env, 1.0, -c, 2.0, 8), 9.0);
  // Pulse numbers run from 0 to 10, a difference of 10, and ten pulses are read. A minimum of 10
  // therefore passes both checks in _comb_mean, and 11 fails the first.
  EXPECT_TRUE(_comb_mean(env, 1.0, -c, 2.0, 10).has_value());
  EXPECT_FALSE(_comb_mean(env, 1.0, -c, 2.0, 11).has_value());
  // Interpolated between frames.
  EXPECT_DOUBLE_EQ(*_comb_mean(env, 1.0, 0.5 - c, 2.0, 8), 9.5);
  // A period of 0 or less is refused before anything is divided by it.
  EXPECT_FALSE(_comb_mean(env, 1.0, 0.0, 0.0).has_value());
  EXPECT_FALSE(_comb_mean(env, 1.0, 0.0, -1.0).has_value());
  // Seven frames are fewer than the default minimum of 8 hits, so the envelope is refused on its
  // length alone.
  EXPECT_FALSE(_comb_mean(std::vector<double>(7, 1.0), 1.0, 0.0, 0.5).has_value());
}

TEST(WendraEngineMetre, RefusalsAndRanges) {
  const std::vector<float> y = tempo_test::kick_track(120.0, 30.0);
  const PolicyEnvelopes e = _policy_envelopes(y, 22050.0);
  // Zero, negative, missing and unreadable tempos share one reason here; only analyze tells a
  // missing one apart.
  EXPECT_EQ(choose_metre(0.0, e.env, e.low), (TempoDecision{std::nullopt, "invalid"}));
  EXPECT_EQ(choose_metre(-5.0, e.env, e.low), (TempoDecision{std::nullopt, "invalid"}));
  EXPECT_EQ(choose_metre(TempoValue(), e.env, e.low), (TempoDecision{std::nullopt, "invalid"}));
  EXPECT_EQ(choose_metre("quick", e.env, e.low), (TempoDecision{std::nullopt, "invalid"}));
  // NaN is not caught by the test for bpm <= 0. It fails the range check on B instead, and the
  // fold then leaves no tempo.
  EXPECT_EQ(choose_metre(kNaN, e.env, e.low), (TempoDecision{std::nullopt, "A-range"}));
  // B would be 29.9925 BPM, just under the limit of 30, so A is doubled to 79.98 without weighing
  // the two.
  EXPECT_EQ(choose_metre(39.99, e.env, e.low), (TempoDecision{79.98, "A-range"}));
  // B would be 262.5 BPM, above the limit of 260; A halves twice to 87.5.
  EXPECT_EQ(choose_metre(350.0, e.env, e.low), (TempoDecision{87.5, "A-range"}));
  EXPECT_NE(choose_metre(40.0, e.env, e.low).reason, "A-range") << "B at exactly 30 BPM is weighed";
  // An infinite tempo gives a period of 0, which throws instead of returning a refusal.
  EXPECT_THROW(choose_metre(kInf, e.env, e.low), DivisionByZero);
  // The same period for both candidates: a tie keeps A.
  EXPECT_EQ(choose_metre("120", e.env, e.low, 1.0), (TempoDecision{120.0, "A"}));
  // Silence has no salience.
  const std::vector<double> flat(2000, 0.5);
  // A constant envelope has a deviation of 0, so neither candidate gets a score and A is kept
  // under its own reason.
  EXPECT_EQ(choose_metre(120.0, flat, flat), (TempoDecision{120.0, "A-fallback"}));
}

TEST(WendraEngineMetre, PicksThePulseTrainThatStandsOut) {
  // Kicks at 90 BPM read by the estimator as 120: B wins; kicks at 120 keep A.
  const std::vector<float> at90 = tempo_test::kick_track(90.0, 40.0, 22050.0, 0.1, false);
  const std::vector<float> at120 = tempo_test::kick_track(120.0, 40.0, 22050.0, 0.1, false);
  // B is 120 x 3/4 = 90, already inside the fold range, so it comes back unchanged.
  EXPECT_EQ(policy_tempo(120.0, sample_views::mono_view(at90), 22050.0), (TempoDecision{90.0, "B"}));
  EXPECT_EQ(policy_tempo(120.0, sample_views::mono_view(at120), 22050.0), (TempoDecision{120.0, "A"}));
  // 174 folds to 87 when A wins.
  const std::vector<float> at87 = tempo_test::kick_track(87.0, 40.0, 22050.0, 0.1, false);
  EXPECT_EQ(policy_tempo(174.0, sample_views::mono_view(at87), 22050.0).tempo, 87.0);
  // Low-band only pulses give no full-band comb... but the full band sees
  // the kicks too, so use a salience over an envelope that is zero in the full band.
  const std::vector<double> zero(1500, 0.0);
  std::vector<double> low(1500, 0.0);
  for (std::size_t i = 0; i < low.size(); i += 21) low[i] = 1.0;
  // The low band can steer the choice of phase but cannot supply the score: with a full band of
  // zeros the deviation is 0 and there is no salience.
  EXPECT_FALSE(salience(zero, low, 0.5).has_value());
}

TEST(WendraEngineMetre, PolicyRefusesRateAndEmptyAndAveragesChannels) {
  // Both inputs are empty, so the pair shows that the rate is checked first and emptiness only
  // once the rate fits.
  EXPECT_EQ(policy_tempo(120.0, sample_views::mono_view(std::vector<float>{}), 44100.0),
            (TempoDecision{std::nullopt, "unsupported_rate"}));
  EXPECT_EQ(policy_tempo(120.0, sample_views::mono_view(std::vector<float>{}), 22050),
            (TempoDecision{std::nullopt, "empty"}));
  const std::vector<float> y = tempo_test::kick_track(90.0, 30.0, 22050.0, 0.1, false);
  EXPECT_EQ(policy_tempo(0.0, sample_views::mono_view(y), 22050.0), (TempoDecision{std::nullopt, "invalid"}));
  EXPECT_EQ(policy_tempo(350.0, sample_views::mono_view(y), 22050.0), (TempoDecision{87.5, "A-range"}));
  // Eight doublings take 0.1 to 25.6, still below the range, and that value is returned.
  EXPECT_EQ(policy_tempo(0.1, sample_views::mono_view(y), 22050.0), (TempoDecision{25.6, "A-range"}));
  // Stereo: left the kicks, right silence; the same as the mono mean.
  std::vector<float> frames, mean;
  for (float v : y) {
    // Samples are interleaved left then right; with a silent right channel the average of each
    // frame is v / 2.
    frames.push_back(v);
    frames.push_back(0.0f);
    mean.push_back(v / 2.0f);
  }
  EXPECT_EQ(policy_tempo(120.0, sample_views::frames_view(frames, 2), 22050.0),
            policy_tempo(120.0, sample_views::mono_view(mean), 22050.0));
}

TEST(WendraEngineEntry, OriginRecord) {
  EXPECT_EQ(textfmt::dump_json(to_json(bpm_origin())),
            R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": 1})");
  // ENGINE spells out the version a second time, so this fails when only one of the two constants
  // is changed.
  EXPECT_EQ(ENGINE, "zelto-wendra/" + std::string(VERSION));
}

TEST(WendraEngineEntry, ErrorRecordsInStepOrder) {
  using audio_fixtures::make_audio;
  const auto clicks = make_audio(Container::wav, audio_fixtures::clicks(120.0, 20.0));
  const auto dump = [](const AnalyzeAnswer& a) { return textfmt::dump_json(to_json(a)); };
  // The clip decodes and has samples, so the missing tempo is the first thing left to refuse.
  EXPECT_EQ(dump(analyze(clicks)), R"({"error": "bpm_in required", "reason": "no-input"})");
  EXPECT_EQ(dump(analyze(clicks, 0.0)), R"({"error": "tempo rejected", "reason": "invalid"})");
  EXPECT_EQ(dump(analyze(clicks, -120.0)), R"({"error": "tempo rejected", "reason": "invalid"})");
  EXPECT_EQ(dump(analyze(clicks, kNaN)), R"({"error": "tempo rejected", "reason": "A-range"})");
  // The exception leaves analyze because the metre decision runs outside the try block that turns
  // decode failures into records.
  EXPECT_THROW(analyze(clicks, kInf), DivisionByZero);
  const auto short_file = make_audio(Container::wav, audio_fixtures::clicks(120.0, 5.0));
  const AnalyzeAnswer s = analyze(short_file, 350.0);
  // Five seconds are too short for a grid here, yet the record keeps the folded tempo and its
  // reason.
  EXPECT_EQ(dump(s), R"({"error": "no grid", "bpm": 87.5, "tempo_reason": "A-range"})");
  {
    // PATH is replaced for this block only, after the wav files were made, so that decoding cannot
    // find ffmpeg.
    audio_fixtures::ScopedEnv path("PATH", "/nonexistent");
    // The decode error is reported although no tempo was given either, which fixes the order of
    // the two checks.
    EXPECT_EQ(dump(analyze(clicks)), R"({"error": "PcmgateError: ffmpeg_unavailable"})");
    EXPECT_EQ(dump(analyze(clicks, 120.0)), R"({"error": "PcmgateError: ffmpeg_unavailable"})");
  }
}

TEST(WendraEngineEntry, GridGetsTheCutSamplesThePolicyTempoAndTheAnchor) {
  // The clip runs 70 s, longer than the 60 s limit set below, so the cut has something to remove.
  const auto file = audio_fixtures::make_audio(Container::wav, audio_fixtures::clicks(120.0, 70.0));
  std::size_t seen_samples = 0;
  double seen_bpm = 0.0;
  std::optional<double> seen_anchor;
  std::string seen_backend;
  GridProvider grid;
  grid.max_seconds = 60.0;
  grid.apply_grid = [&](const audio::SampleView& y, double sr, double bpm, std::optional<double> anchor,
                        std::string_view backend) -> std::optional<pulsemesh::GridRecord> {
    seen_samples = y.rows();
    seen_bpm = bpm;
    seen_anchor = anchor;
    seen_backend = backend;
    EXPECT_EQ(sr, 22050.0);
    return pulsemesh::GridRecord{0.6, 0.1, 1, bpm};
  };
  const AnalyzeAnswer a = analyze(file, "240", 0.6, grid);
  ASSERT_TRUE(std::holds_alternative<EngineResult>(a));
  const auto& r = std::get<EngineResult>(a);
  // 60 s x 22,050 Hz; the uncut clip would give 1,543,500.
  EXPECT_EQ(seen_samples, 1323000u);
  EXPECT_EQ(seen_bpm, r.bpm);
  EXPECT_EQ(seen_anchor, 0.6);
  EXPECT_EQ(seen_backend, ONSET_BACKEND);
  EXPECT_EQ(textfmt::dump_json(to_json(a)),
            "{\"bpm\": " + textfmt::format_double(r.bpm) + ", \"tempo_reason\": \"" + r.tempo_reason +
                "\", \"first_beat\": 0.6, \"beat_phase\": 0.1, \"bar_phase\": 1, \"engine\": \"zelto-wendra/1.0.0\"}");
  // Also shows that A won: B would be 180 BPM and fold to 90.
  EXPECT_EQ(r.bpm, 120.0) << "clicks at 120 read as 240 fold to 120";

  // The real grid on the same file.
  const AnalyzeAnswer real = analyze(file, 120.0);
  ASSERT_TRUE(std::holds_alternative<EngineResult>(real)) << textfmt::dump_json(to_json(real));
  EXPECT_EQ(std::get<EngineResult>(real).bpm, 120.0);
  // A beat at 120 BPM lasts 0.5 s, which is the bound for the phase.
  EXPECT_LT(std::get<EngineResult>(real).beat_phase, 0.5);
}

}  // namespace
