/*
 * Checks the BPM estimator stage by stage and then as a whole: body window, spectral flux, pulse
 * gate, lag refinement, folding, the alternative tempo and the hint. The stage tests use small
 * hand-made correlations, so an expected value can be recomputed on paper. The entry tests bind
 * fake collaborators through ScopedCollaborators; the fake ranker logs each view it is given in a
 * Seen list, and the length of that list also selects its next answer. The list and the call
 * counters are therefore declared before the binding and read after the call.
 */
#include "tempo/zelto_bpm.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/textfmt.hpp"
#include "tempo/tempo_test_signals.hpp"

namespace zelto_bpm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each sample equals its own index, so the first value of a cut window tells where in the track
// the cut began.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  return v;
}

// ---------------------------------------------------------------- body window

TEST(SelectBodyWindow, ChoosesFullFallbackOrNoBody) {
  struct Case {
    double sr;
    std::size_t n;
    bool present;
    double start;
    std::size_t first;  // index of the body's first sample in the track
    std::size_t size;
  };
  // The 60 s row skips 15 s * 44100 = 661500 samples and keeps 45 s. One sample less switches to
  // the cut at 3 s, 132300 samples, and keeps everything after it. A body needs 8 s: 485100 -
  // 132300 = 352800 is exactly 8 s and passes, while 441000 - 132300 = 308700 is 7 s and fails.
  const Case cases[] = {
      {44100, 2646000, true, 15.0, 661500, 1984500},   // exactly 60 s: full window
      {44100, 2645999, true, 3.0, 132300, 2513699},    // one sample shorter: fallback to the end
      {44100, 485100, true, 3.0, 132300, 352800},      // 11 s: fallback of exactly the minimum
      {44100, 441000, false, 3.0, 0, 0},               // 10 s: fallback too short
      {44100, 132300, false, 0.0, 0, 0},               // not longer than the fallback start
      {22050, 1323000, true, 15.0, 330750, 992250},    // 60 s at 22,050 Hz
      {0, 500000, false, 0.0, 0, 0},
      {-1, 500000, false, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sr " << c.sr << " n " << c.n);
    const std::vector<double> y = ramp(c.n);
    const BodyWindow w = select_body_window(SampleView(y), c.sr);
    EXPECT_EQ(w.body.has_value(), c.present);
    // A fallback that is too short still reports its start of 3.0, whereas a track that does not
    // reach past that start, or a rate of zero or below, reports 0.0.
    EXPECT_EQ(w.start, c.start);
    // Tests both flags, so a wrong presence is reported by the check above and an empty body is
    // not dereferenced.
    if (w.body && c.present) {
      EXPECT_EQ(w.body->size(), c.size);
      EXPECT_EQ((*w.body)[0], static_cast<double>(c.first));
      EXPECT_EQ((*w.body)[c.size - 1], static_cast<double>(c.first + c.size - 1));
    }
  }
}

TEST(SelectBodyWindow, StereoIsAveragedAndNonFiniteRateFails) {
  std::vector<float> stereo(2 * 300000);
  for (std::size_t i = 0; i < 300000; ++i) {
    stereo[2 * i] = 1.0f;
    stereo[2 * i + 1] = 0.5f;
  }
  // The view takes rows, channels, the step between rows and the step between channels;
  // interleaved stereo has steps 2 and 1. At 22050 Hz 300000 rows last about 13.6 s, so the
  // fallback start of 3 s applies, and each row averages to (1.0 + 0.5) / 2 = 0.75.
  const SampleView view(stereo.data(), 300000, 2, 2, 1);
  const BodyWindow w = select_body_window(view, 22050.0);
  ASSERT_TRUE(w.body);
  EXPECT_EQ(w.start, 3.0);
  EXPECT_EQ((*w.body)[0], 0.75);
  // A rate of zero or below merely yields no body, but a NaN or infinite rate throws.
  EXPECT_THROW(select_body_window(view, kNaN), std::invalid_argument);
  EXPECT_THROW(select_body_window(view, kInf), std::invalid_argument);
}

// ---------------------------------------------------------------- spectral flux

// Reference: a direct DFT per frame, no batches.
std::vector<double> naive_flux(const std::vector<double>& y, int n_fft, int hop) {
  // Needs at least n_fft samples, because the unsigned subtraction would wrap below that. Only
  // whole frames count: 9648 samples with frames of 64 and a hop of 16 give 1 + 9584 / 16 = 600.
  const std::size_t frames = 1 + (y.size() - static_cast<std::size_t>(n_fft)) / static_cast<std::size_t>(hop);
  std::vector<std::vector<double>> mags(frames, std::vector<double>(static_cast<std::size_t>(n_fft / 2 + 1)));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int k = 0; k <= n_fft / 2; ++k) {
      std::complex<double> s = 0.0;
      for (int i = 0; i < n_fft; ++i) {
        // Symmetric Hann window: dividing by n_fft - 1 makes both end points zero. Dividing by
        // n_fft would give other magnitudes and miss the tight tolerance of the comparison.
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n_fft - 1));
        s += y[f * static_cast<std::size_t>(hop) + static_cast<std::size_t>(i)] * w *
             std::polar(1.0, -2.0 * M_PI * k * i / n_fft);
      }
      mags[f][static_cast<std::size_t>(k)] = std::abs(s);
    }
  }
  // Only rises in a bin count. Value j compares frame j + 1 with frame j, so there is one value
  // fewer than there are frames.
  std::vector<double> flux(frames - 1, 0.0);
  for (std::size_t j = 0; j + 1 < frames; ++j) {
    for (std::size_t b = 0; b < mags[j].size(); ++b) flux[j] += std::max(mags[j + 1][b] - mags[j][b], 0.0);
  }
  return flux;
}

