/*
 * Checks the onset envelopes stage by stage: frame counts and padding, filterbank shape and edges,
 * then the whole envelope against a slow 64-bit rewrite of the same steps. Most input is seeded
 * noise, joined by impulses, silence, stereo, a NaN and a gated hum for behaviour that noise would
 * not show. The low-band test relies on the band centres that the filterbank test pins down, so a
 * change to the mel scale shows up in both.
 */
#include "audio/onset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "core/fft.hpp"

namespace {

// Half of this rate is 11025 Hz, and with 1024-sample frames each bin is about 21.53 Hz wide; the
// expected numbers below depend on both.
constexpr double kOnsetSr = 22050.0;

// A fixed seed makes repeated calls return the same samples, so two calls with equal arguments can
// be compared.
std::vector<float> onset_noise(std::size_t n, unsigned seed = 3, float scale = 0.3f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> y(n);
  for (auto& v : y) v = dist(gen);
  return y;
}

// The chain written out plainly: padded frames, Hann window, power spectrum,
// dense mel product, peak division, lag difference, band mean.
std::vector<double> reference_envelope(const std::vector<float>& y, double sr, int n_fft, int hop, int lag,
                                       const onset::FloatMatrix& fb) {
  // Framing is shared with the code under test, so a padding error would appear on both sides; the
  // frame test covers that part separately.
  const onset::FloatMatrix frames = onset::_frame(y, n_fft, hop);
  const auto n_frames = frames.rows();
  if (n_frames < 2) return {};
  const int bins = n_fft / 2 + 1;
  Eigen::MatrixXd power(n_frames, bins);
  for (Eigen::Index k = 0; k < n_frames; ++k) {
    std::vector<double> x(static_cast<std::size_t>(n_fft));
    for (int i = 0; i < n_fft; ++i) {
      // Dividing by n_fft - 1 makes the window symmetric, with zero at both the first and the last
      // sample.
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n_fft - 1));
      x[static_cast<std::size_t>(i)] = static_cast<double>(frames(k, i)) * w;
    }
    const auto spectrum = fft::rfft(std::span<const double>(x));
    for (int j = 0; j < bins; ++j) power(k, j) = std::norm(spectrum[static_cast<std::size_t>(j)]);
  }
  const Eigen::MatrixXd mel = power * fb.cast<double>().transpose();
  const double peak = mel.maxCoeff();
  // With a lag beyond the frame count the envelope is as long as the lag, all zeros.
  std::vector<double> env(static_cast<std::size_t>(std::max<Eigen::Index>(n_frames, lag)), 0.0);
  if (peak <= 0) return std::vector<double>(static_cast<std::size_t>(n_frames), 0.0);
  // Negative differences are clipped before the mean, and the mean runs over every band, including
  // those that did not rise.
  for (Eigen::Index k = lag; k < n_frames; ++k) {
    env[static_cast<std::size_t>(k)] =
        ((mel.row(k) - mel.row(k - lag)) / peak).cwiseMax(0.0).mean();
  }
  (void)sr;
  return env;
}

