#include "audio/pulsemesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <numeric>
#include <random>

#include "audio/onset.hpp"
#include "audio/pcmgate.hpp"
#include "core/fft.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using pulsemesh::EnvelopeSet;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMeshSr = 22050.0;

std::vector<double> mesh_noise(std::size_t n, unsigned seed = 9) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 0.2);
  std::vector<double> y(n);
  for (auto& v : y) v = dist(gen);
  return y;
}

// Clicks at first + k * period: a decaying 1 kHz burst, and on every fourth
// click counted from `accent` (the bar start) an added 60 Hz thump.
std::vector<double> click_track(double seconds, double bpm, double first, int accent = -1) {
  std::vector<double> y(static_cast<std::size_t>(seconds * kMeshSr), 0.0);
  const double period = 60.0 / bpm;
  for (int k = 0;; ++k) {
    const double t0 = first + k * period;
    const auto s0 = static_cast<std::size_t>(std::ceil(t0 * kMeshSr));
    if (s0 >= y.size()) break;
    const bool bar = accent >= 0 && (k - accent) % 4 == 0;
    for (std::size_t i = s0; i < y.size() && i < s0 + 2205; ++i) {
      const double t = static_cast<double>(i) / kMeshSr - t0;
      double v = 0.3 * std::sin(2 * std::numbers::pi * 1000 * t) * std::exp(-t * 80);
      if (bar) v += 0.9 * std::sin(2 * std::numbers::pi * 60 * t) * std::exp(-t * 20);
      y[i] += v;
    }
  }
  return y;
}

// ---------------------------------------------------------------------------
// Comb score

TEST(CombScore, WorkedExamples) {
  std::vector<double> env(40, 0.0);
  for (int f = 0; f < 40; f += 4) env[static_cast<std::size_t>(f)] = 1.0;
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 1.0, 0.0), 1.0);     // 10 pulses on the ones
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.125, 1.0, 0.0), 0.5);   // 9 pulses half way
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 1.0, 0.25), 0.0);    // read one frame later
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 3.0, 0.0), -kInf);   // 3 pulses
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 2.5, 0.0), 0.5);     // frames 0, 10, 20, 30
  EXPECT_EQ(pulsemesh::_comb_score(std::vector<double>(3, 1.0), 4.0, 0.0, 0.1, 0.0), -kInf);
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 0.0, 0.0), -kInf);
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, -1.0, 0.0), -kInf);
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, std::nan(""), 0.0), -kInf);  // one pulse at most

  // 21 frames: pulses at 2, 4, ... 20; the last frame is dropped.
  std::vector<double> ramp(21);
  std::iota(ramp.begin(), ramp.end(), 0.0);
  EXPECT_EQ(pulsemesh::_comb_score(ramp, 2.0, 0.0, 1.0, 1.0), 10.0);  // mean of 2 .. 18

  // More than 4000 pulses: exactly the first 4000 are averaged.
  const double fps = 43.06640625;
  std::vector<double> long_ramp(static_cast<std::size_t>(60 * fps));
  std::iota(long_ramp.begin(), long_ramp.end(), 0.0);
  double sum = 0.0;
  for (int k = 0; k < 4000; ++k) sum += k * 0.01 * fps;  // the ramp reads back the position
  EXPECT_NEAR(pulsemesh::_comb_score(long_ramp, fps, 0.0, 0.01, 0.0), sum / 4000, 1e-9);
  // Default time correction is the outboard one.
  EXPECT_EQ(pulsemesh::_comb_score(env, 4.0, 0.0, 1.0), pulsemesh::_comb_score(env, 4.0, 0.0, 1.0, 0.023219954648526078));
}