TEST(SpectralFlux, FrameCountsAndBatchSeams) {
  const std::vector<float> noise = tempo_test::noise(1.0);
  std::vector<double> y(noise.begin(), noise.end());
  // With a hop of 256, 1792 = 1024 + 3 * 256 samples hold four frames and give three flux values.
  // One sample less leaves three frames, for which the result is empty.
  EXPECT_TRUE(_spectral_flux(std::span<const double>(y.data(), 1791), 22050).flux.empty());
  const SpectralFlux four = _spectral_flux(std::span<const double>(y.data(), 1792), 22050);
  EXPECT_EQ(four.flux.size(), 3u);
  EXPECT_EQ(four.hop, 256);
  EXPECT_GT(four.relative_change, 0.0);

  // 600 frames of 64 samples: batches of 256 frames; values 255 and 511 span a seam.
  const int n_fft = 64, hop = 16;
  std::vector<double> z(static_cast<std::size_t>(n_fft + 599 * hop));
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = y[i % y.size()] * (1.0 + std::sin(0.001 * static_cast<double>(i)));
  const std::vector<double> got = _spectral_flux(z, 22050, n_fft, hop).flux;
  const std::vector<double> want = naive_flux(z, n_fft, hop);
  ASSERT_EQ(got.size(), 599u);
  // The tolerance grows with the expected value, and the 1.0 keeps an absolute floor for values
  // near zero. ASSERT stops at the first mismatch instead of printing hundreds.
  for (std::size_t j = 0; j < got.size(); ++j) ASSERT_NEAR(got[j], want[j], 1e-9 * (1.0 + want[j])) << j;
  EXPECT_GT(got[255], 0.0);
  EXPECT_GT(got[511], 0.0);
}

TEST(SpectralFlux, ConstantAndSilentSignalsHaveNoChange) {
  for (double level : {0.0, 0.7}) {
    const std::vector<double> y(20000, level);
    const SpectralFlux f = _spectral_flux(y, 22050);
    ASSERT_FALSE(f.flux.empty());
    // Exact equality is intended: every frame holds the same samples, so neighbouring magnitudes
    // cancel without rounding error.
    for (double v : f.flux) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(f.relative_change, 0.0);
  }
  const OnsetEnvelope e = _onset_envelope(std::vector<double>(1792, 0.1), 22050);
  EXPECT_EQ(e.flux.size(), 3u);
  EXPECT_EQ(e.hop, 256);
}

