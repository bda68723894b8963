/*
 * Exercises the v4 scorer from the bottom up: the pure formulas first, then window choice, the
 * individual measures, and finally the scoring of segments and whole tracks. The v6 front door
 * follows, run against a tiny hand-written model file that a fixture creates and removes, so its
 * expected energies can be worked out on paper. The last tests run the shipped model and check
 * relations between clips rather than fixed scores. Signals are synthesised from seeded generators
 * near the top, which the tests share and which make runs repeatable. Exact comparisons are used
 * where the arithmetic is fully determined, tolerances elsewhere.
 */
#include "energy/zelto_energy.hpp"

#include <gtest/gtest.h>

#include "testutil/sample_views.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "core/digest.hpp"
#include "energy/zelto_energy_v5.hpp"
#include "testutil/audio_fixtures.hpp"
#include "core/textfmt.hpp"

namespace {

namespace ze = zelto_energy;
namespace fs = std::filesystem;
// Kept as an int so that products such as 60 * kEnergySr stay whole sample counts; it converts to
// double where a rate is expected.
constexpr int kEnergySr = 22050;

using sample_views::frames_view;
using sample_views::mono_view;

// The phase starts at zero. A whole number of periods has an RMS of amp / sqrt(2), which the
// loudness test relies on.
std::vector<double> sine(std::size_t n, double hz, double amp, double sr = kEnergySr) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr);
  return out;
}

// Uniform noise in -amp..amp, so its RMS is about amp / sqrt(3). The seed makes it repeatable with
// one standard library, but the standard does not fix how the distribution draws its values, so
// expectations on it should not depend on exact samples.
std::vector<double> white(std::size_t n, double amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-amp, amp);
  std::vector<double> out(n);
  for (auto& v : out) v = dist(rng);
  return out;
}

// A drum loop: kicks on every beat at `bpm`, noise hats between, a bass tone.
std::vector<float> dance_loop(double seconds, double bpm, double gain, unsigned seed) {
  const auto n = static_cast<std::size_t>(seconds * kEnergySr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<float> out(n);
  // Samples per beat, cut to a whole number: at 128 BPM, 60 / 128 * 22050 = 10335.9 becomes 10335.
  // The kick and hat both repeat on this period.
  const auto beat = static_cast<std::size_t>(60.0 / bpm * kEnergySr);
  for (std::size_t i = 0; i < n; ++i) {
    const double t_beat = static_cast<double>(i % beat) / kEnergySr;
    // Shifting by half a beat restarts this clock midway between two kicks, which is what places
    // the hats off the beat.
    const double t_half = static_cast<double>((i + beat / 2) % beat) / kEnergySr;
    const double kick = std::sin(2.0 * std::numbers::pi * 55.0 * t_beat) * std::exp(-t_beat / 0.12);
    // The noise is drawn for each sample, even where the envelope has died away, so the random
    // sequence depends only on the seed and the sample index.
    const double hat = dist(rng) * std::exp(-t_half / 0.02) * 0.4;
    const double bass = 0.3 * std::sin(2.0 * std::numbers::pi * 82.4 * static_cast<double>(i) / kEnergySr);
    out[i] = static_cast<float>(gain * (kick + hat + bass));
  }
  return out;
}

// A quiet sustained chord without drums.
std::vector<float> quiet_pad(double seconds, double gain) {
  const auto n = static_cast<std::size_t>(seconds * kEnergySr);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kEnergySr;
    // The lowest partial, 220 Hz, lies above the 150 Hz edge of the low band, so the pad has next
    // to no bass. The last factor swells slowly between 0.6 and 1.0 over 10 s, and the peak stays
    // below 2.2 * gain.
    out[i] = static_cast<float>(gain * (std::sin(2 * std::numbers::pi * 220.0 * t) +
                                        0.7 * std::sin(2 * std::numbers::pi * 261.6 * t) +
                                        0.5 * std::sin(2 * std::numbers::pi * 329.6 * t)) *
                                (0.8 + 0.2 * std::sin(2 * std::numbers::pi * 0.1 * t)));
  }
  return out;
}