TEST(Normalise, ScalesOrZeroes) {
  using V = std::vector<double>;
  EXPECT_EQ(pulsemesh::_normalise(V{2, 4, 6}), (V{0.0, 0.5, 1.0}));
  EXPECT_EQ(pulsemesh::_normalise(V{-1, 1}), (V{0.0, 1.0}));
  EXPECT_EQ(pulsemesh::_normalise(V{3, 3, 3}), (V{0.0, 0.0, 0.0}));
  const V with_inf = pulsemesh::_normalise(V{-kInf, 1.0, 2.0});
  EXPECT_TRUE(std::all_of(with_inf.begin(), with_inf.end(), [](double v) { return std::isnan(v); }));
  EXPECT_THROW(pulsemesh::_normalise(V{}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Preparation, low-pass, envelopes

TEST(Prepare, MixCutAndScale) {
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> rows(200000, 2);
  rows.col(0).setConstant(1.0);
  rows.col(1).setConstant(3.0);
  const auto mixed = pulsemesh::_prepare(rows, kMeshSr);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, std::vector<double>(200000, 1.0));  // 2.0 per sample, scaled by its peak

  std::vector<double> long_y(90 * 22050, 0.1);
  long_y[1000] = -0.4;
  long_y[65 * 22050] = 50.0;  // a loud peak after the first 60 s does not count
  const auto cut = pulsemesh::_prepare(long_y, kMeshSr);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 1323000u);
  EXPECT_EQ((*cut)[1000], -1.0);
  EXPECT_EQ((*cut)[2000], 0.25);
  EXPECT_EQ(pulsemesh::_prepare(std::vector<double>(3000000, 0.1), 44100.0).value().size(), 2646000u);

  EXPECT_TRUE(pulsemesh::_prepare(mesh_noise(176400), kMeshSr).has_value());  // exactly 8.0 s
  EXPECT_FALSE(pulsemesh::_prepare(mesh_noise(176399), kMeshSr).has_value());
  EXPECT_FALSE(pulsemesh::_prepare(std::vector<double>(200000, 0.0), kMeshSr).has_value());
  EXPECT_FALSE(pulsemesh::_prepare(std::vector<double>(200000, 5e-9), kMeshSr).has_value());
  EXPECT_FALSE(pulsemesh::_prepare(std::vector<double>{}, kMeshSr).has_value());
  const std::vector<float> f32(200000, 0.5f);
  EXPECT_EQ(*pulsemesh::_prepare(f32, kMeshSr), std::vector<double>(200000, 1.0));
}

TEST(LowPass, BrickWallWithoutDelay) {
  EXPECT_EQ(pulsemesh::_low_pass(std::vector<double>{1, 2, 3, 4, 5, 6, 7}, kMeshSr, 200.0),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  const auto y = mesh_noise(22050);
  EXPECT_EQ(pulsemesh::_low_pass(y, kMeshSr, 0.0), y);

  // 1 Hz per bin: bins up to 200 stay, the rest go.
  std::vector<double> mix(22050), slow(22050);
  for (std::size_t i = 0; i < mix.size(); ++i) {
    slow[i] = std::sin(2 * std::numbers::pi * 100.0 * i / kMeshSr);
    mix[i] = slow[i] + std::sin(2 * std::numbers::pi * 1000.0 * i / kMeshSr);
  }
  const auto out = pulsemesh::_low_pass(mix, kMeshSr, 200.0);
  ASSERT_EQ(out.size(), mix.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], slow[i], 1e-9);
  const auto spectrum = fft::rfft(std::span<const double>(pulsemesh::_low_pass(y, kMeshSr, 200.0)));
  EXPECT_GT(std::abs(spectrum[200]), 1e-3);  // the bin at the cut-off stays
  EXPECT_LT(std::abs(spectrum[201]), 1e-9);
  EXPECT_EQ(pulsemesh::_low_pass(mesh_noise(22051), kMeshSr, 200.0).size(), 22051u);
}

TEST(Envelopes, BuiltinPathAndFrameRates) {
  const auto y = mesh_noise(10 * 22050);
  const auto env = pulsemesh::_onset_envelope(y, kMeshSr);
  EXPECT_EQ(env.fps, 43.06640625);
  EXPECT_EQ(env.values, onset::onset_strength(y, kMeshSr));
  EXPECT_EQ(pulsemesh::_onset_envelope(y, kMeshSr, false, 256).fps, 86.1328125);
  EXPECT_FALSE(pulsemesh::_has_outboard());
  for (auto backend : {"auto", "outboard", "builtin", "other"}) EXPECT_EQ(pulsemesh::_onset_center(backend), 0.0);
  EXPECT_THROW(pulsemesh::_onset_envelope(y, kMeshSr, false, 512, "outboard"), pulsemesh::OutboardUnavailable);

  const auto set = pulsemesh::_envelopes(y, kMeshSr);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->full, env.values);
  EXPECT_EQ(set->low, onset::onset_strength(pulsemesh::_low_pass(y, kMeshSr, 200.0), kMeshSr));
  EXPECT_EQ(set->fps, 43.06640625);
  EXPECT_EQ(set->center, 0.0);
  // The joint path: one transform, the low band as a mask of the same spectrogram.
  const auto joint = pulsemesh::_envelopes(y, kMeshSr, 512, "builtin", true);
  const auto both = onset::onset_strengths(y, kMeshSr);
  EXPECT_EQ(joint->full, both.full);
  EXPECT_EQ(joint->low, both.low);
  // "outboard" while absent: no value, no error.
  EXPECT_FALSE(pulsemesh::_envelopes(y, kMeshSr, 512, "outboard").has_value());
  // 16 frames are the least.
  EXPECT_FALSE(pulsemesh::_envelopes(mesh_noise(7679), kMeshSr).has_value());
  EXPECT_TRUE(pulsemesh::_envelopes(mesh_noise(7680), kMeshSr).has_value());
}