// ---------------------------------------------------------------- pulse gate

TEST(LinearAcf, WorkedValues) {
  // Lag 0 is 1 + 4 + 9 = 14, lag 1 is 1 * 2 + 2 * 3 = 8 and lag 2 is 1 * 3 = 3. The sums are not
  // divided by the overlap, and a circular correlation would mix lags 1 and 2 into 11.
  const std::vector<double> r = _linear_acf(std::vector<double>{1, 2, 3});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(r[0], 14.0, 1e-12);
  EXPECT_NEAR(r[1], 8.0, 1e-12);
  EXPECT_NEAR(r[2], 3.0, 1e-12);
  EXPECT_NEAR(_linear_acf(std::vector<double>{-3.0})[0], 9.0, 1e-12);
}

// The envelope has to be computed first, since it supplies both the flux and the hop that the gate
// takes. An empty result means that no pulse was found.
std::optional<std::vector<double>> gate(const std::vector<float>& samples, double sr) {
  std::vector<double> body(samples.begin(), samples.end());
  const OnsetEnvelope e = _onset_envelope(body, sr);
  return _pulse_evidence(body, sr, e.flux, e.hop);
}

TEST(PulseEvidence, RejectsSteadyToneAndSilenceAcceptsBeats) {
  EXPECT_FALSE(gate(tempo_test::sine(440.0, 20.0), 22050));
  std::vector<float> silence(22050 * 20, 0.0f);
  EXPECT_FALSE(gate(silence, 22050));

  const std::vector<float> kicks = tempo_test::kick_track(120.0, 20.0);
  const auto acf = gate(kicks, 22050);
  ASSERT_TRUE(acf);
  std::vector<double> body(kicks.begin(), kicks.end());
  EXPECT_EQ(acf->size(), _onset_envelope(body, 22050).flux.size());
  EXPECT_NEAR((*acf)[0], 1.0, 1e-12);
  // The beat period (0.5 s = 43.07 frames) stands out.
  EXPECT_GT(std::max((*acf)[43], (*acf)[44]), 0.3);
}

TEST(PulseEvidence, EnvelopeTooShortForTheLagRange) {
  const std::vector<float> kicks = tempo_test::kick_track(120.0, 20.0, 44100.0);
  std::vector<double> body(kicks.begin(), kicks.end());
  const OnsetEnvelope e = _onset_envelope(body, 44100);
  // Only the first 55 flux values are handed over, so the kick track is refused for the length of
  // its envelope.
  EXPECT_FALSE(_pulse_evidence(body, 44100, std::span<const double>(e.flux.data(), 55), e.hop));
}

// ---------------------------------------------------------------- lag refinement

TEST(ParabolicLag, InterpolatesAndBounds) {
  std::vector<double> acf(100, 0.0);
  acf[39] = 0.5;
  acf[40] = 1.0;
  acf[41] = 0.7;
  // The vertex offset is 0.5 * (0.5 - 0.7) / (0.5 - 2 * 1.0 + 0.7) = 0.125. A fractional lag is
  // cut to its whole index first, so 40.9 gives the same answer as 40.
  EXPECT_NEAR(_parabolic_lag(acf, 40), 40.125, 1e-12);
  EXPECT_NEAR(_parabolic_lag(acf, 40.9), 40.125, 1e-12);
  // The first and last index lack a neighbour on one side, so the lag comes back as it is.
  EXPECT_EQ(_parabolic_lag(acf, 0), 0.0);
  EXPECT_EQ(_parabolic_lag(acf, 99), 99.0);
  acf[60] = acf[61] = acf[62] = 0.4;
  // Three equal heights make the denominator zero, and the lag is kept.
  EXPECT_EQ(_parabolic_lag(acf, 61), 61.0);
  acf[70] = 0.0;
  acf[71] = 1.0;
  acf[72] = 3.0;
  EXPECT_EQ(_parabolic_lag(acf, 71), 70.0);  // delta -1.5 bounded to -1
}

