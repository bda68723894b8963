#include "core/fft.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <unsupported/Eigen/FFT>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>

namespace {

using cd = std::complex<double>;

// Direct DFT of one bin, for reference.
cd dft_bin(const std::vector<cd>& x, std::size_t k) {
  long double re = 0, im = 0;
  const std::size_t n = x.size();
  for (std::size_t j = 0; j < n; ++j) {
    const long double a = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
    re += x[j].real() * std::cos(a) - x[j].imag() * std::sin(a);
    im += x[j].real() * std::sin(a) + x[j].imag() * std::cos(a);
  }
  return {static_cast<double>(re), static_cast<double>(im)};
}

std::vector<cd> random_signal(std::size_t n, bool real, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cd> x(n);
  for (auto& v : x) v = cd(u(rng), real ? 0.0 : u(rng));
  return x;
}

TEST(Fft, MatchesDirectTransformForManyLengths) {
  // Powers of two (odd and even bit counts: the radix-4 kernel's two stage
  // orders), small radices, odd sizes, primes above the direct limit.
  for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 30, 32, 97, 100, 134, 255, 512, 1000, 1024, 1031, 4096, 6007}) {
    SCOPED_TRACE(n);
    auto x = random_signal(n, false, static_cast<unsigned>(n));
    auto y = fft::forward(x);
    const double tol = 1e-9 * std::sqrt(static_cast<double>(n)) * 10;
    for (std::size_t k = 0; k < n; k += std::max<std::size_t>(1, n / 37)) {
      EXPECT_LT(std::abs(y[k] - dft_bin(x, k)), tol) << "bin " << k;
    }
    auto back = fft::inverse(y);
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(back[k] - x[k]), 1e-12) << k;

    auto xr = random_signal(n, true, static_cast<unsigned>(n) + 1);
    std::vector<double> real(n);
    for (std::size_t k = 0; k < n; ++k) real[k] = xr[k].real();
    auto half = fft::rfft(real);
    ASSERT_EQ(half.size(), n / 2 + 1);
    for (std::size_t k = 0; k < half.size(); k += std::max<std::size_t>(1, n / 37)) {
      EXPECT_LT(std::abs(half[k] - dft_bin(xr, k)), tol) << "real bin " << k;
    }
    auto rback = fft::irfft(half, n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(rback[k], real[k], 1e-12) << k;
  }
}

TEST(Fft, PowerOfTwoLengthsAgreeWithDirectTransformToRounding) {
  // The radix-4 kernel's accuracy, stated: every bin within a few units of
  // rounding of the spectrum's peak, in double and in float, both directions.
  for (std::size_t n : {8, 64, 512, 2048}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, true, static_cast<unsigned>(n) + 5);
    std::vector<double> real(n);
    std::vector<float> real_f(n);
    for (std::size_t k = 0; k < n; ++k) real_f[k] = static_cast<float>(real[k] = x[k].real());
    std::vector<cd> direct(n / 2 + 1);
    double peak = 0.0;
    for (std::size_t k = 0; k <= n / 2; ++k) peak = std::max(peak, std::abs(direct[k] = dft_bin(x, k)));
    const auto half = fft::rfft(real);
    const auto half_f = fft::rfft(std::span<const float>(real_f));
    const auto full = fft::forward(x);
    for (std::size_t k = 0; k <= n / 2; ++k) {
      EXPECT_LT(std::abs(half[k] - direct[k]), 1e-14 * peak) << k;
      EXPECT_LT(std::abs(full[k] - direct[k]), 1e-14 * peak) << k;
      EXPECT_LT(std::abs(cd(half_f[k]) - direct[k]), 1e-5 * peak) << k;
    }
    const auto back = fft::irfft(half, n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(back[k], real[k], 1e-15 * static_cast<double>(n)) << k;
  }
}

TEST(Fft, InverseRealTransformsOfMixedLengthsAreEigensBitForBit) {
  // Lengths divisible by four but not powers of two are inverted through the
  // forward plan; the samples must stay exactly those of Eigen's inverse.
  for (std::size_t n : {12, 1000, 44100}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, true, static_cast<unsigned>(n) + 9);
    std::vector<double> real(n);
    for (std::size_t k = 0; k < n; ++k) real[k] = x[k].real();
    const auto half = fft::rfft(real);
    Eigen::FFT<double> eigen;
    eigen.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    std::vector<double> expected(n);
    eigen.inv(expected.data(), half.data(), static_cast<Eigen::Index>(n));
    EXPECT_EQ(fft::irfft(half, n), expected);
  }
}