// Pins the three pure formulas with exact equality, so a change in the order of additions or in
// rounding can show up here.
TEST(V4Formulas, NormScoreAndConfidence) {
  EXPECT_EQ(ze::norm(5, 5, 5), 0.0);
  EXPECT_EQ(ze::norm(-30, -24, -1), 0.0);
  EXPECT_EQ(ze::norm(0, -24, -1), 1.0);
  // Halfway through the range: (-12.5 + 24) / 23 = 0.5.
  EXPECT_EQ(ze::norm(-12.5, -24, -1), 0.5);
  EXPECT_EQ(ze::norm(HUGE_VAL, 0, 1), 1.0);
  // NaN has to pass through the clipping, so that a broken measurement is not turned into a
  // plausible 0 or 1.
  EXPECT_TRUE(std::isnan(ze::norm(std::nan(""), 0, 1)));

  struct Case { std::array<double, 5> s; double want; };
  // The signals are in the order loudness, onset drive, low end, contrast, bass share, and the
  // score is 1 + 9 * the weighted sum. The last row gives 0.03 + 0.14 + 0.06 + 0.12 + 0.25 = 0.60,
  // hence 6.4. Bass share alone gives 3.25 and reads 3.2, while 0.75 throughout gives 7.75 and
  // reads 7.8: exact ties go to the even digit.
  for (const auto& c : std::vector<Case>{{{0, 0, 0, 0, 0}, 1.0},
                                         {{1, 1, 1, 1, 1}, 10.0},
                                         {{0.5, 0.5, 0.5, 0.5, 0.5}, 5.5},
                                         {{1, 0, 0, 0, 0}, 2.3},
                                         {{0, 1, 0, 0, 0}, 4.2},
                                         {{0, 0, 0, 0, 1}, 3.2},
                                         {{0.75, 0.75, 0.75, 0.75, 0.75}, 7.8},
                                         {{0.2, 0.4, 0.6, 0.8, 1.0}, 6.4}}) {
    EXPECT_EQ(ze::score_from_signals(c.s[0], c.s[1], c.s[2], c.s[3], c.s[4]), c.want);
  }
  EXPECT_TRUE(std::isnan(ze::score_from_signals(std::nan(""), 0, 0, 0, 0)));

  EXPECT_EQ(ze::energy_confidence(30.0, 0.5, 0.5, 0.5, 0.5, 0.5), 0.55);
  EXPECT_EQ(ze::energy_confidence(29.99, 0.5, 0.5, 0.5, 0.5, 0.5), 0.40);
  // The long decimals are what is left after subtracting 0.10 in binary floating point; the
  // confidence is not rounded at this level.
  EXPECT_EQ(ze::energy_confidence(30.0, 1.0, 0.5, 0.5, 0.5, 0.5), 0.45000000000000007);
  EXPECT_EQ(ze::energy_confidence(30.0, 1.0, 0.0, 0.5, 0.5, 0.5), 0.3500000000000001);
  EXPECT_EQ(ze::energy_confidence(30.0, 1.0, 0.0, 1.0, 0.5, 0.5), 0.2500000000000001);
  // Five pinned signals would take 0.55 down to 0.05, so the floor of 0.25 applies.
  EXPECT_EQ(ze::energy_confidence(30.0, 1, 0, 1, 0, 1), 0.25);
  EXPECT_EQ(ze::energy_confidence(10.0, 0.0, 0.5, 0.5, 0.5, 0.5), 0.30000000000000004);
  // Only exact 0 and 1 count as pinned; values very close to them cost nothing. A NaN signal,
  // tested two lines below, is not pinned either.
  EXPECT_EQ(ze::energy_confidence(30.0, 0.0001, 0.9999, 0.5, 0.5, 0.5), 0.55);
  EXPECT_EQ(ze::energy_confidence(30.0, 0.5, 0.5, 0.5, 0.5), 0.55);  // bass share left out
  EXPECT_EQ(ze::energy_confidence(30.0, std::nan(""), 0.5, 0.5, 0.5, 0.5), 0.55);
}