TEST(HarmonicLagConf, RatioThresholdsAndHarmonic) {
  std::vector<double> acf(200, 0.0);
  acf[80] = 0.6;
  // The best score is twice the second, which earns the base of 0.55, and the height at double the
  // lag adds 0.15 * 0.6 = 0.09. Twice 40.25 is 80.5, which reads index 80.
  EXPECT_NEAR(_harmonic_lag_conf(acf, 40.25, 1.0, std::vector<double>{1.0, 0.5, 0.2}), 0.64, 1e-12);
  const std::vector<double> small(10, 0.0);  // harmonic lag outside: base only
  // The base steps with the ratio of the best to the second score: 1.6 gives 0.55, 1.2 gives 0.5,
  // and 1.19 falls to 0.35.
  EXPECT_EQ(_harmonic_lag_conf(small, 40.0, 1.0, std::vector<double>{1.0, 1.0 / 1.6}), 0.55);
  EXPECT_EQ(_harmonic_lag_conf(small, 40.0, 1.2, std::vector<double>{1.2, 1.0}), 0.5);
  EXPECT_EQ(_harmonic_lag_conf(small, 40.0, 1.19, std::vector<double>{1.19, 1.0}), 0.35);
  EXPECT_EQ(_harmonic_lag_conf(small, 4.0, 1.0, std::vector<double>{1.0}), 0.55);  // second = 0
  acf[80] = 2.0;  // above the peak counts as 1
  EXPECT_NEAR(_harmonic_lag_conf(acf, 40.0, 1.0, std::vector<double>{1.0, 0.9}), 0.35 + 0.15, 1e-12);
  acf[80] = -1.0;
  // A negative height at the harmonic counts as 0, so it cannot pull the result below the base.
  EXPECT_EQ(_harmonic_lag_conf(acf, 40.0, 1.0, std::vector<double>{1.0, 0.9}), 0.35);
}

TEST(RefinePeriod, NeedsThreeCorroboratingMultiples) {
  std::vector<double> acf(400, 0.0);
  // Sets a peak of height 1 whose shoulders decide the fraction found by the parabola. For index
  // 81 the offset is 0.5 * (0.8 - 0.5333) / (0.8 - 2 + 0.5333) = -0.2, hence 80.8.
  auto peak_at = [&](int i, double a, double c) {
    acf[static_cast<std::size_t>(i - 1)] = a;
    acf[static_cast<std::size_t>(i)] = 1.0;
    acf[static_cast<std::size_t>(i + 1)] = c;
  };
  peak_at(81, 0.8, 1.6 / 3.0);   // 80.8
  peak_at(121, 1.6 / 3.0, 0.8);  // 121.2
  // Two multiples leave the period as it was. Once 161.6 / 4 agrees with 80.8 / 2 and 121.2 / 3 on
  // 40.4, the result moves there.
  EXPECT_EQ(_refine_period(acf, 40.3, 1.0), 40.3);
  peak_at(162, 0.85, -0.35);     // 161.6
  EXPECT_NEAR(_refine_period(acf, 40.3, 1.0), 40.4, 1e-9);
  // Too weak a multiple is ignored.
  EXPECT_EQ(_refine_period(acf, 40.3, 3.0), 40.3);
}

// ---------------------------------------------------------------- folding, alternative, hint