TEST(Fft, FloatTransformsAndInPlace) {
  for (std::size_t n : {8, 9, 1024, 2048, 2053}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = static_cast<float>(std::sin(0.37 * k) + 0.1 * (k % 3));
    auto half = fft::rfft(std::span<const float>(x));
    std::vector<float> back(n);
    fft::irfft(std::span<const std::complex<float>>(half), std::span<float>(back));
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(back[k], x[k], 1e-4f);

    std::vector<std::complex<float>> c(n);
    for (std::size_t k = 0; k < n; ++k) c[k] = {x[k], 0.0f};
    auto orig = c;
    fft::forward(std::span<const std::complex<float>>(c), std::span<std::complex<float>>(c));
    EXPECT_NEAR(c[1].real(), half[1].real(), 1e-3f);
    fft::inverse(std::span<const std::complex<float>>(c), std::span<std::complex<float>>(c));
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(c[k].real(), orig[k].real(), 1e-4f);
  }
}

TEST(Fft, LargePrimeLengthAndSizeErrors) {
  const std::size_t n = 100003;  // prime: Bluestein path
  EXPECT_EQ(fft::largest_prime_factor(n), n);
  EXPECT_EQ(fft::largest_prime_factor(4096), 2u);
  EXPECT_EQ(fft::largest_prime_factor(2 * 3 * 67), 67u);
  EXPECT_EQ(fft::largest_prime_factor(1), 1u);
  auto x = random_signal(n, false, 7);
  auto y = fft::forward(x);
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{50001}, n - 1}) {
    EXPECT_LT(std::abs(y[k] - dft_bin(x, k)), 1e-7) << k;
  }
  auto back = fft::inverse(y);
  double worst = 0;
  for (std::size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(back[k] - x[k]));
  EXPECT_LT(worst, 1e-11);

  std::vector<double> in(8);
  std::vector<cd> wrong(4);
  EXPECT_THROW(fft::rfft(std::span<const double>(in), std::span<cd>(wrong)), std::invalid_argument);
  std::vector<cd> c(8), c2(7);
  EXPECT_THROW(fft::forward(std::span<const cd>(c), std::span<cd>(c2)), std::invalid_argument);
}

}  // namespace