TEST(OnsetFrames, CountsAndPadding) {
  struct Case {
    std::size_t samples;
    Eigen::Index frames;
    std::size_t envelope;
  };
  // Padding adds 1024 samples in total, so a non-empty signal has 1 + samples / 512 frames,
  // rounded down: 22050 gives 1 + 43 = 44. One frame has nothing to be compared with, so 511
  // samples give a frame but an empty envelope.
  const Case cases[] = {{0, 0, 0}, {511, 1, 0}, {512, 2, 2}, {513, 2, 2}, {22050, 44, 44}, {661500, 1292, 1292}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto y = onset_noise(c.samples);
    const auto frames = onset::_frame(y, onset::N_FFT, onset::HOP);
    EXPECT_EQ(frames.rows(), c.frames);
    EXPECT_EQ(frames.cols(), 1024);
    const auto env = onset::onset_strength(y, kOnsetSr);
    EXPECT_EQ(env.size(), c.envelope);
    if (!env.empty()) {
      EXPECT_EQ(env[0], 0.0);
    }
  }
  // 512 samples are zero-padded; 513 are mirrored about the end samples.
  const auto short_y = onset_noise(512);
  const auto zp = onset::_frame(short_y, 1024, 512);
  // Frame 0 starts at sample -512, so column 511 is sample -1 and column 512 is the first real
  // sample.
  EXPECT_EQ(zp(0, 511), 0.0f);
  EXPECT_EQ(zp(0, 512), short_y[0]);
  const auto long_y = onset_noise(513);
  const auto mp = onset::_frame(long_y, 1024, 512);
  // Mirroring skips the end sample itself: sample -1 reads index 1 and sample -512 reads index
  // 512, which exists only because the signal has 513 samples.
  EXPECT_EQ(mp(0, 511), long_y[1]);
  EXPECT_EQ(mp(0, 0), long_y[512]);
  EXPECT_EQ(mp(1, 512), long_y[512]);  // the last sample, then mirrored: n - 2, n - 3
  EXPECT_EQ(mp(1, 513), long_y[511]);
  EXPECT_EQ(mp(1, 514), long_y[510]);
  EXPECT_THROW(onset::_frame(long_y, 1024, 0), std::invalid_argument);
}

TEST(OnsetFilterbank, TrianglesOverTheWholeBinRange) {
  const auto fb = onset::_mel_filters(kOnsetSr, 1024);
  ASSERT_EQ(fb.rows(), 64);
  ASSERT_EQ(fb.cols(), 513);
  EXPECT_GE(fb.minCoeff(), 0.0f);
  EXPECT_LE(fb.maxCoeff(), 1.0f);
  // The narrowest case is the first band, from 0 to 63.4 Hz, which still covers bins 1 and 2 at
  // 21.53 and 43.07 Hz.
  for (Eigen::Index b = 0; b < 64; ++b) EXPECT_GE((fb.row(b).array() > 0.0f).count(), 2) << b;
  // The scale ends at about 3176.3 mel; the first edge points are 0, 31.0, 63.4 Hz.
  EXPECT_NEAR(onset::hz_to_mel(11025.0), 3176.3, 0.05);
  EXPECT_NEAR(onset::mel_to_hz(onset::hz_to_mel(1234.5)), 1234.5, 1e-9);
  // 64 triangles need 66 edge points, hence 65 equal steps on the mel scale.
  const double step = onset::hz_to_mel(11025.0) / 65.0;
  EXPECT_NEAR(onset::mel_to_hz(step), 31.0, 0.05);
  EXPECT_NEAR(onset::mel_to_hz(2 * step), 63.4, 0.05);
  // Bin 1 (21.53 Hz) rises on the first triangle: 21.53 / 31.0.
  EXPECT_NEAR(fb(0, 1), (kOnsetSr / 1024.0) / onset::mel_to_hz(step), 1e-6);
  // Weight-averaged band centres: five bands at or below 200 Hz.
  const double expected[] = {31.8, 64.0, 98.4, 131.9, 170.8, 209.4};
  // Each centre is the mean bin frequency weighted by the triangle, the same measure that decides
  // which bands the low envelope keeps.
  for (int b = 0; b < 6; ++b) {
    double wsum = 0, fsum = 0;
    for (int j = 0; j < 513; ++j) {
      wsum += fb(b, j);
      fsum += fb(b, j) * (j * kOnsetSr / 1024.0);
    }
    EXPECT_NEAR(fsum / wsum, expected[b], 0.06) << b;
  }
  // fmax 0 is the same as none; a band limit moves the edges, not the bins.
  EXPECT_EQ(onset::_mel_filters(kOnsetSr, 1024, 64, 0.0, 0.0), fb);
  const auto band = onset::_mel_filters(kOnsetSr, 1024, 16, 300.0, 3000.0);
  EXPECT_EQ(band.cols(), 513);
  // Bins 0 to 12 end at 258.4 Hz; the right-hand block in the next check starts at bin 140, at
  // 3014.6 Hz.
  EXPECT_EQ(band.leftCols(13).maxCoeff(), 0.0f);  // bins below 300 Hz are empty
  EXPECT_EQ(band.rightCols(513 - 140).maxCoeff(), 0.0f);  // and above 3000 Hz
}

