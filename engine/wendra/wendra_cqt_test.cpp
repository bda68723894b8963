/*
 * Checks the transform from its helpers up to complete calls of cqt. The early tests compare
 * windows, filter taps and plans with worked values, and the later ones feed synthetic sines and
 * edge-case signals through _response and cqt. Pointer comparisons check the caches, which are
 * shared by the whole process, so the eviction test depends on the plan cache's capacity of 8.
 */
#include "wendra/wendra_cqt.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/sample_views.hpp"

namespace {

using namespace wendra_cqt;

// Samples start at phase zero and are computed in double before being narrowed, so amp is the peak
// level of the tone.
std::vector<float> sine(double freq, double sr, std::size_t n, double amp = 1.0) {
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * i / sr));
  return y;
}

TEST(WendraCqtBins, FrequenciesOfTheDefaultLayoutAndTruncatedCounts) {
  const auto f = bin_frequencies();
  ASSERT_EQ(f->size(), 105u);
  // Exact equality works for whole octaves, because the exponent is then a whole number and the
  // power of two carries no rounding.
  EXPECT_EQ((*f)[0], 65.0);
  EXPECT_EQ((*f)[24], 130.0);
  EXPECT_EQ((*f)[48], 260.0);
  EXPECT_DOUBLE_EQ((*f)[104], 1310.3178918906679);
  EXPECT_TRUE(bin_frequencies(65.0, 0.0, 24.0)->empty());
  EXPECT_TRUE(bin_frequencies(65.0, -3.0, 24.0)->empty());
  EXPECT_EQ(bin_frequencies(65.0, 105.7, 24.0)->size(), 105u);
  EXPECT_EQ(bin_frequencies().get(), bin_frequencies().get()) << "one cached array per layout";
}

TEST(WendraCqtBins, RelativeBandwidth) {
  const auto f = bin_frequencies();
  // Geometric spacing gives the one-sided ends and the centred middle the same local density, so a
  // single value fits all bins.
  for (double a : _relative_bandwidth(*f)) EXPECT_NEAR(a, 0.028873105093342028, 1e-12);
  const auto f12 = bin_frequencies(65.0, 30.0, 12.0);
  const double r = std::pow(2.0, 1.0 / 6.0);
  for (double a : _relative_bandwidth(*f12)) EXPECT_NEAR(a, (r - 1.0) / (r + 1.0), 1e-12);
  // One octave apart means one bin per octave: the ratio is 4 and alpha is (4 - 1) / (4 + 1).
  const std::vector<double> two{100.0, 200.0};
  const auto a2 = _relative_bandwidth(two);
  ASSERT_EQ(a2.size(), 2u);
  EXPECT_DOUBLE_EQ(a2[0], 0.6);
  EXPECT_DOUBLE_EQ(a2[1], 0.6);
  const std::vector<double> one{100.0};
  EXPECT_THROW(_relative_bandwidth(one), std::out_of_range);
}