TEST(FoldBpm, Table) {
  struct Case {
    double raw;
    std::optional<double> family;
    double value;
    std::optional<double> sibling;
  };
  // Without a family, values from 60 to 190 stay and others are doubled or halved at most four
  // times. 400 becomes 200 and then 100, with 200 as its sibling; 5000 / 16 = 312.5 and 3 * 16 =
  // 48 stop outside the range after the fourth step. 190.004 is compared before rounding, so it
  // folds to 95.0 although its sibling rounds to 190.0.
  const Case cases[] = {
      {120, {}, 120.0, {}},     {60, {}, 60.0, {}},          {190, {}, 190.0, {}},
      {45.5, {}, 91.0, 45.5},   {200, {}, 100.0, 200.0},     {400, {}, 100.0, 200.0},
      {15, {}, 60.0, 30.0},     {10, {}, 80.0, 40.0},        {700, {}, 175.0, {}},
      {3, {}, 48.0, 24.0},      {5000, {}, 312.5, {}},       {190.004, {}, 95.0, 190.0},
      {100, 50.0, 200.0, 100.0}, {0, {}, 0.0, {}},           {-10, {}, -160.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto [value, sibling] = _fold_bpm(c.raw, c.family);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(sibling, c.sibling);
  }
  // NaN equals nothing, itself included, so it needs isnan and cannot be a row of the table.
  EXPECT_TRUE(std::isnan(_fold_bpm(kNaN).first));
  EXPECT_FALSE(_fold_bpm(kNaN).second);
  EXPECT_EQ(_fold_bpm(kInf).first, kInf);
  EXPECT_FALSE(_fold_bpm(kInf).second);
}

TEST(RationalBpmAlt, ScoresSiblingsAgainstTheFoldSibling) {
  auto acf_with = [](std::initializer_list<std::pair<int, double>> heights) {
    std::vector<double> acf(1000, 0.0);
    for (auto [lag, h] : heights) acf[static_cast<std::size_t>(lag)] = h;
    return acf;
  };
  // With a lag of 20 at 120 BPM a sibling tempo sits at lag 20 * 120 / bpm: 240 at 10, 180 at 13.3
  // (read at 13), 160 at 15, 80 at 30 and 90 at 26.7 (read at 27). Here 80 has the greatest
  // height, 0.9, and wins with or without a fold sibling.
  const auto base = acf_with({{10, 0.5}, {13, 0.6}, {15, 0.2}, {30, 0.9}, {27, 0.1}});
  EXPECT_EQ(_rational_bpm_alt(base, 20.0, 1.0, 120.0, std::nullopt), 80.0);
  EXPECT_EQ(_rational_bpm_alt(base, 20.0, 1.0, 120.0, 240.0), 80.0);
  const auto lower80 = acf_with({{10, 0.5}, {13, 0.6}, {15, 0.2}, {30, 0.52}, {27, 0.1}});
  // The fold sibling 240 has height 0.5. A rival of 0.6 displaces it, but the 0.52 of the next
  // case does not, so a small lead is not enough.
  EXPECT_EQ(_rational_bpm_alt(lower80, 20.0, 1.0, 120.0, 240.0), 180.0);
  const auto close = acf_with({{10, 0.5}, {13, 0.52}, {15, 0.2}, {30, 0.4}, {27, 0.1}});
  EXPECT_EQ(_rational_bpm_alt(close, 20.0, 1.0, 120.0, 240.0), 240.0);
  const auto weak = acf_with({{10, 0.2}, {13, 0.2}, {30, 0.2}});
  // Heights of 0.2 are too low to count, so the fold sibling is handed back, or nothing when there
  // is none.
  EXPECT_EQ(_rational_bpm_alt(weak, 20.0, 1.0, 120.0, 240.0), 240.0);
  EXPECT_EQ(_rational_bpm_alt(weak, 20.0, 1.0, 120.0, std::nullopt), std::nullopt);
  const auto tie = acf_with({{10, 0.5}, {13, 0.5}});
  EXPECT_EQ(_rational_bpm_alt(tie, 20.0, 1.0, 120.0, std::nullopt), 240.0);
  // A sibling lag at or beyond the end scores 0.
  EXPECT_EQ(_rational_bpm_alt(acf_with({}), 1500.0, 1.0, 120.0, std::nullopt), std::nullopt);
}

TEST(ApplyHint, Table) {
  struct Case {
    double primary;
    std::optional<double> hint;
    std::optional<double> alt;
  };
  // A hint replaces the alternative when it lies within 20 to 300 BPM and closer than 1 BPM to
  // half or double the primary. 64.999 is 0.999 from 64 and is taken, rounded to 65.0, while 257
  // is a full 1 from 256 and is not. 300 is double 150 but only 1.5 times 200.
  const Case cases[] = {
      {128.0, std::nullopt, 85.33}, {128.0, kNaN, 85.33},   {128.0, 19.99, 85.33},  {128.0, 300.01, 85.33},
      {128.0, 256.4, 256.4},        {128.0, 63.5, 63.5},    {128.0, 64.999, 65.0},  {128.0, 257.0, 85.33},
      {128.0, 130.0, 85.33},        {150.0, 300.0, 300.0},  {200.0, 300.0, 85.33},  {128.0, 256.0, 256.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.primary << " " << c.hint.value_or(-1));
    const auto [primary, alt] = _apply_hint(c.primary, 85.33, c.hint);
    EXPECT_EQ(primary, c.primary);
    EXPECT_EQ(alt, c.alt);
  }
}

// ---------------------------------------------------------------- estimator

TEST(ComputeBpmV5, FindsTheTempoOfAKickTrack) {
  const std::vector<float> y = tempo_test::kick_track(120.0, 40.0);
  const auto rec = _compute_bpm_v5(SampleView(y), 22050.0);
  ASSERT_TRUE(rec);
  EXPECT_NEAR(rec->bpm, 120.0, 1.0);
  EXPECT_EQ(rec->bpm_ver, 5);
  EXPECT_EQ(rec->bpm_source, "audio");
  EXPECT_GT(rec->bpm_conf, 0.0);
  EXPECT_LE(rec->bpm_conf, 0.70);
  // A 40 s track is too short for the 60 s window, so its body starts at 3 s, and the first beat
  // must follow within little more than one 0.5 s period.
  EXPECT_GE(rec->first_beat, 3.0);
  EXPECT_LT(rec->first_beat, 3.6);

  // Level, layout and the hint change nothing but the alternative.
  std::vector<float> quiet(y);
  for (float& v : quiet) v *= 0.01f;
  // The tolerance of 0.011 lets the result move by one hundredth of a BPM through rounding, but no
  // further.
  EXPECT_NEAR(_compute_bpm_v5(SampleView(quiet), 22050.0)->bpm, rec->bpm, 0.011);
  std::vector<float> stereo(2 * y.size());
  for (std::size_t i = 0; i < y.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = 0.5f * y[i];
  EXPECT_NEAR(_compute_bpm_v5(SampleView(stereo.data(), y.size(), 2, 2, 1), 22050.0)->bpm, rec->bpm, 0.011);
  const auto hinted = _compute_bpm_v5(SampleView(y), 22050.0, rec->bpm * 2);
  EXPECT_EQ(hinted->bpm, rec->bpm);
  EXPECT_EQ(hinted->bpm_alt, textfmt::round_to(rec->bpm * 2, 2));
}

TEST(ComputeBpmV5, UnusableInputGivesNull) {
  const std::vector<float> y = tempo_test::kick_track(120.0, 20.0);
  // The estimator gives no record for a NaN or infinite rate, where select_body_window itself
  // would throw.
  for (double sr : {0.0, -1.0, kNaN, kInf}) EXPECT_FALSE(_compute_bpm_v5(SampleView(y), sr)) << sr;
  // The temporary vector lives until the end of the full expression, so the view over it stays
  // valid during the call.
  EXPECT_FALSE(_compute_bpm_v5(SampleView(std::vector<float>(y.begin(), y.begin() + 176179)), 22050.0));  // 7.99 s
  EXPECT_FALSE(_compute_bpm_v5(SampleView(std::vector<float>()), 22050.0));
  std::vector<float> with_nan(y);
  // Sample 1000 lies at 0.045 s, before the 3 s body start of this 20 s track, so a NaN spoils the
  // input even outside the analysed window.
  with_nan[1000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(_compute_bpm_v5(SampleView(with_nan), 22050.0));
  const std::vector<float> zeros(y.size(), 0.0f);
  EXPECT_FALSE(_compute_bpm_v5(SampleView(zeros), 22050.0));
  EXPECT_FALSE(_compute_bpm_v5(SampleView(zeros.data(), y.size() / 2, 2, 2, 1), 22050.0));
  // Channels first (2 rows): two samples long.
  EXPECT_FALSE(_compute_bpm_v5(SampleView(y.data(), 2, y.size() / 2, static_cast<std::ptrdiff_t>(y.size() / 2), 1), 22050.0));
  EXPECT_FALSE(_compute_bpm_v5(SampleView(tempo_test::sine(220.0, 20.0)), 22050.0));
}

// ---------------------------------------------------------------- entry

// What a fake ranker saw on each call.
struct Seen {
  std::size_t rows;
  bool two_d;
  double sr;
  double first;
  double last;
};

// A fake ranker: records its input and answers from `answers` in turn.
ComputeRankedBpmFn fake_ranker(std::vector<Seen>& seen, std::vector<std::optional<TempoRecord>> answers) {
  // The answer index comes from the number of calls logged, so clearing `seen` restarts the
  // answers; calls beyond the list get no record. `seen` is captured by reference and must outlive
  // the returned function, while the answers are moved into it.
  return [&seen, answers = std::move(answers)](const SampleView& y, double sr) {
    seen.push_back({y.rows(), y.two_dimensional(), sr, y.rows() ? y.at(0) : kNaN, y.rows() ? y.at(y.rows() - 1) : kNaN});
    return seen.size() <= answers.size() ? answers[seen.size() - 1] : std::nullopt;
  };
}

// The version 6, the first beat 15.5 and the research entry are markers that show which fields the
// entry point overwrites, keeps or drops.
TempoRecord ranked(double bpm, std::optional<double> alt) {
  TempoRecord r;
  r.bpm = bpm;
  r.bpm_alt = alt;
  r.bpm_conf = 0.5;
  r.bpm_ver = 6;
  r.first_beat = 15.5;
  r.research = nlohmann::ordered_json{{"model", "multiband-v6"}};
  return r;
}

AnalyzeRhythmFn no_rhythm(int& calls) {
  return [&calls](const SampleView&, double, double) -> std::optional<nlohmann::ordered_json> {
    ++calls;
    return std::nullopt;
  };
}

TEST(ComputeZeltoBpm, RankerSeesTheFirst90SecondsAndTheRecordIsFinished) {
  const std::vector<float> y = [] {
    std::vector<float> v(240 * 22050);
    // The index survives the conversion to float, because 5292000 samples stay below 2^24 =
    // 16777216.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return v;
  }();
  std::vector<Seen> seen;
  double anchor = 0.0;
  std::size_t rhythm_rows = 0;
  const ScopedCollaborators bind({fake_ranker(seen, {ranked(128.0, 85.33)}),
                                  [&](const SampleView& s, double, double a) -> std::optional<nlohmann::ordered_json> {
                                    anchor = a;
                                    rhythm_rows = s.rows();
                                    // The nested braces make `beats` an array holding one object,
                                    // whose time must become the first_beat of the record.
                                    return nlohmann::ordered_json{{"schema", "zelto.rhythm@1"},
                                                                  {"beats", {{{"time", 0.4321}, {"strength", 1.0}}}}};
                                  }});
  const auto rec = compute_zelto_bpm(SampleView(y), 22050.0, 256.0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rows, 1984500u);
  EXPECT_EQ(seen[0].last, 1984499.0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->bpm, 128.0);
  // The hint of 256 is double the primary and displaces the ranker's 85.33.
  EXPECT_EQ(rec->bpm_alt, 256.0);
  EXPECT_EQ(rec->bpm_ver, BPM_FIELD_VERSION);
  EXPECT_FALSE(rec->research);
  EXPECT_EQ(anchor, 128.0);
  EXPECT_EQ(rhythm_rows, y.size());  // the whole track
  ASSERT_TRUE(rec->rhythm);
  EXPECT_EQ(rec->first_beat, 0.4321);
  const nlohmann::ordered_json j = rec->to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "bpm_alt", "bpm_source", "bpm_conf", "bpm_ver", "first_beat", "rhythm"}));
}