TEST(OnsetStrength, MatchesThePlainChain) {
  const auto y = onset_noise(3 * 22050, 11);
  struct Case {
    int hop, n_fft, n_mels, lag;
    double fmin;
    std::optional<double> fmax;
  };
  // The cases vary hop, lag, band count and band limits. An odd n_fft of 999 pads 499 samples per
  // side, one less than a full frame in total, and has 500 bins.
  const Case cases[] = {{512, 1024, 64, 1, 0.0, std::nullopt},
                        {256, 1024, 64, 2, 0.0, std::nullopt},
                        {512, 2048, 40, 1, 50.0, 4000.0},
                        {441, 999, 20, 3, 0.0, std::nullopt}};  // odd sizes
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hop << "/" << c.n_fft << "/" << c.lag);
    const auto env = onset::onset_strength(
        y, kOnsetSr, {.hop = c.hop, .n_fft = c.n_fft, .n_mels = c.n_mels, .fmin = c.fmin, .fmax = c.fmax, .lag = c.lag});
    const auto ref =
        reference_envelope(y, kOnsetSr, c.n_fft, c.hop, c.lag, onset::_mel_filters(kOnsetSr, c.n_fft, c.n_mels, c.fmin, c.fmax));
    ASSERT_EQ(env.size(), ref.size());
    for (int k = 0; k < c.lag; ++k) EXPECT_EQ(env[static_cast<std::size_t>(k)], 0.0);
    for (std::size_t k = 0; k < env.size(); ++k) {
      // The tolerance allows for the 32-bit spectral path against the 64-bit reference, so exact
      // equality cannot be asked for here.
      ASSERT_NEAR(env[k], ref[k], 2e-5 * (1.0 + ref[k])) << k;
      ASSERT_GE(env[k], 0.0);
      ASSERT_LE(env[k], 1.0);
    }
  }
}

TEST(OnsetStrength, ImpulsesLandOnTheirFrames) {
  std::vector<float> y(10 * 22050, 0.0f);
  for (double t : {1.0, 3.0, 7.5}) y[static_cast<std::size_t>(t * kOnsetSr)] = 1.0f;
  const auto env = onset::onset_strength(y, kOnsetSr);
  const double fps = kOnsetSr / 512.0;
  for (double t : {1.0, 3.0, 7.5}) {
    // The search covers seven frames around the expected one, so another impulse cannot win: for
    // 1.0 s, t * fps is 43.07 and frames 40 to 46 are searched. Subtracting env.begin() turns the
    // result back into an absolute frame number.
    const auto from = static_cast<std::ptrdiff_t>(t * fps) - 3;
    const auto peak = std::max_element(env.begin() + from, env.begin() + from + 7) - env.begin();
    EXPECT_NEAR(static_cast<double>(peak), t * fps, 1.0) << t;  // 7.5 s is exactly frame 323
  }
}