TEST(V4Window, MixdownAndBodyWindow) {
  // Opposite channels cancel exactly, which tells a true mean from picking one channel.
  std::vector<float> lr(2 * 1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    lr[2 * i] = 1.0f;
    lr[2 * i + 1] = -1.0f;
  }
  for (double v : ze::_as_mono(frames_view<float>(lr, 2))) EXPECT_EQ(v, 0.0);

  // 992,250 samples are exactly 45 s, the shortest track that holds the full 15 s to 45 s window:
  // start 15 * 22050 = 330750, length 30 * 22050 = 661500.
  std::vector<double> track(992250, 0.0);
  auto body = ze::select_body_window(track, kEnergySr);
  ASSERT_TRUE(body);
  // The window is a view into the track, not a copy, so the pointer difference is its start sample
  // and the track must outlive the span.
  EXPECT_EQ(body->data() - track.data(), 330750);
  EXPECT_EQ(body->size(), 661500u);
  // One sample short of 45 s switches to the fallback, from 3 s (sample 66150) to the end: 992249
  // - 66150 = 926099 samples, longer than the regular window.
  body = ze::select_body_window(std::span(track).first(992249), kEnergySr);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data() - track.data(), 66150);
  EXPECT_EQ(body->size(), 926099u);
  // 11 s less the 3 s start leaves exactly the 8 s minimum, 176400 samples; one sample less gives
  // no value. The 60,000-sample case ends before the 3 s start is even reached, so the subtraction
  // must not wrap around.
  body = ze::select_body_window(std::span(track).first(242550), kEnergySr);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 176400u);
  EXPECT_FALSE(ze::select_body_window(std::span(track).first(242549), kEnergySr));
  EXPECT_FALSE(ze::select_body_window(std::span(track).first(60000), kEnergySr));
  EXPECT_FALSE(ze::select_body_window(track, 0));
  EXPECT_FALSE(ze::select_body_window(track, -1));
}

TEST(V4Measures, LoudnessAndContrast) {
  // A frame is 0.4 s = 8820 samples and the hop 4410, so a second frame needs 8820 + 4410 = 13230
  // samples. Anything shorter than a frame still yields one value, and an empty input yields a
  // single 0.0, so callers have a value to work on.
  EXPECT_EQ(ze::_framed_rms(std::vector<double>(8819, 0.5), kEnergySr).size(), 1u);
  EXPECT_EQ(ze::_framed_rms(std::vector<double>(8820, 0.5), kEnergySr).size(), 1u);
  EXPECT_EQ(ze::_framed_rms(std::vector<double>(13229, 0.5), kEnergySr).size(), 1u);
  EXPECT_EQ(ze::_framed_rms(std::vector<double>(13230, 0.5), kEnergySr).size(), 2u);
  EXPECT_EQ(ze::_framed_rms(std::vector<double>{}, kEnergySr), std::vector<double>{0.0});

  const std::vector<double> silence(kEnergySr * 2, 0.0);
  // Silence reads as a finite floor of -240 dB instead of minus infinity. Contrast is then the
  // difference of two equal floors, 0.
  EXPECT_EQ(ze::_short_loudness_db(silence, kEnergySr), -240.0);
  EXPECT_EQ(ze::_contrast_db(silence, kEnergySr), 0.0);
  EXPECT_EQ(ze::_short_loudness_db(std::vector<double>{}, kEnergySr), -240.0);
  std::vector<double> square(kEnergySr * 2);
  // Samples of plus or minus 1 have an RMS of exactly 1 in any frame, hence 0 dB without a
  // tolerance and no contrast.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 1.0 : -1.0;
  EXPECT_EQ(ze::_short_loudness_db(square, kEnergySr), 0.0);
  EXPECT_EQ(ze::_contrast_db(square, kEnergySr), 0.0);
  EXPECT_NEAR(ze::_short_loudness_db(sine(kEnergySr * 2, 440.0, 1.0), kEnergySr), -3.0103, 1e-4);
  std::vector<double> half(square);
  // These 2 s make nine frames: four silent, one mixed and four at full level. The loudness is
  // read high in the sorted frames and gives 0 dB, while the quiet end sits on the -240 dB floor,
  // hence a contrast of 240.
  std::fill(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2), 0.0);
  EXPECT_EQ(ze::_short_loudness_db(half, kEnergySr), 0.0);
  EXPECT_EQ(ze::_contrast_db(half, kEnergySr), 240.0);
  // Frame RMS values 0.1, 0.2, 0.3, 0.4 (at 2.5 Hz every sample is a frame).
  const std::vector<double> steps{0.4, 0.1, 0.3, 0.2};
  // The loudness is the interpolated 75th percentile of the frame RMS values, converted to dB
  // afterwards. Sorted, the position is 0.75 * 3 = 2.25, so the value is 0.3 + 0.25 * 0.1 = 0.325,
  // whatever the order of the input.
  EXPECT_NEAR(ze::_short_loudness_db(steps, 2.5), 20.0 * std::log10(0.325), 1e-12);
}