TEST(ComputeZeltoBpm, FallbackWindowsOfALongTrack) {
  struct Case {
    double seconds;
    std::vector<double> starts;  // expected window starts, seconds
    std::size_t window_rows;
  };
  // The last window starts 45 s before the end but not before 90 s: 240 - 45 = 195, with the
  // middle one at 142.5. At 100 s the three starts coincide at 90, and each window holds the
  // remaining 10 s, 220500 rows.
  const Case cases[] = {
      {240.0, {90.0, 142.5, 195.0}, 992250},
      {100.0, {90.0, 90.0, 90.0}, 220500},
      {90.0, {}, 0},  // not longer than 90 s: no fallback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::vector<float> y(static_cast<std::size_t>(c.seconds * 22050));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i);
    std::vector<Seen> seen;
    int rhythm_calls = 0;
    const ScopedCollaborators bind({fake_ranker(seen, {}), no_rhythm(rhythm_calls)});
    EXPECT_FALSE(compute_zelto_bpm(SampleView(y), 22050.0));
    ASSERT_EQ(seen.size(), 1 + c.starts.size());
    for (std::size_t k = 0; k < c.starts.size(); ++k) {
      EXPECT_EQ(seen[k + 1].rows, c.window_rows);
      EXPECT_EQ(seen[k + 1].first, c.starts[k] * 22050);
      EXPECT_EQ(seen[k + 1].sr, 22050.0);
    }
    EXPECT_EQ(rhythm_calls, 0);
  }
}