namespace {

TEST(Fft, ConcurrentCallersGetTheSameResults) {
  const std::vector<std::size_t> sizes = {512, 1000, 1031, 4410};
  std::vector<std::vector<cd>> inputs, expected;
  for (auto n : sizes) {
    inputs.push_back(random_signal(n, false, static_cast<unsigned>(n)));
    expected.push_back(fft::forward(inputs.back()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % sizes.size();
        if (fft::forward(inputs[i]) != expected[i]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

namespace {

// Bytes the allocator has handed out and not taken back (heap and mapped;
// the sanitizer's own allocator when it replaces the C library's).
std::size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Bluestein's algorithm written out plainly, with Eigen's own inverse for
// the power-of-two convolution: the module's transform of a length with a
// large prime factor must give exactly these values.
std::vector<cd> reference_bluestein(const std::vector<cd>& x) {
  const std::size_t n = x.size();
  std::size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  std::vector<cd> w(n), a(m), b(m), af(m), bf(m), out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t kk = (static_cast<std::uint64_t>(k) * k) % (2 * static_cast<std::uint64_t>(n));
    const double angle = std::numbers::pi * static_cast<double>(kk) / static_cast<double>(n);
    w[k] = cd(std::cos(angle), -std::sin(angle));
  }
  b[0] = std::conj(w[0]);
  for (std::size_t k = 1; k < n; ++k) b[k] = b[m - k] = std::conj(w[k]);
  for (std::size_t k = 0; k < n; ++k) a[k] = x[k] * w[k];
  Eigen::FFT<double> eigen;
  const auto len = static_cast<Eigen::Index>(m);
  eigen.fwd(bf.data(), b.data(), len);
  eigen.fwd(af.data(), a.data(), len);
  for (std::size_t k = 0; k < m; ++k) af[k] *= bf[k];
  eigen.inv(a.data(), af.data(), len);
  for (std::size_t k = 0; k < n; ++k) out[k] = a[k] * w[k];
  return out;
}

TEST(Fft, BluesteinLengthsAreTheReferenceAlgorithmBitForBit) {
  for (std::size_t n : {std::size_t{67}, std::size_t{4099}, std::size_t{100003}}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, false, static_cast<unsigned>(n) + 3);
    EXPECT_EQ(fft::forward(x), reference_bluestein(x));
  }
}

TEST(Fft, APlanGivesTheFunctionsResultsForItsLengthOnly) {
  // A whole signal's length with a large prime factor and a mixed-radix one.
  for (std::size_t n : {std::size_t{200003}, std::size_t{176400}}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, true, static_cast<unsigned>(n));
    std::vector<double> real(n);
    for (std::size_t k = 0; k < n; ++k) real[k] = x[k].real();
    fft::Plan plan(n);
    EXPECT_EQ(plan.size(), n);
    std::vector<cd> half(n / 2 + 1);
    plan.rfft(real, half);
    EXPECT_EQ(half, fft::rfft(real));
    std::vector<double> back(n);
    plan.irfft(half, back);
    EXPECT_EQ(back, fft::irfft(half, n));
    std::vector<double> shorter(n - 1);
    std::vector<cd> shorter_half(n / 2);
    EXPECT_THROW(plan.rfft(shorter, shorter_half), std::invalid_argument);
    EXPECT_THROW(plan.irfft(shorter_half, shorter), std::invalid_argument);
  }
}

TEST(FftMemory, WholeSignalLengthsLeaveNothingBehind) {
  // Forty signals of lengths no track shares (large prime factors and mixed
  // radices), taking turns at real transforms both ways, real float and
  // complex ones: once one of each is done, memory in use must not grow
  // with each new length.
  constexpr std::size_t kLongest = 110000;
  std::vector<double> real(kLongest);
  std::vector<float> real_f(kLongest);
  std::vector<cd> half(kLongest / 2 + 1), full(kLongest);
  std::vector<std::complex<float>> half_f(kLongest / 2 + 1);
  for (std::size_t k = 0; k < kLongest; ++k) {
    real_f[k] = static_cast<float>(real[k] = std::sin(0.013 * static_cast<double>(k)));
    full[k] = cd(real[k], std::cos(0.029 * static_cast<double>(k)));
  }
  const auto transform = [&](std::size_t i) {
    const std::size_t n = 70001 + 997 * i;
    ASSERT_GT(n, fft::kKeptLength);
    ASSERT_LE(n, kLongest);
    if (i % 3 == 0) {
      const std::span<cd> h(half.data(), n / 2 + 1);
      fft::rfft(std::span<const double>(real.data(), n), h);
      fft::irfft(std::span<const cd>(h), std::span<double>(real.data(), n));
    } else if (i % 3 == 1) {
      fft::rfft(std::span<const float>(real_f.data(), n), std::span<std::complex<float>>(half_f.data(), n / 2 + 1));
    } else {
      const std::span<cd> f(full.data(), n);
      fft::forward(std::span<const cd>(f), f);
    }
  };
  for (std::size_t i = 0; i < 3; ++i) transform(i);
  const std::size_t after_first = bytes_in_use();
  for (std::size_t i = 3; i < 40; ++i) transform(i);
  EXPECT_LE(bytes_in_use(), after_first + (64u << 10));
}

TEST(FftMemory, ThreadKeepsPlansOfItsLastFrameLengthsOnly) {
  // Forty frame lengths (consecutive primes, transformed with the same
  // power-of-two convolution length): once a thread holds as many plans as
  // it keeps, each new length replaces the least recently used one, so
  // memory in use stays where it was within a fraction of one plan.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 3001; lengths.size() < 40; n += 2) {
    if (fft::largest_prime_factor(n) == n) lengths.push_back(n);
  }
  ASSERT_LT(fft::kKeptPlans, lengths.size());
  std::vector<double> real(lengths.back());
  for (std::size_t k = 0; k < real.size(); ++k) real[k] = std::sin(0.31 * static_cast<double>(k));
  std::vector<cd> half(lengths.back() / 2 + 1);
  std::size_t when_full = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t n = lengths[i];
    fft::rfft(std::span<const double>(real.data(), n), std::span<cd>(half.data(), n / 2 + 1));
    if (i + 1 == fft::kKeptPlans) when_full = bytes_in_use();
  }
  EXPECT_LE(bytes_in_use(), when_full + (128u << 10));
}

}  // namespace