TEST(V4Measures, OnsetDensityAndDrive) {
  // The lengths sit on either side of 1024 and of 1280 = 1024 + 256 samples. Noise that short must
  // read as no onsets at all, in the full band and in the kick band.
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1279u, 1280u}) {
    const auto y = white(n, 0.5, 3);
    EXPECT_EQ(ze::_onset_density(y, kEnergySr), 0.0) << n;
    EXPECT_EQ(ze::_kick_onset_density(y, kEnergySr), 0.0) << n;
  }
  EXPECT_EQ(ze::_onset_density(std::vector<double>(kEnergySr * 2, 0.0), kEnergySr), 0.0);
  EXPECT_EQ(ze::_kick_onset_density(std::vector<double>(kEnergySr * 2, 0.0), kEnergySr), 0.0);

  // Clicks every 0.25 s: about four onsets a second, independent of the level.
  std::vector<double> clicks(kEnergySr * 4, 0.0);
  // The step is 22050 / 4 = 5512 after integer division, so a seventeenth click starts at 88192,
  // eight samples before the end. The bound on i + k cuts it off there.
  for (std::size_t i = 0; i < clicks.size(); i += kEnergySr / 4)
    for (std::size_t k = 0; k < 64 && i + k < clicks.size(); ++k) clicks[i + k] = 0.8 * std::exp(-double(k) / 10);
  const double rate = ze::_onset_density(clicks, kEnergySr);
  EXPECT_NEAR(rate, 4.0, 0.6);
  std::vector<double> louder(clicks), softer(clicks);
  // Factors of 2 and 0.5 scale doubles without rounding, which is why the rates below can be
  // compared exactly.
  for (auto& v : louder) v *= 2.0;
  for (auto& v : softer) v *= 0.5;
  EXPECT_EQ(ze::_onset_density(louder, kEnergySr), rate);
  EXPECT_EQ(ze::_onset_density(softer, kEnergySr), rate);
  // A share floor given without band edges has no effect.
  EXPECT_EQ(ze::_onset_density(clicks, kEnergySr, std::nullopt, std::nullopt, 0.25), rate);
  EXPECT_EQ(ze::_onset_density(clicks, kEnergySr, 200.0, 100.0), 0.0);  // empty band
  EXPECT_EQ(ze::_onset_density(clicks, kEnergySr, 22.0, 23.0), 0.0);    // between two bins
  // High clicks hold no kick-band share.
  EXPECT_EQ(ze::_kick_onset_density(clicks, kEnergySr), 0.0);

  // Drive is the equal mix of two clipped ranges, onsets over 0.5..8 and kicks over 0.2..6 per
  // second. In the last row (4.25 - 0.5) / 7.5 and (3.1 - 0.2) / 5.8 are both 0.5, so the result
  // is 0.5. The 20-onset row shows that excess in one part cannot make up for the other.
  struct Case { double onset, kick, want; };
  for (const auto& c : std::vector<Case>{{0.5, 0.2, 0.0}, {8.0, 6.0, 1.0}, {20.0, 0.0, 0.5}, {0.0, 6.0, 0.5},
                                         {4.25, 0.2, 0.25}, {4.25, 3.1, 0.5}}) {
    EXPECT_DOUBLE_EQ(ze::drive_signal(c.onset, c.kick), c.want) << c.onset << "," << c.kick;
  }
}