TEST(ComputeZeltoBpm, FirstWindowThatAnswersWinsAndGridCanBeSkipped) {
  std::vector<float> y(200 * 22050, 0.25f);
  std::vector<Seen> seen;
  int rhythm_calls = 0;
  // Call one is the first 90 s, call two the window at 90 s and call three the middle window,
  // which answers. The last window is then not tried.
  const ScopedCollaborators bind({fake_ranker(seen, {std::nullopt, std::nullopt, ranked(100.0, std::nullopt)}),
                                  no_rhythm(rhythm_calls)});
  const auto rec = compute_zelto_bpm(SampleView(y), 22050.0, std::nullopt, false);
  ASSERT_TRUE(rec);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(rec->bpm, 100.0);
  EXPECT_EQ(rec->bpm_alt, std::nullopt);
  EXPECT_EQ(rec->first_beat, 15.5);
  EXPECT_FALSE(rec->rhythm);
  EXPECT_EQ(rhythm_calls, 0);
  // With the grid requested but no beat path: no "rhythm", first beat kept.
  seen.clear();
  // Clearing the list made the fake ranker replay its answers, so this run again gets its record
  // on the third call.
  const auto again = compute_zelto_bpm(SampleView(y), 22050.0);
  EXPECT_EQ(rhythm_calls, 1);
  EXPECT_FALSE(again->rhythm);
  EXPECT_EQ(again->first_beat, 15.5);
}

