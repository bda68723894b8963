#include "core/fft.hpp"

#include <gtest/gtest.h>

#include <unsupported/Eigen/FFT>

#include <cmath>
#include <numbers>
#include <atomic>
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