TEST(V4Measures, LowEndAndBassShare) {
  // Here the floor is -120 dB, and it also stands for input too short to measure.
  EXPECT_EQ(ze::_framed_low_end(std::vector<double>(kEnergySr, 0.0), kEnergySr), -120.0);
  EXPECT_EQ(ze::_framed_low_end(std::vector<double>(7, 0.3), kEnergySr), -120.0);
  EXPECT_EQ(ze::_band_energy_db(std::vector<double>(8, 0.3), 44100), -120.0);
  EXPECT_NEAR(ze::_framed_low_end(sine(44100, 100.0, 1.0, 44100), 44100), 74.65, 0.01);
  EXPECT_NEAR(ze::_framed_low_end(sine(44100, 100.0, 0.5, 44100), 44100), 68.63, 0.01);
  const auto a = ze::_framed_low_end(sine(kEnergySr * 2, 80.0, 0.3), kEnergySr);
  // The low end is an absolute level: doubling the amplitude multiplies the power by four, about
  // 6.02 dB.
  EXPECT_NEAR(ze::_framed_low_end(sine(kEnergySr * 2, 80.0, 0.6), kEnergySr) - a, 10.0 * std::log10(4.0), 1e-6);

  EXPECT_EQ(ze::_bass_power_share(std::vector<double>(8599, 0.3), kEnergySr), 0.0);
  EXPECT_EQ(ze::_bass_power_share(std::vector<double>(kEnergySr, 0.0), kEnergySr), 0.0);
  EXPECT_GT(ze::_bass_power_share(sine(kEnergySr * 2, 60.0, 0.5), kEnergySr), 0.99);
  EXPECT_LT(ze::_bass_power_share(sine(kEnergySr * 2, 1000.0, 0.5), kEnergySr), 0.01);
  const auto noise = white(kEnergySr * 4, 0.5, 9);
  const double share = ze::_bass_power_share(noise, kEnergySr);
  // White noise spreads its power evenly, so the share is the ratio of the band widths: (150 - 20)
  // / (8000 - 20) = 130 / 7980, which in 2.5 Hz bins is 52 / 3192, about 0.016.
  EXPECT_NEAR(share, 52.0 / 3192.0, 0.006);
  std::vector<double> scaled(noise);
  for (auto& v : scaled) v *= 100.0;
  // Being a ratio of powers, the share ignores gain, unlike the low-end level above.
  EXPECT_NEAR(ze::_bass_power_share(scaled, kEnergySr), share, 1e-12);
  // At a rate of 30 Hz the spectrum ends at 15 Hz, below the 20 Hz lower edge. Both bands are
  // empty and the result must be 0.0, not 0 / 0.
  EXPECT_EQ(ze::_bass_power_share(noise, 30.0), 0.0);
}

TEST(V4Scorer, ProfileWindowStarts) {
  using Starts = std::array<std::size_t, 3>;
  // 180 s: the first centre is 0.2 * 3969000 = 793800, less half a window (330750) gives 463050,
  // or 21 s.
  EXPECT_EQ(ze::profile_window_starts(3969000, kEnergySr), (Starts{463050, 1653750, 2844450}));
  EXPECT_EQ(ze::profile_window_starts(600 * kEnergySr, kEnergySr), (Starts{105 * kEnergySr, 285 * kEnergySr, 465 * kEnergySr}));
  // At 90 s, the shortest track scored with three windows, the starts are 3, 30 and 57 s, so all
  // three fit without being moved.
  EXPECT_EQ(ze::profile_window_starts(1984500, kEnergySr), (Starts{3 * kEnergySr, 30 * kEnergySr, 57 * kEnergySr}));
  // One more sample shows how fractions are treated: the middle start of 661500.5 becomes 661500,
  // while the last, 1256850.8, is rounded up to 1256851 rather than cut.
  EXPECT_EQ(ze::profile_window_starts(1984501, kEnergySr)[1], 661500u);
  EXPECT_EQ(ze::profile_window_starts(1984501, kEnergySr)[2], 1256851u);
}

