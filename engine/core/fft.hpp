// The engine's one FFT entry. Forward transforms are unscaled, inverse
// transforms scaled by 1/n; real transforms give n/2+1 bins. Any thread may
// call these at once. Plans of frame lengths (up to kKeptLength points) are
// kept per thread for the kKeptPlans lengths used last; a longer transform,
// of a whole signal, whose length is new with every track, is planned for
// the call and leaves nothing behind (a caller that transforms one long
// length more than once holds a Plan for it). Power-of-two
// lengths use this module's own radix-4 kernel; other lengths Eigen's
// mixed-radix one, except lengths whose largest prime factor is large, which
// go through Bluestein's algorithm over a power-of-two transform, so every
// length costs O(n log n).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace fft {

// Above this largest prime factor a length is transformed with Bluestein's algorithm.
inline constexpr std::size_t kDirectMaxPrime = 61;
// Longest transform (points) whose plan a thread keeps after the call.
inline constexpr std::size_t kKeptLength = 65536;
// Number of frame lengths whose plans a thread keeps (least recently used go).
inline constexpr std::size_t kKeptPlans = 16;
// Bluestein transforms over at least this many points (16 MiB a table)
// record the freeing of their tables as transient memory (transient_memory).
inline constexpr std::size_t kReleasedChirpLength = std::size_t{1} << 20;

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

// The tables of one transform length, made on first use and freed with the
// plan: for a caller that transforms one long signal forward and back. Each
// transform gives what the function of the same name gives; a span of another
// length throws std::invalid_argument. One thread at a time.
class Plan {
 public:
  explicit Plan(std::size_t n);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::size_t size() const noexcept;
  void rfft(std::span<const double> in, std::span<std::complex<double>> out);
  void irfft(std::span<const std::complex<double>> in, std::span<double> out);

  struct Impl;  // the tables and the transforms on them

 private:
  std::unique_ptr<Impl> impl_;
};

// Largest prime factor of n (1 for n <= 1).
std::size_t largest_prime_factor(std::size_t n);

}  // namespace fft