TEST(WendraCqtBins, PeriodicHannAndPowerOfTwo) {
  EXPECT_EQ(_periodic_hann(1.0), std::vector<double>{0.0});
  EXPECT_EQ(_periodic_hann(2.0), (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(_periodic_hann(2.9), _periodic_hann(2.0));
  const auto w4 = _periodic_hann(4.0);
  ASSERT_EQ(w4.size(), 4u);
  const double expected[] = {0.0, 0.5, 1.0, 0.5};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(w4[i], expected[i], 1e-15);
  EXPECT_TRUE(_periodic_hann(0.0).empty());
  EXPECT_TRUE(_periodic_hann(-3.0).empty());

  // Values just above a power, such as 1024.5, must go up to the next one, while exact powers
  // stay. Input below 2 is raised to 2.
  const std::pair<double, std::int64_t> cases[] = {{0, 2},       {1, 2},    {2, 2},       {2.5, 4},   {3, 4},
                                                   {1024, 1024}, {1024.5, 2048}, {4096.0, 4096}, {4096.5, 8192}};
  for (const auto& [v, want] : cases) EXPECT_EQ(_next_pow2(v), want) << v;
  EXPECT_THROW(_next_pow2(std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_THROW(_next_pow2(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
}

TEST(WendraCqtDecimation, HalfBandDesign) {
  const auto d = _halfband_taps();
  ASSERT_EQ(d->h.size(), 127u);
  EXPECT_EQ(d->centre, 63);
  double sum = 0.0;
  int kept = 0;
  for (double v : d->h) {
    sum += v;
    kept += std::abs(v) > 1e-12;
  }
  EXPECT_NEAR(sum, 1.0, 1e-14);
  // The 64 odd offsets from -63 to 63 plus the centre tap survive; the other even offsets are
  // zeros of the sinc.
  EXPECT_EQ(kept, 65);
  EXPECT_NEAR(d->h[63], 0.50000082, 5e-9);
  EXPECT_NEAR(d->h[62], 0.31797036, 5e-9);
  EXPECT_NEAR(d->h[64], 0.31797036, 5e-9);
  EXPECT_NEAR(d->h[60], -0.10508719, 5e-9);
  EXPECT_NEAR(d->h[0], -0.0000046202, 5e-11);
  // Index 61 lies two samples from the centre, on the first of those zeros.
  EXPECT_LT(std::abs(d->h[61]), 1e-16);
  EXPECT_EQ(_halfband_taps().get(), d.get());
}

TEST(WendraCqtDecimation, SmallSignalsAndEdges) {
  // A single sample meets just the centre tap, since its neighbours count as zero.
  EXPECT_NEAR(_decimate2(std::vector<double>{2.0})[0], 2.0 * 0.50000082, 1e-8);
  const auto a = _decimate2(std::vector<double>{1.0, 0.0});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NEAR(a[0], 0.50000082, 1e-8);
  // Output 0 reads input 1 through the tap at offset -1, which is index 62 of the design.
  EXPECT_NEAR(_decimate2(std::vector<double>{0.0, 1.0})[0], 0.31797036, 1e-8);

  const std::vector<double> ones(400, 1.0);
  const auto o = _decimate2(ones);
  ASSERT_EQ(o.size(), 200u);
  // At the first sample the centre tap and half of the odd taps see ones: 0.50000082 + 0.24999959.
  EXPECT_NEAR(o[0], 0.75000041, 1e-8);
  // Output k reads inputs 2k - 63 to 2k + 63. These stay within 0 to 399 for k from 32 to 168,
  // where the unit gain shows undisturbed.
  for (int k = 32; k <= 168; ++k) EXPECT_NEAR(o[k], 1.0, 1e-12) << k;
  // The last output sits at input 398, with one sample to its right: centre tap, the left half of
  // the odd taps and one right neighbour add up to 1.06797077.
  EXPECT_NEAR(o[199], 1.06797077, 1e-8);

  EXPECT_EQ(_decimate2(std::vector<float>(7, 1.0f)).size(), 4u);
  EXPECT_EQ(_decimate2(std::vector<float>(8, 1.0f)).size(), 4u);
  EXPECT_THROW(_decimate2(std::vector<float>{}), std::invalid_argument);
}

TEST(WendraCqtDecimation, PassesLowAndStopsHighFrequencies) {
  const std::size_t n = 4000;
  std::vector<double> low(n), high(n);
  for (std::size_t i = 0; i < n; ++i) {
    low[i] = std::cos(2.0 * std::numbers::pi * 0.1 * i);
    // The new Nyquist limit is 0.25 cycles per input sample. A tone at 0.3 would fold back to 0.4
    // cycles per output sample if the filter let it through.
    high[i] = std::cos(2.0 * std::numbers::pi * 0.3 * i);
  }
  const auto dl = _decimate2(low), dh = _decimate2(high);
  // Skipping 100 outputs at both ends stays clear of the 32 or so that the zero extension affects.
  for (std::size_t k = 100; k < dl.size() - 100; ++k) {
    // Output k lies at input instant 2k: in phase, no delay.
    EXPECT_NEAR(dl[k], low[2 * k], 1e-5) << k;
    EXPECT_LT(std::abs(dh[k]), 3e-5) << k;
  }
}

TEST(WendraCqtPlan, DefaultConfigurationOctaves) {
  const auto plan = _plan(44100.0, 8820, 65.0, 105, 24);
  EXPECT_NEAR(plan->cutoff, 1348.15, 0.01);
  ASSERT_EQ(plan->octaves.size(), 5u);
  const std::int64_t starts[] = {81, 57, 33, 9, 0}, stops[] = {105, 81, 57, 33, 9};
  const int rates[] = {0, 1, 2, 2, 2};
  // Transform size follows the longest wavelet at the octave's own rate. The fourth octave starts
  // at bin 9, about 84.3 Hz, where 11025 Hz gives some 4530 samples and so 8192.
  const std::int64_t ffts[] = {4096, 4096, 4096, 8192, 8192};
  for (int i = 0; i < 5; ++i) {
    const OctaveBasis& o = plan->octaves[i];
    EXPECT_EQ(o.rows.first, starts[i]);
    EXPECT_EQ(o.rows.second, stops[i]);
    EXPECT_EQ(o.rate_factor, rates[i]);
    EXPECT_EQ(o.n_fft, ffts[i]);
    EXPECT_EQ(o.basis.rows, stops[i] - starts[i]);
    EXPECT_LE(o.offset + o.basis.cols, o.n_fft / 2 + 1);
    // Trimmed: the first and the last kept column carry weight.
    for (std::int64_t c : {std::int64_t{0}, o.basis.cols - 1}) {
      bool any = false;
      for (std::int64_t r = 0; r < o.basis.rows; ++r) any = any || std::abs(o.basis.at(r, c)) > 0.0f;
      EXPECT_TRUE(any) << "octave " << i << " column " << c;
    }
  }
  // Lengths refer to the full rate, even for bin 0, whose octave is analysed at a quarter of it.
  EXPECT_NEAR(plan->lengths[0], 44100.0 / 0.028873105093342028 / 65.0, 1e-6);
  EXPECT_EQ(_plan(44100.0, 8820, 65.0, 105, 24).get(), plan.get());
}

TEST(WendraCqtPlan, RateFactorsFollowTheHop) {
  struct Case {
    double sr;
    std::int64_t hop;
    std::vector<int> rates;
    std::vector<std::int64_t> ffts;
  };
  // The middle hop, 512, could halve nine times, so the octave index is the limit there. An odd
  // hop allows no halving, and an empty ffts list skips the size check.
  const Case cases[] = {{22050.0, 4410, {0, 1, 1, 1, 1}, {2048, 2048, 4096, 8192, 8192}},
                        {44100.0, 512, {0, 1, 2, 3, 4}, {4096, 4096, 4096, 4096, 2048}},
                        {44100.0, 4411, {0, 0, 0, 0, 0}, {}}};
  for (const Case& c : cases) {
    const auto plan = _plan(c.sr, c.hop, 65.0, 105, 24);
    for (std::size_t i = 0; i < c.rates.size(); ++i) {
      EXPECT_EQ(plan->octaves[i].rate_factor, c.rates[i]) << c.hop << " octave " << i;
      if (!c.ffts.empty()) {
        EXPECT_EQ(plan->octaves[i].n_fft, c.ffts[i]) << c.hop << " octave " << i;
      }
    }
  }
  const std::pair<std::int64_t, int> twos[] = {{8820, 2}, {512, 9}, {1, 0}, {0, 0}, {-4, 0}};
  for (const auto& [v, want] : twos) EXPECT_EQ(_trailing_twos(v), want) << v;
  // Fewer bins than an octave holds still make one octave, which covers just those rows.
  const auto one = _plan(22050.0, 100, 65.0, 20, 24);
  ASSERT_EQ(one->octaves.size(), 1u);
  EXPECT_EQ(one->octaves[0].rows, (std::pair<std::int64_t, std::int64_t>{0, 20}));
}

TEST(WendraCqtPlan, CacheEvictsTheLeastRecentlyUsed) {
  // Holding this pointer keeps the evicted plan alive, so the rebuilt one cannot reuse its address
  // and the comparison below is meaningful.
  const auto first = _plan(22050.0, 4410, 70.0, 60, 24);
  // Eight further layouts fill the cache and push out the entry for 70 Hz, which was not used in
  // between.
  for (int i = 0; i < 8; ++i) _plan(22050.0, 4410, 71.0 + i, 60, 24);
  EXPECT_NE(_plan(22050.0, 4410, 70.0, 60, 24).get(), first.get());
}

TEST(WendraCqtPlan, SparsityZeroKeepsEveryEntry) {
  const std::vector<double> f{200.0, 210.0}, alpha{0.05, 0.05};
  const auto [dense, n_fft] = _wavelet_basis(8000.0, f, alpha, 0.0);
  const auto [sparse, n_fft2] = _wavelet_basis(8000.0, f, alpha, 0.01);
  EXPECT_EQ(n_fft, n_fft2);
  int dense_zero = 0, sparse_zero = 0;
  for (const auto& v : dense.data) dense_zero += v == std::complex<double>(0.0, 0.0);
  for (const auto& v : sparse.data) sparse_zero += v == std::complex<double>(0.0, 0.0);
  EXPECT_EQ(dense_zero, 0);
  EXPECT_GT(sparse_zero, 0);
  // A sparsity that the running share cannot reach leaves the threshold at the smallest magnitude,
  // so this also keeps all entries.
  const auto [above_one, n3] = _wavelet_basis(8000.0, f, alpha, 1.5);
  for (const auto& v : above_one.data) EXPECT_NE(v, std::complex<double>(0.0, 0.0));
}

TEST(WendraCqtResponse, FramesChunksAndNarrowBasis) {
  std::vector<float> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = static_cast<float>(i + 1);
  // One weight at offset 0 picks out the DC bin, which makes the expected output a plain sum of
  // samples.
  ComplexMatrix<float> one_bin{1, 1, {{2.0f, 0.0f}}};
  const auto r = _response(ten, 8, 4, one_bin, 0);
  ASSERT_EQ(r.cols, 3);
  // Frame 1 covers samples 0..7: its DC bin is their sum, times the weight 2.
  EXPECT_FLOAT_EQ(r.at(0, 1).real(), 2.0f * 36.0f);
  // Frame 0 starts four samples before the signal, so it holds four zeros followed by 1, 2, 3, 4.
  EXPECT_FLOAT_EQ(r.at(0, 0).real(), 2.0f * (1 + 2 + 3 + 4));

  const std::vector<float> y = sine(300.0, 8000.0, 150 * 64);
  const auto plan = _plan(8000.0, 64, 200.0, 12, 24);
  const OctaveBasis& o = plan->octaves[0];
  const auto chunked = _response(y, o.n_fft, 64, o.basis, o.offset);
  // A chunk larger than the frame count handles all 151 frames in one pass, while the default
  // splits them into 64, 64 and 23. The results must match exactly.
  const auto whole = _response(y, o.n_fft, 64, o.basis, o.offset, 100000);
  ASSERT_EQ(chunked.cols, 151);
  EXPECT_EQ(chunked.data, whole.data);

  ComplexMatrix<float> zeros{2, o.n_fft / 2 + 1, std::vector<std::complex<float>>(2 * (o.n_fft / 2 + 1))};
  for (const auto& v : _response(y, o.n_fft, 64, zeros, 0).data) EXPECT_EQ(v, std::complex<float>(0.0f, 0.0f));
}

TEST(WendraCqtTransform, ShapesAndUnusableInput) {
  using sample_views::mono_view;
  EXPECT_EQ(cqt(mono_view(std::vector<float>{})).rows, 105);
  EXPECT_EQ(cqt(mono_view(std::vector<float>{})).cols, 0);
  std::vector<float> bad = sine(440.0, 22050.0, 22050);
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cqt(mono_view(bad), 22050.0, 4410).cols, 0);
  const std::vector<double> huge{1.0, 1e300, 0.0};
  EXPECT_EQ(cqt(mono_view(huge), 22050.0, 4410).cols, 0) << "beyond the 32-bit range is an infinity";

  // 4409 samples are the case where octaves disagree: the halved signal has 2205 samples and
  // offers a second frame, but the full-rate octave has one, so one column remains.
  const std::pair<std::size_t, std::int64_t> lengths[] = {{1, 1}, {4409, 1}, {4410, 2}, {22050, 6}};
  for (const auto& [n, cols] : lengths) {
    const auto c = cqt(mono_view(sine(440.0, 22050.0, n)), 22050.0, 4410);
    EXPECT_EQ(c.rows, 105);
    EXPECT_EQ(c.cols, cols) << n;
  }
}

TEST(WendraCqtTransform, TwoChannelsEqualTheirMean) {
  const auto l = sine(220.0, 22050.0, 30000), r = sine(330.0, 22050.0, 30000, 0.5);
  std::vector<float> frames, mean;
  for (std::size_t i = 0; i < l.size(); ++i) {
    // Left and right samples alternate, as the two-channel view expects, while mean holds the same
    // signal already mixed down.
    frames.push_back(l[i]);
    frames.push_back(r[i]);
    mean.push_back((l[i] + r[i]) / 2.0f);
  }
  const auto a = cqt(sample_views::frames_view(frames, 2), 22050.0, 4410);
  const auto b = cqt(sample_views::mono_view(mean), 22050.0, 4410);
  EXPECT_EQ(a.data, b.data);
}

TEST(WendraCqtTransform, NyquistRefusal) {
  const auto y = sine(100.0, 2000.0, 4000);
  try {
    cqt(sample_views::mono_view(y), 2000.0, 400);
    FAIL() << "expected the Nyquist refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CQT bins reach 1348.2 Hz, above Nyquist (1000.0 Hz); use a lower fmin or fewer bins");
  }
  // The same samples pass once they are declared to be at 44100 Hz, because the limit depends on
  // the stated rate and not on the content.
  EXPECT_NO_THROW(cqt(sample_views::mono_view(y), 44100.0));
  // A hop of 0 or below has no frame count: refused, never a division by zero.
  EXPECT_THROW(cqt(sample_views::mono_view(y), 22050.0, 0), std::invalid_argument);
  EXPECT_THROW(cqt(sample_views::mono_view(y), 22050.0, -4410), std::invalid_argument);
}

TEST(WendraCqtTransform, SinePeaksAtItsBinWithTheSameLevelInEveryOctave) {
  // A sine on bin k's centre peaks at row k, and its level over sqrt(L_k)
  // is the same whether its octave was analysed at the full rate or after
  // halvings (the network reads log(1 + |C|), so scale errors matter).
  const auto f = bin_frequencies();
  const auto plan = _plan(22050.0, 4410, 65.0, 105, 24);
  std::vector<double> levels;
  // Hop 4410 allows a single halving, so bin 96 is analysed at the full rate and the other three
  // at half of it, each in a different octave.
  for (int k : {12, 36, 60, 96}) {
    const auto c = cqt(sample_views::mono_view(sine((*f)[k], 22050.0, 22050 * 4, 0.5)), 22050.0, 4410);
    // The middle column is far enough from both ends that no zero padding enters its frame.
    const std::int64_t mid = c.cols / 2;
    int best = 0;
    for (int r = 1; r < c.rows; ++r)
      if (std::abs(c.at(r, mid)) > std::abs(c.at(best, mid))) best = r;
    EXPECT_EQ(best, k);
    // cqt has already divided by the square root of the length. The raw response grows with the
    // length itself, so a second division makes levels comparable between bins.
    levels.push_back(std::abs(c.at(k, mid)) / std::sqrt(plan->lengths[k]));
  }
  for (double level : levels) EXPECT_NEAR(level / levels.back(), 1.0, 0.02);
}

}  // namespace