TEST(V4Scorer, SegmentsAndWholeTrack) {
  // At 8 kHz to keep the test fast; the rules are the same at every rate.
  constexpr double sr = 8000;
  const auto loop = dance_loop(120.0 * kEnergySr / sr, 126.0 * kEnergySr / sr, 0.5, 1);  // 120 s at 8 kHz
  std::vector<double> mono(loop.begin(), loop.end());
  const std::span<const double> m(mono);
  const auto whole = ze::compute_zelto_energy_v4(mono_view<float>(loop), sr);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->energy_profile.size(), 3u);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(whole->to_json().dump(), nlohmann::ordered_json({{"energy", whole->energy},
                                                             {"energy_profile", whole->energy_profile},
                                                             {"energy_src", "audio"},
                                                             {"energy_conf", whole->energy_conf},
                                                             {"energy_ver", 4}})
                                         .dump());
  const auto starts = ze::profile_window_starts(mono.size(), sr);
  // 240,000 samples are 30 s at 8 kHz. Scoring these windows by hand must reproduce the
  // whole-track result, which ties the two entry points together.
  const std::span<const double> windows[] = {m.subspan(starts[0], 240000), m.subspan(starts[1], 240000),
                                             m.subspan(starts[2], 240000)};
  const auto manual = ze::compute_zelto_energy_segments(windows, sr);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->energy_profile, whole->energy_profile);
  EXPECT_EQ(manual->energy, whole->energy);
  EXPECT_GE(whole->energy, 1.0);
  EXPECT_LE(whole->energy, 10.0);

  // Under 90 s: one body window; stereo frames x 2 equals its channel mean.
  const std::size_t minute = 60 * static_cast<std::size_t>(sr);
  std::vector<float> stereo(minute * 2);
  for (std::size_t i = 0; i < minute; ++i) {
    // Gains of 1.5 and 0.5 average back to the loop itself, whereas either channel alone would
    // have a different level.
    stereo[2 * i] = loop[i] * 1.5f;
    stereo[2 * i + 1] = loop[i] * 0.5f;
  }
  const auto one = ze::compute_zelto_energy_v4(frames_view<float>(stereo, 2), sr);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->energy_profile.size(), 1u);
  EXPECT_EQ(one->energy_profile, ze::compute_zelto_energy_v4(mono_view<double>(m.first(minute)), sr)
                                     ->energy_profile);
  // 10 s leave only 7 s after the 3 s start, under the 8 s minimum.
  EXPECT_FALSE(ze::compute_zelto_energy_v4(mono_view<double>(m.first(10 * 8000)), sr));

  // Unusable input gives no value.
  for (double bad_rate : {0.0, -44100.0, std::nan(""), HUGE_VAL})
    EXPECT_FALSE(ze::compute_zelto_energy_v4(mono_view<double>(m.first(minute)), bad_rate));
  EXPECT_FALSE(ze::compute_zelto_energy_v4(mono_view<double>(std::span<const double>{}), sr));
  std::vector<double> with_nan(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(minute));
  // Sample 5000 is at 0.6 s, well before the 15 s to 45 s window, so this requires the whole track
  // to be checked for NaN and not just the scored part.
  with_nan[5000] = std::nan("");
  EXPECT_FALSE(ze::compute_zelto_energy_v4(mono_view<double>(with_nan), sr));
  // 400,000 values laid out as 200,000 channels are just two frames; a track's length must come
  // from its frames, not from its number of values.
  EXPECT_FALSE(ze::compute_zelto_energy_v4(frames_view<double>(m.first(2 * 200000), 200000), sr));

  // 63,999 samples are one short of 8 s at 8 kHz. One unusable excerpt voids the whole result
  // instead of being dropped from the median.
  const std::span<const double> good_then_short[] = {m.subspan(0, 70000), m.subspan(0, 63999)};
  EXPECT_FALSE(ze::compute_zelto_energy_segments(good_then_short, sr));
  const std::span<const double> bad_nan[] = {std::span<const double>(with_nan)};
  EXPECT_FALSE(ze::compute_zelto_energy_segments(bad_nan, sr));
  EXPECT_FALSE(ze::compute_zelto_energy_segments(std::span<const std::span<const double>>{}, sr));
  const std::span<const double> two[] = {m.subspan(0, 70000), m.subspan(0, 64000)};
  const auto pair = ze::compute_zelto_energy_segments(two, sr);
  ASSERT_TRUE(pair);
  // The median of two values is their mean, here rounded to one decimal.
  EXPECT_EQ(pair->energy, textfmt::round_to((pair->energy_profile[0] + pair->energy_profile[1]) / 2.0, 1));
  const double lowest = std::min(ze::_score_window(two[0], sr).confidence, ze::_score_window(two[1], sr).confidence);
  EXPECT_EQ(pair->energy_conf, textfmt::round_to(lowest, 2));
  EXPECT_LE(pair->energy_conf, 0.4);  // short windows
}

class FrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    // Each test gets a directory of its own, and TearDown deletes it.
    char templ[] = "/tmp/zelto_front_XXXXXX";
    dir_ = mkdtemp(templ);
    path_ = dir_ / "energy-v6.json";
    // One split on the loudness of the frames: quiet tracks 3.25, loud 7.0.
    text_ = R"({"schema":"zelto-energy-v6-trees@1","feature_names":["frame_db_p50"],"baseline":1.0,"trees":[)"
            R"({"feature":[0,0,0],"threshold":[-30.0,0,0],"left":[1,0,0],"right":[2,0,0],)"
            R"("missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,2.25,6.0]}]})";
    // The temporary stream is closed at the end of this statement, so the model is completely on
    // disk before the test body runs.
    std::ofstream(path_) << text_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_;
  std::string text_;
};

TEST_F(FrontDoor, RecordShapeAndUnusableInput) {
  // The guard has to stay alive for as long as the calls below are meant to use the fixture's
  // model.
  zelto_energy_v6::ScopedModelFile scoped(path_);
  const auto noise = white(10 * kEnergySr * 2, 0.3, 4);
  std::vector<float> stereo(noise.begin(), noise.end());
  const auto ten = ze::compute_zelto_energy(frames_view<float>(stereo, 2), kEnergySr);
  ASSERT_TRUE(ten);
  const auto j = ten->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // A 10 s clip has no profile, and its key is left out altogether, while energy_conf is present
  // as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"energy", "energy_src", "energy_ver", "origin", "energy_conf"}));
  // Noise this loud is far above the -30 dB split, so the tree goes right: 1.0 + 6.0 = 7.0.
  EXPECT_EQ(j["energy"], 7.0);
  EXPECT_EQ(j["energy_src"], "audio");
  EXPECT_EQ(j["energy_ver"], 7);
  EXPECT_TRUE(j["energy_conf"].is_null());
  EXPECT_EQ(j["origin"]["engine"], "zelto-energy-v6");
  EXPECT_EQ(j["origin"]["model_sha256"], digest::sha256_file(path_));

  const auto two_min = white(120 * kEnergySr, 0.0003, 5);
  const auto longer = ze::compute_zelto_energy(mono_view<double>(two_min), kEnergySr);
  ASSERT_TRUE(longer && longer->energy_profile);
  // Amplitude 0.0003 is around -75 dB, so the tree goes left: 1.0 + 2.25 = 3.25, a tie that rounds
  // to the even digit, 3.2. At 120 s the track is long enough for a profile, whose three parts
  // take the same leaf.
  EXPECT_EQ(longer->energy, 3.2);
  EXPECT_EQ(longer->to_json()["energy_profile"], nlohmann::ordered_json({3.2, 3.2, 3.2}));
  EXPECT_EQ(std::prev(longer->to_json().end()).key(), "energy_profile");

  const std::span<const float> s(stereo);
  EXPECT_FALSE(ze::compute_zelto_energy(frames_view<float>(s, 2), 44100));
  // 8 s is the lower limit and is itself accepted; 7 s is refused.
  EXPECT_FALSE(ze::compute_zelto_energy(mono_view<float>(s.first(7 * kEnergySr)), kEnergySr));
  EXPECT_TRUE(ze::compute_zelto_energy(mono_view<float>(s.first(8 * kEnergySr)), kEnergySr));
  EXPECT_FALSE(ze::compute_zelto_energy(frames_view<float>(s.first(400000), 200000), kEnergySr));
  std::vector<float> bad(stereo);
  // A single NaN in one channel is enough to withhold the result.
  bad[777] = std::nanf("");
  EXPECT_FALSE(ze::compute_zelto_energy(frames_view<float>(bad, 2), kEnergySr));

  std::vector<float> mono(10 * kEnergySr), dup(20 * kEnergySr);
  // The same signal is stored once as mono and once as two identical channels; the records must
  // match in full, not just in energy.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = dup[2 * i] = dup[2 * i + 1] = stereo[i];
  EXPECT_EQ(ze::compute_zelto_energy(mono_view<float>(mono), kEnergySr)->to_json(),
            ze::compute_zelto_energy(frames_view<float>(dup, 2), kEnergySr)->to_json());
}