TEST(Envelopes, OutboardBackendWhenPresent) {
  int calls = 0;
  pulsemesh::ScopedOutboardLoader loader([&] {
    return pulsemesh::OutboardOnset([&](std::span<const double> y, double sr, int hop, int n_fft) {
      ++calls;
      EXPECT_EQ(n_fft, 1024);
      auto env = onset::onset_strength(y, sr, {.hop = hop});
      for (auto& v : env) v += 1.0;  // recognisably its own
      return env;
    });
  });
  const auto y = mesh_noise(10 * 22050);
  EXPECT_TRUE(pulsemesh::_has_outboard());
  EXPECT_EQ(pulsemesh::_onset_center("auto"), 0.023219954648526078);
  EXPECT_EQ(pulsemesh::_onset_center("outboard"), pulsemesh::FRAME_CENTER);
  EXPECT_EQ(pulsemesh::_onset_center("builtin"), 0.0);
  EXPECT_EQ(pulsemesh::_onset_center("other"), 0.0);
  // "auto" with joint while present: the separate path with the outboard backend.
  const auto set = pulsemesh::_envelopes(y, kMeshSr, 512, "auto", true);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(set->center, pulsemesh::FRAME_CENTER);
  EXPECT_GE(set->full[0], 1.0);
  // "builtin" never calls it.
  (void)pulsemesh::_envelopes(y, kMeshSr, 512, "builtin");
  EXPECT_EQ(calls, 2);
}

