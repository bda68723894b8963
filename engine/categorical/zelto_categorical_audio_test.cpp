/*
 * Tests the rhythm pipeline with scripted networks in place of a model, so expected frames, beats
 * and errors can be worked out by hand. Uniform window outputs are the base: the output checks
 * edit them one fault at a time, and a counting network marks them by call number so that
 * crossfades show which window supplied what. An oracle network instead slices ideal outputs, and
 * the pipeline's result is compared with the decoding stages run directly on the same data. Both
 * of these networks take the window's position from their call count, so they need windows
 * requested in order and must be passed by reference.
 */
#include "categorical/zelto_categorical_audio.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "categorical/categorical_test_chain.hpp"
#include "categorical/categorical_test_signals.hpp"

namespace {

namespace audio = zelto_categorical_audio;
using audio::RawOutput;
using audio::RawOutputs;
using categorical_common::FloatMatrix;
using categorical_test::error_of;

// Frames in one network window. Windows start half of this, 1500 frames, apart, and the literal
// 1500s below depend on that.
constexpr std::size_t kW = 3000;

// Raw outputs of one window, every frame of every distribution uniform.
RawOutputs uniform_window(std::size_t frames = kW) {
  RawOutputs out;
  // Walking the production table keeps names, order and category counts in step with what the
  // check expects. An output with no count gets shape [1, frames] and no category axis.
  for (const auto& [name, count] : audio::OUTPUT_CATEGORIES) {
    RawOutput r;
    if (count) {
      r.shape = {1, *count, static_cast<std::int64_t>(frames)};
      // Each frame sums to 1: exactly for 64 and 4 categories, whose shares are powers of two, and
      // within the check's tolerance for 48, where 1/48 is rounded.
      r.values = std::vector<float>(static_cast<std::size_t>(*count) * frames, 1.0f / static_cast<float>(*count));
    } else {
      r.shape = {1, static_cast<std::int64_t>(frames)};
      r.values = std::vector<float>(frames, 0.25f);
    }
    out.emplace_back(std::string(name), std::move(r));
  }
  return out;
}

// Returns a reference into `r`, so an edit changes the window itself. Inserting or erasing outputs
// can invalidate it.
RawOutput& entry(RawOutputs& r, const std::string& name) {
  for (auto& [n, v] : r) {
    if (n == name) return v;
  }
  throw std::runtime_error("no " + name);
}

TEST(CategoricalOutputs, CheckGivesFourFloatArraysInOrder) {
  RawOutputs raw = uniform_window();
  // An unknown output placed first must neither fail the check nor shift the order of the four
  // results.
  raw.insert(raw.begin(), {"extra", RawOutput{{1}, std::vector<float>{1.0f}}});
  // 64-bit values are accepted and come back as 32-bit arrays.
  auto& tempo = entry(raw, "tempo_probs");
  // Only the value type changes. The shape set by uniform_window still fits, with 48 * 3000
  // values.
  tempo.values = std::vector<double>(48 * kW, 1.0 / 48.0);
  const auto checked = audio::_check_outputs(raw);
  ASSERT_EQ(checked.size(), 4u);
  const std::vector<std::vector<std::int64_t>> shapes{{64, 3000}, {4, 3000}, {48, 3000}, {3000}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(checked[i].first, audio::OUTPUT_CATEGORIES[i].name);
    EXPECT_EQ(checked[i].second.shape, shapes[i]);
  }
  // The expected value is narrowed from the double 1/48, which is the conversion the check has to
  // make for 64-bit input.
  EXPECT_EQ(checked[2].second.data[5], static_cast<float>(1.0 / 48.0));
  // Float input is used in place.
  EXPECT_EQ(checked[0].second.data, std::get<std::vector<float>>(entry(raw, "beat_position_probs").values).data());
}

TEST(CategoricalOutputs, FaultsNameTheFirstFailingOutput) {
  struct Case {
    const char* label;
    std::function<void(RawOutputs&)> edit;
    std::string expected;
  };
  // Captures by value because the returned edit runs after these parameters are gone. Values are
  // stored category by category, so an index below 3000 is a frame of category 0.
  const auto set = [](const char* name, std::size_t i, float v) {
    return [=](RawOutputs& r) { std::get<std::vector<float>>(entry(r, name).values)[i] = v; };
  };
  // Where two faults apply, the expected name shows which wins. Erasing from index 2 removes both
  // tempo and energy, and tempo is named. The value -0.01 also makes its frame sum to 0.74, yet it
  // is reported as invalid, not as a bad sum. For the sums, 0.249 + 0.75 is 0.001 from 1 and
  // passes, while 0.2485 + 0.75 is 0.0015 away and exceeds 0.00101.
  const std::vector<Case> cases{
      {"missing two", [](RawOutputs& r) { r.erase(r.begin() + 2, r.end()); }, "categorical_model_missing_output_tempo_probs"},
      {"no batch axis", [](RawOutputs& r) { entry(r, "beat_position_probs").shape = {64, 3000}; },
       "categorical_model_invalid_output_beat_position_probs"},
      {"2999 frames", [](RawOutputs& r) { entry(r, "beat_position_probs").shape = {1, 64, 2999}; },
       "categorical_model_invalid_output_beat_position_probs"},
      {"transposed", [](RawOutputs& r) { entry(r, "beat_position_probs").shape = {1, 3000, 64}; },
       "categorical_model_invalid_output_beat_position_probs"},
      {"energy [3000]", [](RawOutputs& r) { entry(r, "transient_energy").shape = {3000}; },
       "categorical_model_invalid_output_transient_energy"},
      {"energy NaN", set("transient_energy", 7, std::numeric_limits<float>::quiet_NaN()),
       "categorical_model_invalid_output_transient_energy"},
      {"negative", set("beat_number_probs", 3, -0.01f), "categorical_model_invalid_output_beat_number_probs"},
      {"negative zero", set("transient_energy", 3, -0.0f), "no error"},
      {"energy above 1", set("transient_energy", 3, 7.5f), "no error"},
      // Frame 0 of beat_number_probs sums to 0.999 (passes) or 0.9985 (fails).
      {"sum 0.999", set("beat_number_probs", 0, 0.249f), "no error"},
      {"sum 0.9985", set("beat_number_probs", 0, 0.2485f), "categorical_model_nonprobability_output_beat_number_probs"},
  };
  for (const auto& c : cases) {
    // A fresh window for each case keeps one edit from leaking into the next.
    RawOutputs raw = uniform_window();
    c.edit(raw);
    EXPECT_EQ(error_of([&] { audio::_check_outputs(raw); }), c.expected) << c.label;
  }
}

TEST(CategoricalWindows, StartsCoverTheGuardedTimeline) {
  struct Case {
    std::int64_t frames;
    std::size_t count;
    std::int64_t last;
  };
  // Past 3000 frames the count is 1 + ceil((F - 3000) / 1500). For 4501 that is 1 + ceil(1501 /
  // 1500) = 3, with the last start at 3000. The pairs 3000/3001 and 4500/4501 sit on either side
  // of a step.
  for (const Case& c : {Case{201, 1, 0}, Case{3000, 1, 0}, Case{3001, 2, 1500}, Case{4500, 2, 1500},
                        Case{4501, 3, 3000}, Case{60200, 40, 58500}}) {
    const auto starts = audio::window_starts(c.frames);
    EXPECT_EQ(starts.size(), c.count) << c.frames;
    EXPECT_EQ(starts.back(), c.last) << c.frames;
  }
}

// A network that answers window k (in call order) with one-hot phase
// category k, energy k + 1, and uniform other outputs; records its calls.
struct CountingNetwork {
  int calls = 0;
  // Optional hook, called with the window index while that window is being inferred. It lets a
  // test change state in the middle of a run.
  std::function<void(int)> during;
  RawOutputs operator()(const zelto_categorical_features::FeatureWindow& features) {
    EXPECT_EQ(features.shape, (std::vector<std::int64_t>{1, 1025, 3000}));
    const int k = calls++;
    if (during) during(k);
    RawOutputs r = uniform_window();
    auto& phase = std::get<std::vector<float>>(entry(r, "beat_position_probs").values);
    std::fill(phase.begin(), phase.end(), 0.0f);
    // Row k of the category-by-frame matrix is the range from k * 3000 to (k + 1) * 3000. With 64
    // rows, this network can answer at most 64 calls.
    std::fill(phase.begin() + static_cast<std::ptrdiff_t>(k * kW), phase.begin() + static_cast<std::ptrdiff_t>((k + 1) * kW), 1.0f);
    auto& energy = std::get<std::vector<float>>(entry(r, "transient_energy").values);
    std::fill(energy.begin(), energy.end(), static_cast<float>(k + 1));
    return r;
  }
};

// 1,234,800 samples are exactly 2800 hops of 441, so one more sample opens frame 2801. Adding the
// 200 guard frames gives 3001, the shortest timeline that needs a second window.
TEST(CategoricalInference, CrossfadesFollowTheRampExactly) {
  // 1,234,801 samples: F = 3001 frames, windows at 0 and 1500.
  const std::vector<float> samples(1'234'801, 0.01f);
  CountingNetwork net;
  std::vector<double> reported;
  const auto out = audio::infer_categorical_track(
      samples, std::ref(net), 44100.0, {}, [&](double v) { reported.push_back(v); });
  ASSERT_EQ(out.frame_count(), 3001u);
  EXPECT_EQ(net.calls, 2);
  EXPECT_EQ(reported, (std::vector<double>{0.5, 1.0}));
  for (std::size_t t = 0; t < 1500; ++t) {  // the first window alone
    EXPECT_EQ(out.transient_energy[t], 1.0f);
    EXPECT_EQ(out.beat_position_probs(0, t), 1.0f);
  }
  // The expected values repeat the weighted sum and the division in the same float steps, because
  // the comparison is exact. At j = 0 the second window has weight 0 and the energy is 1; at j =
  // 750 both weights are 0.5 and it is 1.5.
  for (std::size_t j = 0; j < 1500; ++j) {  // the overlap, in float arithmetic
    const float ramp = static_cast<float>(j) / 1500.0f;
    const float fade = 1.0f - ramp;
    const float weight = fade + ramp;
    const float energy = (1.0f * fade + 2.0f * ramp) / weight;
    ASSERT_EQ(out.transient_energy[1500 + j], energy) << j;
    ASSERT_EQ(out.beat_position_probs(0, 1500 + j), (1.0f * fade) / weight) << j;
    ASSERT_EQ(out.beat_position_probs(1, 1500 + j), (1.0f * ramp) / weight) << j;
  }
  // Frame 3000 is the first one past window 0. The last window does not fade out, since no window
  // follows it.
  EXPECT_EQ(out.transient_energy[3000], 2.0f);  // the second window alone
  EXPECT_EQ(out.beat_position_probs(1, 3000), 1.0f);
}

TEST(CategoricalInference, RefusesBadTracksAndStopsOnCancellation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In turn: an empty track, a NaN sample, and a sample rate other than 44100.
  for (const auto& [samples, rate] : std::vector<std::pair<std::vector<float>, double>>{
           {{}, 44100.0}, {{0.1f, nan}, 44100.0}, {{0.1f}, 48000.0}}) {
    CountingNetwork net;
    bool asked = false;
    EXPECT_EQ(error_of([&] {
                // The callback records that it was asked and also requests cancellation. If the
                // audio were checked later, the error would be the cancellation one and `asked`
                // would be true.
                audio::infer_categorical_track(samples, std::ref(net), rate, [&] { return asked = true; });
              }),
              "invalid_categorical_track_audio");
    EXPECT_EQ(net.calls, 0);
    EXPECT_FALSE(asked);
  }
  // 40 s gives 4000 frames plus 200 of guard. 4200 is more than 3000 and no more than 4500, hence
  // two windows.
  const std::vector<float> samples(44100 * 40, 0.01f);  // 2 windows
  CountingNetwork net;
  int reports = 0;
  EXPECT_EQ(error_of([&] {
              audio::infer_categorical_track(samples, std::ref(net), 44100.0, [] { return true; }, [&](double) { ++reports; });
            }),
            "categorical_inference_cancelled");
  EXPECT_EQ(net.calls, 0);
  EXPECT_EQ(reports, 0);
  // A cancellation that arrives during the last window does not stop the call.
  std::atomic<bool> stop = false;
  CountingNetwork late;
  // Sets the flag during window 1, the last. The flag is tested before each window, so no test is
  // left to see it.
  late.during = [&](int k) { stop = k == 1; };
  EXPECT_NO_THROW(audio::infer_categorical_track(samples, std::ref(late), 44100.0, [&] { return stop.load(); }));
  EXPECT_EQ(late.calls, 2);
}

TEST(CategoricalGuardTimeline, FileSecondsAndContextStart) {
  // The odd digits come from float rounding and are compared exactly. Frame 199 becomes 1.99f,
  // slightly above 1.99, so subtracting 2 gives -0.00999999046 instead of -0.01.
  EXPECT_EQ(audio::_native_file_seconds(std::vector<double>{0, 199, 200, 201, 250, 12345}),
            (std::vector<double>{-2.0, -0.009999990463256836, 0.0, 0.009999990463256836, 0.5, 121.44999694824219}));
  EXPECT_TRUE(audio::_native_file_seconds({}).empty());
  // In {-0.2, 0.3} half the gap is 0.25, so the early beat stays; in {-0.4, 0.3} it is 0.35 and
  // the beat is dropped. A distance of exactly half, as in {-0.25, 0.25}, keeps it. When every
  // beat lies before 0 the last one is kept, so the index stays within a non-empty list.
  const std::vector<std::pair<std::vector<double>, std::size_t>> cases{
      {{-0.2, 0.3, 0.8}, 0}, {{-0.4, 0.3, 0.8}, 1}, {{-0.25, 0.25, 0.75}, 0}, {{-1.0, -0.1, 0.5}, 1},
      {{-1.0, -0.5, 0.1}, 2}, {{0.1, 0.6}, 0}, {{}, 0}, {{-3.0}, 0}, {{-3.0, -2.0, -1.0}, 2}};
  for (const auto& [times, cut] : cases) EXPECT_EQ(audio::_grid_context_start(times), cut) << times.size();
}

TEST(CategoricalGuardTimeline, WeakMeterReanchorsTheFixedCandidate) {
  // None of these values is -0.1 or 4, so the checks on the re-anchored grid can pass only if the
  // fields were really replaced.
  const zelto_categorical_grid::FixedCategoricalGrid fixed{120.00000000000001, 0.5, 0.5, 12, 0.9, 3};
  const std::vector<double> times{-0.1, 0.4, 0.9};
  // The first beat has position 2, yet it becomes the bar start below: with weak meter support the
  // decoded positions do not decide the anchor.
  const std::vector<double> positions{2, 3, 1};
  const std::vector<double> energy(200, 0.0);  // nothing audible: the first candidate
  EXPECT_FALSE(audio::_fixed_candidate_after_meter_support(std::nullopt, times, positions, energy,
                                                           std::vector<float>{0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(audio::_fixed_candidate_after_meter_support(fixed, {}, {}, energy, {}), fixed);
  // Support exactly at the limit keeps the candidate. 0.82f is about 0.81999999, so comparing it
  // with the double 0.82 would re-anchor here.
  EXPECT_EQ(audio::_fixed_candidate_after_meter_support(fixed, std::vector<double>{0.4}, std::vector<double>{1}, energy,
                                                        std::vector<float>{0.82f}),
            fixed);
  const auto weak = audio::_fixed_candidate_after_meter_support(fixed, times, positions, energy,
                                                                std::vector<float>{0.81f, 0.81f, 0.81f});
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->anchor_seconds, -0.1);
  EXPECT_EQ(weak->first_bar_seconds, -0.1);
  EXPECT_EQ(weak->beats_per_bar, 4);
  // Re-anchoring changes where bars start and their length, but leaves the tempo and the match
  // count alone.
  EXPECT_EQ(weak->bpm, fixed.bpm);
  EXPECT_EQ(weak->matched_beats, fixed.matched_beats);
}

// ---- The pipeline driven by an oracle network -------------------------------------------

// Answers each window (in call order: windows start every 1500 frames) with
// the slice of ideal outputs laid on the guarded timeline.
struct OracleNetwork {
  // Must hold at least 3000 frames from the last window's start, because the copies below do not
  // check the length.
  categorical_test::IdealOutputs ideal;
  int calls = 0;
  RawOutputs operator()(const zelto_categorical_features::FeatureWindow&) {
    const std::size_t start = 1500 * static_cast<std::size_t>(calls++);
    RawOutputs r;
    const auto slice = [&](const FloatMatrix& m, const char* name) {
      std::vector<float> v(m.rows * kW);
      // The matrix is stored by category, so each row is cut separately and the pieces are laid
      // end to end as the [1, rows, 3000] shape requires.
      for (std::size_t c = 0; c < m.rows; ++c) std::copy_n(m.row(c) + start, kW, v.begin() + static_cast<std::ptrdiff_t>(c * kW));
      r.emplace_back(name, RawOutput{{1, static_cast<std::int64_t>(m.rows), 3000}, std::move(v)});
    };
    slice(ideal.phase, "beat_position_probs");
    slice(ideal.beat_number, "beat_number_probs");
    slice(ideal.tempo, "tempo_probs");
    r.emplace_back("transient_energy",
                   RawOutput{{1, 3000}, std::vector<float>(ideal.energy.begin() + static_cast<std::ptrdiff_t>(start),
                                                           ideal.energy.begin() + static_cast<std::ptrdiff_t>(start + kW))});
    return r;
  }
};

struct Track {
  const char* label;
  std::vector<categorical_test::IdealBeat> beats;  // guarded frames
  double seconds;
};

TEST(CategoricalPipeline, OracleNetworkGivesTheKnownBeatsAndTempo) {
  // For tracks longer than one window, the last one ends less than 1500 frames past the timeline,
  // so 3000 is ample.
  const std::size_t slack = 3000;  // the last window reaches past the track
  std::vector<double> step_periods;
  for (int k = 0; k < 60; ++k) step_periods.push_back(k < 28 ? 50.0 : 60.0);  // 120 then 100 BPM
  for (int k = 0; k < 80; ++k) step_periods.push_back(60.0);
  const std::vector<Track> tracks{
      {"120 BPM 4/4", categorical_test::constant_beats(50.0, 7000 + slack, 225.0), 68.0},
      {"110 BPM 3/4", categorical_test::constant_beats(6000.0 / 110.0, 7000 + slack, 230.0, 3), 65.0},
      {"step 120 to 100", categorical_test::beats_from_periods(step_periods, 140.0), 70.0},
  };
  for (const Track& track : tracks) {
    SCOPED_TRACE(track.label);
    const auto n = static_cast<std::size_t>(track.seconds * 44100.0);
    // The guard plus the hops of 441 samples, rounded up. For 68 s, 2,998,800 samples give 6800
    // hops and 7000 frames, which takes 4 windows.
    const std::size_t frames = 200 + (n + 440) / 441;
    OracleNetwork net{categorical_test::ideal_outputs(track.beats, frames + slack)};
    std::vector<float> samples(n, 0.05f);
    std::vector<double> reported;
    const auto result = audio::analyze_categorical_audio(samples, std::ref(net), 44100.0, {},
                                                         [&](double v) { reported.push_back(v); });
    EXPECT_EQ(static_cast<std::size_t>(net.calls), audio::window_starts(static_cast<std::int64_t>(frames)).size());
    // The driver agrees with the stages run directly on the unwindowed outputs.
    categorical_test::IdealOutputs direct = categorical_test::ideal_outputs(track.beats, frames);
    const auto chain = categorical_test::run_chain(direct, result.coverage_seconds);
    EXPECT_EQ(result.beats_seconds, chain.beat_seconds);
    EXPECT_EQ(result.beat_positions, chain.positions);
    EXPECT_EQ(result.meters, chain.meters);
    EXPECT_EQ(result.bpm, chain.bpm);
    ASSERT_TRUE(result.grid_mode);
    EXPECT_EQ(result.grid_mode->to_json(), chain.grid_mode.to_json());
    EXPECT_EQ(result.tempo_fit_beats_seconds, chain.fit_times);
    // Every true beat inside the track is found within one frame.
    std::size_t inside = 0;
    for (const auto& b : track.beats) {
      const double t = (b.frame - 200.0) / 100.0;
      if (t < 0.0 || t >= track.seconds) continue;
      ++inside;
      // The tolerance is a hair over one 10 ms frame, to absorb the float rounding in the
      // conversion to file seconds.
      const auto near = std::find_if(result.beats_seconds.begin(), result.beats_seconds.end(),
                                     [&](double s) { return std::fabs(s - t) <= 0.0100001; });
      EXPECT_NE(near, result.beats_seconds.end()) << t;
    }
    // Each true beat was found above, and true beats lie far more than two frames apart, so equal
    // counts also rule out extra beats.
    EXPECT_EQ(result.beats_seconds.size(), inside);
    // The guard frames are gone from the result: energy starts at the file's first sample.
    EXPECT_EQ(result.transient_energy.size(), (n + 440) / 441);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 1.0);
    // Progress may repeat a value but must not go back, even where one stage hands over to the
    // next.
    for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_LE(reported[i - 1], reported[i]);
    EXPECT_TRUE(std::find(reported.begin(), reported.end(), 0.65) != reported.end());
    EXPECT_TRUE(std::find(reported.begin(), reported.end(), 0.95) != reported.end());
  }
}

TEST(CategoricalPipeline, SilentAndBeatlessTracks) {
  CountingNetwork net;
  std::vector<double> reported;
  std::vector<float> silent(44100, 0.0f);
  // Negative zero compares equal to 0, so the track must still count as silent.
  silent[7] = -0.0f;
  const auto quiet = audio::analyze_categorical_audio(silent, std::ref(net), 44100.0, {},
                                                      [&](double v) { reported.push_back(v); });
  // Silence skips the network altogether and reports completion once, with zero energy for its
  // 44100 / 441 = 100 frames.
  EXPECT_EQ(net.calls, 0);
  EXPECT_EQ(reported, std::vector<double>{1.0});
  EXPECT_EQ(quiet.transient_energy, std::vector<float>(100, 0.0f));
  EXPECT_EQ(quiet.coverage_seconds, 1.0);
  EXPECT_FALSE(quiet.bpm || quiet.grid_mode || quiet.tempo_fit || quiet.inconclusive_reason);
  // Cancellation is tested before the shortcut for silence, so even a silent track can be
  // cancelled.
  EXPECT_EQ(error_of([&] { audio::analyze_categorical_audio(silent, std::ref(net), 44100.0, [] { return true; }); }),
            "categorical_inference_cancelled");

  // A network that never commits to a phase: no beats, no grid, the energy kept.
  const std::vector<float> tone(44100 * 20, 0.05f);
  const auto flat = [](const zelto_categorical_features::FeatureWindow&) { return uniform_window(); };
  // Leaves cancellation and progress at their defaults, so empty callbacks have to be accepted.
  const auto r = audio::analyze_categorical_audio(tone, flat);
  EXPECT_TRUE(r.beats_seconds.empty());
  // Unlike the silent track, a beatless one does go through the grid decision, which reports why
  // it found nothing.
  ASSERT_TRUE(r.grid_mode);
  // Comparing the text pins the field order and the number type too: the JSON library writes an
  // integer zero as 0 but a floating one as 0.0.
  EXPECT_EQ(r.grid_mode->to_json().dump(),
            R"({"mode":"unknown","fixed_alignment":0,"eligible_coverage":0,"tempo_span_percent":0,)"
            R"("stable_sections":[],"reason":"insufficient_bar_starts"})");
  EXPECT_FALSE(r.selected_fixed_grid_candidate || r.selected_tempo_curve || r.selected_grid_meter_annotations_reset);
  // 20 s is 2000 frames, and the network's constant 0.25 survives stitching and guard removal
  // unchanged.
  EXPECT_EQ(r.transient_energy, std::vector<float>(2000, 0.25f));
  EXPECT_FALSE(r.bpm);
}

}  // namespace