TEST_F(FrontDoor, UnusableModelsGiveNoValue) {
  std::vector<float> clip(9 * kEnergySr, 0.1f);
  // A tree whose root is already a leaf. One value of 1e308 is still finite, but two of them add
  // up to 2e308, beyond the largest double, so the overflow appears only when the trees are
  // summed.
  const std::string tree = R"({"feature":[0],"threshold":[0],"left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[1e308]})";
  const std::string unusable[] = {
      // A feature the engine does not compute.
      R"({"schema":"zelto-energy-v6-trees@1","feature_names":["no_such_feature"],"baseline":1.0,"trees":[)"
      R"({"feature":[0,0,0],"threshold":[-30.0,0,0],"left":[1,0,0],"right":[2,0,0],)"
      R"("missing_left":[1,0,0],"leaf":[0,1,1],"value":[0,2.25,6.0]}]})",
      // Leaves that sum to infinity.
      R"({"schema":"zelto-energy-v6-trees@1","feature_names":["frame_db_p50"],"baseline":1.0,"trees":[)" + tree + "," +
          tree + "]}",
  };
  for (const auto& text : unusable) {
    // Opening the stream truncates the previous model, and the guard is created after the write,
    // so each round sees its own text.
    std::ofstream(path_) << text;
    zelto_energy_v6::ScopedModelFile scoped(path_);
    EXPECT_FALSE(ze::compute_zelto_energy(mono_view<float>(clip), kEnergySr)) << text;
  }
}

TEST_F(FrontDoor, MissingModelGivesNoValueUntilItIsBack) {
  fs::remove(path_);
  zelto_energy_v6::ScopedModelFile scoped(path_);
  std::vector<float> clip(9 * kEnergySr, 0.1f);
  for (std::size_t i = 0; i < clip.size(); i += 2) clip[i] = -0.1f;
  EXPECT_FALSE(ze::compute_zelto_energy(mono_view<float>(clip), kEnergySr));
  // The second call checks that a repeated attempt also ends without a value. The file then
  // returns while the same guard is alive, so an earlier failure must not be remembered as final.
  EXPECT_FALSE(ze::compute_zelto_energy(mono_view<float>(clip), kEnergySr));
  std::ofstream(path_) << text_;
  EXPECT_TRUE(ze::compute_zelto_energy(mono_view<float>(clip), kEnergySr));
}

TEST(ShippedModel, LoudDenseClipScoresWellAboveQuietSparseOne) {
  const auto loud = dance_loop(60.0, 128.0, 0.6, 2);
  const auto quiet = quiet_pad(60.0, 0.02);
  const auto high = ze::compute_zelto_energy(mono_view<float>(loud), kEnergySr);
  const auto low = ze::compute_zelto_energy(mono_view<float>(quiet), kEnergySr);
  ASSERT_TRUE(high && low) << "shipped model missing or unusable";
  // No model file is set here, so the default one is in use, and the record must carry that
  // model's digest.
  EXPECT_EQ(high->origin.model_sha256, zelto_energy_v6::model_sha256());
  // A gap of 3 points is required instead of fixed scores, which leaves room for a retrained model
  // as long as it still separates the two clips clearly.
  EXPECT_GE(high->energy, low->energy + 3.0) << high->energy << " vs " << low->energy;
}

TEST(ShippedModel, EveryContainerThroughTheStereoLoader) {
  using namespace audio_fixtures;
  std::optional<double> reference;
  for (Container c : kAllContainers) {
    SCOPED_TRACE(std::string(extension(c)));
    const fs::path file = make_audio(c, clicks(124.0, 12.0), {.channels = 2, .stem = "energy_clicks12"});
    const auto decoded = zelto_energy_v5::load_audio_stereo(file);
    EXPECT_FALSE(decoded.truncated);
    EXPECT_EQ(decoded.samples.cols(), 2);
    // 3000 samples are about 0.14 s, an allowance for the container or codec changing the length
    // slightly.
    EXPECT_NEAR(static_cast<double>(decoded.samples.rows()), 12.0 * kEnergySr, 3000.0);
    const auto energy = ze::compute_zelto_energy(audio::SampleView(decoded.samples), zelto_energy_v5::SAMPLE_RATE);
    ASSERT_TRUE(energy);
    // The first container in the list sets the reference, so its own comparison is trivially true
    // and the later ones are measured against it.
    if (!reference) reference = energy->energy;
    // Lossy codecs move the features a little, not the verdict.
    EXPECT_NEAR(energy->energy, *reference, 1.5);
  }
}

}  // namespace