TEST(Envelopes, OutboardFailures) {
  const auto y = mesh_noise(10 * 22050);
  {
    // A part of it missing at computation time: "auto" falls back to the built-in backend.
    pulsemesh::ScopedOutboardLoader loader([] {
      return pulsemesh::OutboardOnset(
          [](std::span<const double>, double, int, int) -> std::vector<double> { throw pulsemesh::OutboardUnavailable(); });
    });
    EXPECT_EQ(pulsemesh::_onset_envelope(y, kMeshSr).values, onset::onset_strength(y, kMeshSr));
    EXPECT_THROW(pulsemesh::_onset_envelope(y, kMeshSr, false, 512, "outboard"), pulsemesh::OutboardUnavailable);
  }
  {
    // Any other failure reaches the caller of the envelope, and makes the set no value.
    pulsemesh::ScopedOutboardLoader loader([] {
      return pulsemesh::OutboardOnset(
          [](std::span<const double>, double, int, int) -> std::vector<double> { throw std::runtime_error("broken"); });
    });
    EXPECT_THROW(pulsemesh::_onset_envelope(y, kMeshSr), std::runtime_error);
    EXPECT_FALSE(pulsemesh::_envelopes(y, kMeshSr).has_value());
  }
  {
    // Running out of memory is not swallowed.
    pulsemesh::ScopedOutboardLoader loader([] {
      return pulsemesh::OutboardOnset(
          [](std::span<const double>, double, int, int) -> std::vector<double> { throw std::bad_alloc(); });
    });
    EXPECT_THROW(pulsemesh::_envelopes(y, kMeshSr), std::bad_alloc);
  }
  {
    // A loader that fails for another reason than absence.
    pulsemesh::ScopedOutboardLoader loader([]() -> pulsemesh::OutboardOnset { throw std::runtime_error("bad install"); });
    EXPECT_THROW(pulsemesh::_has_outboard(), std::runtime_error);
    EXPECT_FALSE(pulsemesh::_envelopes(y, kMeshSr, 512, "auto", true).has_value());
  }
}

// ---------------------------------------------------------------------------
// Beat phase

// An envelope set at 192 frames per second: at 120 BPM with 96 probes,
// probe i reads frame i of every beat, so `beat` (96 values) sets the
// scores directly. The low band is flat unless given (values exactly
// representable, so that equal pulses average to exactly equal scores).
EnvelopeSet probe_set(const std::vector<double>& beat, const std::vector<double>& low_beat = {}) {
  EnvelopeSet set;
  set.fps = 192.0;
  for (int rep = 0; rep < 20; ++rep) {
    set.full.insert(set.full.end(), beat.begin(), beat.end());
    if (low_beat.empty()) {
      set.low.insert(set.low.end(), beat.size(), 0.5);
    } else {
      set.low.insert(set.low.end(), low_beat.begin(), low_beat.end());
    }
  }
  set.center = 0.0;
  return set;
}

std::optional<double> phase_of(const EnvelopeSet& set, double bpm = 120.0, int probes = 96) {
  static const std::vector<double> samples(10, 0.0);
  return pulsemesh::refine_phase(samples, kMeshSr, bpm, {.probes = probes, ._samples = &samples, ._envs = &set});
}

TEST(RefinePhase, ParabolaAroundTheBestProbe) {
  std::vector<double> beat(96, 0.0);
  beat[9] = 0.5;
  beat[10] = 1.0;
  beat[11] = 0.75;
  // denom = -0.75, delta = 1/6: 10 * step + step / 6.
  EXPECT_NEAR(phase_of(probe_set(beat)).value(), 0.05295138888888888, 1e-12);

  std::vector<double> first(96, 0.0), last(96, 0.0);
  first[0] = 1.0;
  first[1] = 0.9;
  last[95] = 1.0;
  last[94] = 0.9;
  EXPECT_EQ(phase_of(probe_set(first)).value(), 0.0);
  EXPECT_NEAR(phase_of(probe_set(last)).value(), 95 * (0.5 / 96), 1e-12);
  // A flat full band leaves the low band to decide; both flat give 0.0.
  std::vector<double> low(96, 0.0);
  low[40] = 1.0;
  EXPECT_NEAR(phase_of(probe_set(std::vector<double>(96, 0.25), low)).value(), 40 * (0.5 / 96), 1e-12);
  EXPECT_EQ(phase_of(probe_set(std::vector<double>(96, 0.25))).value(), 0.0);
  // With 1 or 2 probes the phase is never refined.
  EXPECT_EQ(phase_of(probe_set(beat), 120.0, 1).value(), 0.0);
}

TEST(RefinePhase, UnscorableProbesGiveTheFirstProbe) {
  std::vector<double> beat(96, 0.0);
  beat[50] = 1.0;
  EnvelopeSet set = probe_set(beat);
  set.low.resize(16);  // too short for four pulses at any offset: -inf everywhere
  EXPECT_EQ(phase_of(set).value(), 0.0);
}

