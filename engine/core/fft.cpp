#include "core/fft.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <unsupported/Eigen/FFT>

namespace fft {

namespace {

using cd = std::complex<double>;

// Eigen's FFT objects cache their plans per size but are not thread-safe:
// each thread keeps its own.
template <class T>
Eigen::FFT<T>& engine() {
  thread_local Eigen::FFT<T> f = [] {
    Eigen::FFT<T> e;
    e.SetFlag(Eigen::FFT<T>::HalfSpectrum);
    return e;
  }();
  return f;
}

bool use_bluestein(std::size_t n) { return largest_prime_factor(n) > kDirectMaxPrime; }

// Bluestein's algorithm: a length-n DFT as a convolution with a chirp,
// computed with power-of-two transforms. The chirp and its transform are
// kept per length and thread.
struct Chirp {
  std::size_t n = 0, m = 0;
  std::vector<cd> w;     // exp(-i*pi*k^2/n), k < n
  std::vector<cd> bfft;  // transform of the conjugate chirp laid out circularly
};

const Chirp& chirp_for(std::size_t n) {
  thread_local std::map<std::size_t, std::unique_ptr<Chirp>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  auto c = std::make_unique<Chirp>();
  c->n = n;
  c->m = 1;
  while (c->m < 2 * n - 1) c->m <<= 1;
  c->w.resize(n);
  const std::uint64_t two_n = 2 * static_cast<std::uint64_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    // k^2 mod 2n keeps the angle exact for long transforms.
    const std::uint64_t kk = (static_cast<std::uint64_t>(k) * k) % two_n;
    const double angle = std::numbers::pi * static_cast<double>(kk) / static_cast<double>(n);
    c->w[k] = cd(std::cos(angle), -std::sin(angle));
  }
  std::vector<cd> b(c->m, cd(0.0, 0.0));
  b[0] = std::conj(c->w[0]);
  for (std::size_t k = 1; k < n; ++k) {
    b[k] = std::conj(c->w[k]);
    b[c->m - k] = std::conj(c->w[k]);
  }
  c->bfft.resize(c->m);
  engine<double>().fwd(c->bfft.data(), b.data(), static_cast<Eigen::Index>(c->m));
  slot = std::move(c);
  return *slot;
}

// Work buffers kept per thread, so that a transform per window does not
// allocate (and have the kernel clear) fresh memory each time.
struct Scratch {
  std::vector<cd> a, af, x, y;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void bluestein_forward(const cd* in, cd* out, std::size_t n) {
  const Chirp& c = chirp_for(n);
  std::vector<cd>& a = scratch().a;
  a.assign(c.m, cd(0.0, 0.0));
  for (std::size_t k = 0; k < n; ++k) a[k] = in[k] * c.w[k];
  std::vector<cd>& af = scratch().af;
  af.resize(c.m);
  auto& e = engine<double>();
  e.fwd(af.data(), a.data(), static_cast<Eigen::Index>(c.m));
  for (std::size_t k = 0; k < c.m; ++k) af[k] *= c.bfft[k];
  e.inv(a.data(), af.data(), static_cast<Eigen::Index>(c.m));
  for (std::size_t k = 0; k < n; ++k) out[k] = a[k] * c.w[k];
}

void check_sizes(std::size_t in, std::size_t out) {
  if (in != out) throw std::invalid_argument("fft: output size differs from input size");
}

template <class T>
void complex_transform(std::span<const std::complex<T>> in, std::span<std::complex<T>> out, bool inv) {
  check_sizes(in.size(), out.size());
  const std::size_t n = in.size();
  if (n == 0) return;
  if (n == 1) {  // Eigen's kernels need at least two points
    out[0] = in[0];
    return;
  }
  if (use_bluestein(n)) {
    // Inverse through the forward transform of the conjugate.
    std::vector<cd>& x = scratch().x;
    std::vector<cd>& y = scratch().y;
    x.resize(n);
    y.resize(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = inv ? std::conj(cd(in[k])) : cd(in[k]);
    bluestein_forward(x.data(), y.data(), n);
    const double scale = inv ? 1.0 / static_cast<double>(n) : 1.0;
    for (std::size_t k = 0; k < n; ++k) {
      cd v = inv ? std::conj(y[k]) * scale : y[k];
      out[k] = std::complex<T>(static_cast<T>(v.real()), static_cast<T>(v.imag()));
    }
    return;
  }
  auto& e = engine<T>();
  if (in.data() == out.data()) {
    std::vector<std::complex<T>> tmp(in.begin(), in.end());
    if (inv) e.inv(out.data(), tmp.data(), static_cast<Eigen::Index>(n));
    else e.fwd(out.data(), tmp.data(), static_cast<Eigen::Index>(n));
  } else {
    if (inv) e.inv(out.data(), in.data(), static_cast<Eigen::Index>(n));
    else e.fwd(out.data(), in.data(), static_cast<Eigen::Index>(n));
  }
}

template <class T>
void real_forward(std::span<const T> in, std::span<std::complex<T>> out) {
  const std::size_t n = in.size();
  if (n == 0) {
    if (!out.empty() && out.size() != 1) throw std::invalid_argument("fft: rfft output must hold n/2+1 bins");
    if (out.size() == 1) out[0] = {};
    return;
  }
  if (out.size() != n / 2 + 1) throw std::invalid_argument("fft: rfft output must hold n/2+1 bins");
  if (n == 1) {
    out[0] = std::complex<T>(in[0], T(0));
    return;
  }
  if (use_bluestein(n)) {
    std::vector<cd>& x = scratch().x;
    std::vector<cd>& y = scratch().y;
    x.resize(n);
    y.resize(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = cd(static_cast<double>(in[k]), 0.0);
    bluestein_forward(x.data(), y.data(), n);
    for (std::size_t k = 0; k <= n / 2; ++k) out[k] = std::complex<T>(static_cast<T>(y[k].real()), static_cast<T>(y[k].imag()));
    return;
  }
  // Eigen reads the input as complex pairs for even sizes; odd sizes use a scratch copy.
  engine<T>().fwd(out.data(), in.data(), static_cast<Eigen::Index>(n));
}

template <class T>
void real_inverse(std::span<const std::complex<T>> in, std::span<T> out) {
  const std::size_t n = out.size();
  if (n == 0) return;
  if (in.size() != n / 2 + 1) throw std::invalid_argument("fft: irfft input must hold n/2+1 bins");
  if (n == 1) {
    out[0] = in[0].real();
    return;
  }
  if (use_bluestein(n)) {
    std::vector<cd>& full = scratch().x;
    std::vector<cd>& y = scratch().y;
    full.resize(n);
    y.resize(n);
    for (std::size_t k = 0; k <= n / 2; ++k) full[k] = cd(in[k]);
    for (std::size_t k = n / 2 + 1; k < n; ++k) full[k] = std::conj(full[n - k]);
    for (auto& v : full) v = std::conj(v);
    bluestein_forward(full.data(), y.data(), n);
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<T>(y[k].real() * scale);
    return;
  }
  engine<T>().inv(out.data(), in.data(), static_cast<Eigen::Index>(n));
}

}  // namespace

std::size_t largest_prime_factor(std::size_t n) {
  if (n <= 1) return 1;
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return n > 1 ? std::max(largest, n) : largest;
}

void forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) { complex_transform(in, out, false); }
void inverse(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) { complex_transform(in, out, true); }
void forward(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) { complex_transform(in, out, false); }
void inverse(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) { complex_transform(in, out, true); }
void rfft(std::span<const double> in, std::span<std::complex<double>> out) { real_forward(in, out); }
void rfft(std::span<const float> in, std::span<std::complex<float>> out) { real_forward(in, out); }
void irfft(std::span<const std::complex<double>> in, std::span<double> out) { real_inverse(in, out); }
void irfft(std::span<const std::complex<float>> in, std::span<float> out) { real_inverse(in, out); }

std::vector<std::complex<double>> forward(std::span<const std::complex<double>> in) {
  std::vector<std::complex<double>> out(in.size());
  forward(in, std::span<std::complex<double>>(out));
  return out;
}

std::vector<std::complex<double>> inverse(std::span<const std::complex<double>> in) {
  std::vector<std::complex<double>> out(in.size());
  inverse(in, std::span<std::complex<double>>(out));
  return out;
}

std::vector<std::complex<double>> rfft(std::span<const double> in) {
  std::vector<std::complex<double>> out(in.size() / 2 + 1);
  rfft(in, std::span<std::complex<double>>(out));
  return out;
}

std::vector<std::complex<float>> rfft(std::span<const float> in) {
  std::vector<std::complex<float>> out(in.size() / 2 + 1);
  rfft(in, std::span<std::complex<float>>(out));
  return out;
}

std::vector<double> irfft(std::span<const std::complex<double>> in, std::size_t n) {
  std::vector<double> out(n);
  irfft(in, std::span<double>(out));
  return out;
}

}  // namespace fft
