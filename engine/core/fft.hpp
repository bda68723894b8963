// The engine's one FFT entry. Forward transforms are unscaled, inverse
// transforms scaled by 1/n; real transforms give n/2+1 bins. Plans are kept
// per size and per thread, so any thread may call these at once. Power-of-two
// lengths use this module's own radix-4 kernel; other lengths Eigen's
// mixed-radix one, except lengths whose largest prime factor is large, which
// go through Bluestein's algorithm over a power-of-two transform, so every
// length costs O(n log n).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace fft {

// Above this largest prime factor a length is transformed with Bluestein's algorithm.
inline constexpr std::size_t kDirectMaxPrime = 61;

// Complex transforms; `out` must have the size of `in` (in-place allowed).
void forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);
void inverse(std::span<const std::complex<double>> in, std::span<std::complex<double>> out);
void forward(std::span<const std::complex<float>> in, std::span<std::complex<float>> out);
void inverse(std::span<const std::complex<float>> in, std::span<std::complex<float>> out);

// Real forward transform: `out` must hold in.size()/2 + 1 bins.
void rfft(std::span<const double> in, std::span<std::complex<double>> out);
void rfft(std::span<const float> in, std::span<std::complex<float>> out);

// Inverse of rfft for a signal of length `out.size()`; `in` holds
// out.size()/2 + 1 bins. Scaled by 1/n.
void irfft(std::span<const std::complex<double>> in, std::span<double> out);
void irfft(std::span<const std::complex<float>> in, std::span<float> out);

// Allocating conveniences.
std::vector<std::complex<double>> forward(std::span<const std::complex<double>> in);
std::vector<std::complex<double>> inverse(std::span<const std::complex<double>> in);
std::vector<std::complex<double>> rfft(std::span<const double> in);
std::vector<std::complex<float>> rfft(std::span<const float> in);
std::vector<double> irfft(std::span<const std::complex<double>> in, std::size_t n);

// Largest prime factor of n (1 for n <= 1).
std::size_t largest_prime_factor(std::size_t n);

}  // namespace fft