TEST(RefinePhase, TempoAndRateChecks) {
  std::vector<double> beat(96, 0.0);
  beat[30] = 1.0;
  const EnvelopeSet set = probe_set(beat);
  static const std::vector<double> samples(10, 0.0);
  auto run = [&](double bpm, double sr) {
    return pulsemesh::refine_phase(samples, sr, bpm, {._samples = &samples, ._envs = &set});
  };
  for (double bpm : {19.9, 300.1, std::nan(""), kInf, -kInf}) EXPECT_FALSE(run(bpm, kMeshSr).has_value()) << bpm;
  EXPECT_FALSE(run(120.0, kInf).has_value());
  EXPECT_FALSE(run(120.0, std::nan("")).has_value());
  EXPECT_TRUE(run(20.0, kMeshSr).has_value());
  EXPECT_TRUE(run(300.0, kMeshSr).has_value());
  EXPECT_TRUE(run(120.0, -5.0).has_value());  // no other condition on sr
  // Text that reads as a number is parsed by the caller.
  EXPECT_TRUE(run(textfmt::parse_double("128").value(), kMeshSr).has_value());
  // Too short or silent audio without prepared samples: no value.
  EXPECT_FALSE(pulsemesh::refine_phase(std::vector<double>(1000, 0.1), kMeshSr, 120.0).has_value());
  EXPECT_FALSE(pulsemesh::refine_phase(std::vector<double>(300000, 0.0), kMeshSr, 120.0).has_value());
}

TEST(RefinePhase, FindsTheClicksOfARealDecode) {
  // 120 BPM clicks from 0.25 s, encoded, decoded, analysed.
  using namespace audio_fixtures;
  const auto file = make_audio(Container::flac, clicks(120.0, 20.0, 44100, 0.25), {.stem = "clicks120"});
  const auto audio = pcmgate::load_audio(file);
  const auto phase = pulsemesh::refine_phase(audio.samples, audio.sample_rate, 120.0);
  ASSERT_TRUE(phase.has_value());
  EXPECT_NEAR(*phase, 0.25, 0.012);  // within half a hop
  const auto grid = pulsemesh::apply_grid(audio.samples, audio.sample_rate, 120.0, {.engine_first_beat = 1.75});
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(grid->beat_phase, *phase);
  EXPECT_EQ(grid->bar_phase, 3);
  EXPECT_EQ(grid->first_beat, *phase + 3 * 0.5);
}

// ---------------------------------------------------------------------------
// Bar choice and the grid

TEST(ChooseBarPhase, AnchorSnapsToTheNearestBeat) {
  const std::vector<double> none;
  auto bar = [&](std::optional<double> anchor) {
    return pulsemesh::choose_bar_phase(none, kMeshSr, 0.25, 120.0, {.engine_first_beat = anchor});
  };
  EXPECT_EQ(bar(1.5), 2);    // 2.5 goes to 2
  EXPECT_EQ(bar(2.0), 0);    // 3.5 goes to 4
  EXPECT_EQ(bar(0.0), 0);    // -0.5 goes to 0
  EXPECT_EQ(bar(-0.25), 3);  // -1 modulo 4
  EXPECT_EQ(bar(textfmt::parse_double("1.5").value()), 2);
  EXPECT_EQ(bar(1e300), 0);  // huge but finite: an even multiple of 4
  // No nearest integer: the anchor is ignored and the low band decides
  // (here no samples: class 0). An infinite anchor no longer raises.
  EXPECT_EQ(bar(std::nan("")), 0);
  EXPECT_EQ(bar(kInf), 0);
  EXPECT_EQ(bar(-kInf), 0);
  EXPECT_THROW(pulsemesh::choose_bar_phase(none, kMeshSr, 0.25, 0.0), std::domain_error);
}