TEST(OnsetStrength, ChannelsSilenceNanAndLag) {
  // Two channels give the envelope of their mean.
  const auto left = onset_noise(22050, 1), right = onset_noise(22050, 2);
  // Row-major storage keeps the two channels of each sample side by side, so this view is not
  // contiguous mono and has to be mixed down first.
  Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor> stereo(22050, 2);
  std::vector<float> mean(22050);
  for (int i = 0; i < 22050; ++i) {
    stereo(i, 0) = left[static_cast<std::size_t>(i)];
    stereo(i, 1) = right[static_cast<std::size_t>(i)];
    mean[static_cast<std::size_t>(i)] = (left[static_cast<std::size_t>(i)] + right[static_cast<std::size_t>(i)]) / 2.0f;
  }
  EXPECT_EQ(onset::onset_strength(stereo, kOnsetSr), onset::onset_strength(mean, kOnsetSr));
  // Double input is converted to 32-bit first.
  std::vector<double> wide(left.begin(), left.end());
  EXPECT_EQ(onset::onset_strength(wide, kOnsetSr), onset::onset_strength(left, kOnsetSr));

  const std::vector<float> silence(22050, 0.0f);
  EXPECT_EQ(onset::onset_strength(silence, kOnsetSr), std::vector<double>(44, 0.0));
  EXPECT_EQ(onset::onset_strength(silence, kOnsetSr, {.lag = 0}), std::vector<double>(44, 0.0));  // returns before the difference
  // The same lag of 0 throws here because noise has a positive peak, so the computation goes past
  // the early return for silence.
  EXPECT_THROW(onset::onset_strength(left, kOnsetSr, {.lag = 0}), std::invalid_argument);
  EXPECT_THROW(onset::onset_strength(left, kOnsetSr, {.lag = -1}), std::invalid_argument);
  EXPECT_THROW(onset::onset_strength(left, kOnsetSr, {.hop = 0}), std::invalid_argument);

  // 2000 samples give 1 + 3 frames, fewer than the lag, so no difference is ever taken and the
  // result has ten values, not four.
  const auto lag_big = onset::onset_strength(onset_noise(2000), kOnsetSr, {.lag = 10});  // 4 frames
  EXPECT_EQ(lag_big, std::vector<double>(10, 0.0));

  auto with_nan = left;
  with_nan[100] = std::nanf("");
  const auto env = onset::onset_strength(with_nan, kOnsetSr);
  EXPECT_EQ(env[0], 0.0);
  // A single NaN sample makes the global peak NaN, and dividing by it spreads NaN to every frame,
  // even those far from sample 100. Only the leading lag value stays 0, as it is never computed.
  EXPECT_TRUE(std::all_of(env.begin() + 1, env.end(), [](double v) { return std::isnan(v); }));
}

TEST(OnsetStrengths, FullAndLowFromOneTransform) {
  // A 60 Hz hum with noise bursts: energy below and above the cut-off.
  std::vector<float> y = onset_noise(4 * 22050, 5, 0.05f);
  for (std::size_t i = 0; i < y.size(); ++i) {
    // Integer division switches the hum off and on every 5000 samples, starting with off, while
    // the noise runs throughout. Each switch-on is a rise that the low bands can register.
    y[i] += static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 60.0 * i / kOnsetSr) * ((i / 5000) % 2));
  }
  const auto both = onset::onset_strengths(y, kOnsetSr);
  // Exact equality holds because the full envelope is taken before the high bands of the shared
  // spectrogram are zeroed.
  EXPECT_EQ(both.full, onset::onset_strength(y, kOnsetSr));
  ASSERT_EQ(both.low.size(), both.full.size());
  const double low_max = *std::max_element(both.low.begin(), both.low.end());
  EXPECT_GT(low_max, 0.0);
  // After division by the peak a band can rise by at most 1, so five kept bands average to at most
  // 5 / 64, about 0.078.
  EXPECT_LE(low_max, 5.0 / 64.0);  // five bands kept, mean over all 64

  // Below the lowest band centre nothing is kept; at or above sr / 2 everything is.
  EXPECT_EQ(onset::onset_strengths(y, kOnsetSr, {.low_cut_hz = 30.0}).low, std::vector<double>(both.full.size(), 0.0));
  EXPECT_EQ(onset::onset_strengths(y, kOnsetSr, {.low_cut_hz = 11025.0}).low, both.full);
  // A sixth band joins between its centre (209.4 Hz) and the fifth's.
  const auto six = onset::onset_strengths(y, kOnsetSr, {.low_cut_hz = 210.0}).low;
  EXPECT_NE(six, both.low);

  // 300 samples make a single frame, one too few for a difference, so both halves come back empty
  // rather than filled with zeros.
  const auto tiny = onset::onset_strengths(onset_noise(300), kOnsetSr);
  EXPECT_TRUE(tiny.full.empty());
  EXPECT_TRUE(tiny.low.empty());
}

}  // namespace