TEST(ComputeZeltoBpm, UnusableRatesSkipTheCutAndTheFallback) {
  std::vector<float> y(400000, 0.25f);
  // At 2000 Hz the track lasts 200 s and would qualify for the cut by length, yet the whole view
  // goes to the ranker, and only once.
  for (double sr : {2000.0, 200000.0}) {
    std::vector<Seen> seen;
    int rhythm_calls = 0;
    const ScopedCollaborators bind({fake_ranker(seen, {}), no_rhythm(rhythm_calls)});
    EXPECT_FALSE(compute_zelto_bpm(SampleView(y), sr));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rows, y.size());
  }
  // Channels first: two rows, so no fallback either.
  std::vector<Seen> seen;
  int rhythm_calls = 0;
  const ScopedCollaborators bind({fake_ranker(seen, {}), no_rhythm(rhythm_calls)});
  EXPECT_FALSE(compute_zelto_bpm(SampleView(y.data(), 2, 200000, 200000, 1), 22050.0));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].two_d);
}

TEST(ComputeZeltoBpm, UnboundCollaboratorFailsBeforeAnyWork) {
  std::vector<Seen> seen;
  // The rhythm function is empty. The call below asks for no grid, and still it must fail before
  // the ranker runs.
  const ScopedCollaborators bind({fake_ranker(seen, {ranked(120.0, std::nullopt)}), AnalyzeRhythmFn{}});
  const std::vector<float> y(22050 * 10, 0.1f);
  try {
    compute_zelto_bpm(SampleView(y), 22050.0, std::nullopt, false);
    FAIL() << "expected module_unavailable";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.code(), "module_unavailable");
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace zelto_bpm