TEST(ChooseBarPhase, LowBandCombOverWholeBars) {
  // Accented (60 Hz) beats on the third beat of every bar after the phase.
  const auto y = click_track(30.0, 120.0, 0.1, 2);
  EXPECT_EQ(pulsemesh::choose_bar_phase(y, kMeshSr, 0.1, 120.0), 2);
  // An anchor that cannot be used falls back to the same choice.
  EXPECT_EQ(pulsemesh::choose_bar_phase(y, kMeshSr, 0.1, 120.0, {.engine_first_beat = kInf}), 2);
  EXPECT_EQ(pulsemesh::choose_bar_phase(y, kMeshSr, 0.1, 120.0, {.engine_first_beat = 0.1}), 0);
  const auto grid = pulsemesh::apply_grid(y, kMeshSr, 120.0);
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(grid->bar_phase, 2);
  EXPECT_NEAR(grid->beat_phase, 0.1, 0.012);

  // Envelopes too short for four bars at every candidate: all -inf, class 0.
  EnvelopeSet short_set;
  short_set.fps = 43.06640625;
  short_set.full.assign(100, 0.1);
  short_set.low.assign(100, 0.1);
  const std::vector<double> samples(10, 0.0);
  EXPECT_EQ(pulsemesh::choose_bar_phase(samples, kMeshSr, 0.0, 120.0, {._samples = &samples, ._envs = &short_set}), 0);
  // Later candidates that lose their fourth bar cannot win: in 8.99 s of
  // envelope, class 3 (pulses from 1.5 s) keeps three bars however strong.
  EnvelopeSet edge = short_set;
  edge.low.assign(387, 0.1);
  for (double t : {1.5, 3.5, 5.5, 7.5}) {
    const auto f = static_cast<std::size_t>(t * edge.fps);
    for (std::size_t i = f - 2; i <= f + 2; ++i) edge.low[i] = 1.0;
  }
  EXPECT_EQ(pulsemesh::_comb_score(edge.low, edge.fps, 1.5, 2.0, 0.0), -kInf);
  EXPECT_EQ(pulsemesh::choose_bar_phase(samples, kMeshSr, 0.0, 120.0, {._samples = &samples, ._envs = &edge}), 0);
}

TEST(ApplyGrid, RecordAndRejections) {
  const pulsemesh::GridRecord worked{1.75, 0.25, 3, 120.0};
  EXPECT_EQ(textfmt::dump_json(pulsemesh::to_json(worked)),
            R"({"first_beat": 1.75, "beat_phase": 0.25, "bar_phase": 3, "tempo_bpm": 120.0})");

  const auto y = click_track(20.0, 128.0, 0.3);
  const auto grid = pulsemesh::apply_grid(y, kMeshSr, 128);
  ASSERT_TRUE(grid.has_value());
  const std::string text = textfmt::dump_json(pulsemesh::to_json(*grid));
  EXPECT_NE(text.find(", \"tempo_bpm\": 128.0}"), std::string::npos) << text;
  EXPECT_EQ(grid->tempo_bpm, 128.0);
  EXPECT_EQ(grid->first_beat, grid->beat_phase + grid->bar_phase * (60.0 / 128.0));
  EXPECT_GE(grid->beat_phase, 0.0);
  EXPECT_LT(grid->beat_phase, 60.0 / 128.0);
  // The joint path gives a grid too.
  EXPECT_TRUE(pulsemesh::apply_grid(y, kMeshSr, 128, {.joint = true}).has_value());

  EXPECT_FALSE(pulsemesh::apply_grid(y, kMeshSr, 0.0).has_value());
  EXPECT_FALSE(pulsemesh::apply_grid(y, kMeshSr, 310.0).has_value());
  EXPECT_FALSE(pulsemesh::apply_grid(std::vector<double>(100000, 0.2), kMeshSr, 120.0).has_value());  // 4.5 s
  EXPECT_FALSE(pulsemesh::apply_grid(std::vector<double>(300000, 0.0), kMeshSr, 120.0).has_value());  // silent
}

}  // namespace
