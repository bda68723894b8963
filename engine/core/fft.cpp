#include "core/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unsupported/Eigen/FFT>

#include "core/transient_memory.hpp"

namespace fft {

namespace {

using cd = std::complex<double>;

// An Eigen FFT object keeps the tables of every length it has transformed
// and is not thread-safe: each plan of ours owns the ones it uses.
template <class T>
std::unique_ptr<Eigen::FFT<T>> make_eigen() {
  auto e = std::make_unique<Eigen::FFT<T>>();
  e->SetFlag(Eigen::FFT<T>::HalfSpectrum);
  return e;
}

bool use_bluestein(std::size_t n) { return largest_prime_factor(n) > kDirectMaxPrime; }

// Bluestein's algorithm: a length-n DFT as a convolution with a chirp,
// computed with power-of-two transforms of length m.
struct Chirp {
  std::size_t n = 0, m = 0;
  std::vector<cd> w;                       // exp(-i*pi*k^2/n), k < n
  std::vector<cd> bfft;                    // transform of the conjugate chirp laid out circularly
  std::unique_ptr<Eigen::FFT<double>> fft;  // the length-m transforms (forward only)
};

std::unique_ptr<Chirp> make_chirp(std::size_t n) {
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
  c->fft = make_eigen<double>();
  c->fft->fwd(c->bfft.data(), b.data(), static_cast<Eigen::Index>(c->m));
  return c;
}

// Work buffers of a transform. The frame plans a thread keeps share one set
// per thread, so that a transform per window does not allocate (and have the
// kernel clear) fresh memory each time; any other transform (a whole signal,
// or a caller's own Plan) uses buffers of its own, freed when it returns.
struct Work {
  std::vector<cd> a, af;                     // Bluestein
  std::vector<std::complex<double>> half_d;  // real transforms through a half-length complex one
  std::vector<std::complex<float>> half_f;

  template <class T>
  std::vector<std::complex<T>>& half() {
    if constexpr (std::is_same_v<T, double>) return half_d;
    else return half_f;
  }
};

Work& thread_work() {
  thread_local Work w;
  return w;
}

// Bluestein's transform of the chirp's length: reads value k as load(k) and
// hands bins 0 .. count - 1 to store(k, bin), so that callers need no
// length-n copies of their input and output. The length-m inverse is the
// conjugate of the forward transform of the conjugate (every sign of Eigen's
// inverse mirrored, exactly as in its own kernels, so the values are bit for
// bit those of Eigen's inverse) and needs no second table of m twiddles.
template <class Load, class Store>
void bluestein(const Chirp& c, Work& work, std::size_t count, Load load, Store store) {
  const auto m = static_cast<Eigen::Index>(c.m);
  std::vector<cd>& a = work.a;
  a.assign(c.m, cd(0.0, 0.0));
  for (std::size_t k = 0; k < c.n; ++k) a[k] = load(k) * c.w[k];
  std::vector<cd>& af = work.af;
  af.resize(c.m);
  c.fft->fwd(af.data(), a.data(), m);
  for (std::size_t k = 0; k < c.m; ++k) af[k] = std::conj(af[k] * c.bfft[k]);
  c.fft->fwd(a.data(), af.data(), m);
  const double scale = 1. / static_cast<double>(c.m);  // Eigen's scaling of an inverse
  for (std::size_t k = 0; k < count; ++k) store(k, (std::conj(a[k]) * scale) * c.w[k]);
}

// Power-of-two lengths: our own radix-4 kernel, about twice as fast as
// Eigen's for the frame sizes the analysers use (a 1,024-point real
// transform is the inner loop of several of them). The data are put in
// bit-reversed order, then combined in radix-4 stages (one radix-2 stage
// first when the number of bits is odd), each stage reading its twiddles
// in order. Products are written out in real arithmetic, so no library call
// checks them for NaN. Agrees with the mixed-radix kernel to rounding.
template <class T>
struct Pow2Plan {
  std::size_t m = 0;  // complex length, a power of two, at least 4
  int bits = 0;
  std::vector<std::uint32_t> rev;      // bit-reversal permutation
  std::vector<std::complex<T>> tw;     // per stage, for k < L/4: w^k, w^2k, w^3k (forward sign)
  std::vector<std::complex<T>> split;  // exp(-i*pi*(k/m + 1/2)), k <= m/2: real transforms of length 2m

  explicit Pow2Plan(std::size_t len) : m(len) {
    while ((std::size_t{1} << bits) < m) ++bits;
    rev.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      std::size_t r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
      rev[i] = static_cast<std::uint32_t>(r);
    }
    // The first radix-4 stage (L = 4) has unit twiddles and keeps no table.
    for (std::size_t L = (bits & 1) ? 8 : 16; L <= m; L *= 4) {
      for (std::size_t k = 0; k < L / 4; ++k) {
        for (std::size_t r = 1; r <= 3; ++r) {
          const double a = -2.0 * std::numbers::pi * static_cast<double>(k * r) / static_cast<double>(L);
          tw.emplace_back(static_cast<T>(std::cos(a)), static_cast<T>(std::sin(a)));
        }
      }
    }
    split.resize(m / 2 + 1);
    for (std::size_t k = 0; k <= m / 2; ++k) {
      const double a = -std::numbers::pi * (static_cast<double>(k) / static_cast<double>(m) + 0.5);
      split[k] = {static_cast<T>(std::cos(a)), static_cast<T>(std::sin(a))};
    }
  }

  // Y0..Y3 of one radix-4 butterfly from its four (twiddled) inputs x0..x3
  // (x_r: the sub-transform of residue r).
  static void butterfly(T* y0, T* y1, T* y2, T* y3, T x0r, T x0i, T x1r, T x1i, T x2r, T x2i, T x3r, T x3i,
                        bool inv) {
    const T s02r = x0r + x2r, s02i = x0i + x2i, d02r = x0r - x2r, d02i = x0i - x2i;
    const T s13r = x1r + x3r, s13i = x1i + x3i, d13r = x1r - x3r, d13i = x1i - x3i;
    y0[0] = s02r + s13r;
    y0[1] = s02i + s13i;
    y2[0] = s02r - s13r;
    y2[1] = s02i - s13i;
    if (!inv) {  // Y1 = d02 - i*d13, Y3 = d02 + i*d13
      y1[0] = d02r + d13i;
      y1[1] = d02i - d13r;
      y3[0] = d02r - d13i;
      y3[1] = d02i + d13r;
    } else {
      y1[0] = d02r - d13i;
      y1[1] = d02i + d13r;
      y3[0] = d02r + d13i;
      y3[1] = d02i - d13r;
    }
  }

  // Unscaled transform, in place, of data already in bit-reversed order.
  void run(std::complex<T>* x, bool inv) const {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
      run_sse2(x, inv);
      return;
    }
#endif
    T* d = reinterpret_cast<T*>(x);
    std::size_t L = 0;
    if (bits & 1) {
      for (std::size_t i = 0; i < 2 * m; i += 4) {
        const T ar = d[i], ai = d[i + 1], br = d[i + 2], bi = d[i + 3];
        d[i] = ar + br;
        d[i + 1] = ai + bi;
        d[i + 2] = ar - br;
        d[i + 3] = ai - bi;
      }
      L = 8;
    } else {
      for (std::size_t g = 0; g < m; g += 4) {
        T* p = d + 2 * g;
        // Bit-reversed blocks hold the residues in the order 0, 2, 1, 3.
        butterfly(p, p + 2, p + 4, p + 6, p[0], p[1], p[4], p[5], p[2], p[3], p[6], p[7], inv);
      }
      L = 16;
    }
    const T* w = reinterpret_cast<const T*>(tw.data());
    for (; L <= m; L *= 4) {
      const std::size_t q = L / 4;
      for (std::size_t g = 0; g < m; g += L) {
        T* p0 = d + 2 * g;
        T* p1 = p0 + 2 * q;  // residue 2
        T* p2 = p1 + 2 * q;  // residue 1
        T* p3 = p2 + 2 * q;  // residue 3
        const T* wk = w;
        for (std::size_t k = 0; k < q; ++k, wk += 6) {
          const T w1r = wk[0], w1i = inv ? -wk[1] : wk[1];
          const T w2r = wk[2], w2i = inv ? -wk[3] : wk[3];
          const T w3r = wk[4], w3i = inv ? -wk[5] : wk[5];
          const T ar = p1[2 * k], ai = p1[2 * k + 1];
          const T br = p2[2 * k], bi = p2[2 * k + 1];
          const T cr = p3[2 * k], ci = p3[2 * k + 1];
          butterfly(p0 + 2 * k, p1 + 2 * k, p2 + 2 * k, p3 + 2 * k, p0[2 * k], p0[2 * k + 1], br * w1r - bi * w1i,
                    br * w1i + bi * w1r, ar * w2r - ai * w2i, ar * w2i + ai * w2r, cr * w3r - ci * w3i,
                    cr * w3i + ci * w3r, inv);
        }
      }
      w += 6 * q;
    }
  }

#if defined(__SSE2__)
  // The same stages for double, one complex value per SSE2 register (part
  // of every x86-64 processor). Every lane does the scalar code's operations
  // in the same order (a - b as a + (-b), which is exact), so the results
  // are bit for bit those of the scalar loop.
  void run_sse2(std::complex<double>* x, bool inv) const {
    const __m128d neg_im = _mm_set_pd(-0.0, 0.0);  // flips the imaginary part
    const __m128d neg_re = _mm_set_pd(0.0, -0.0);  // flips the real part
    // Times -i (forward) or +i (inverse), after swapping the parts.
    const __m128d rot_sign = inv ? neg_re : neg_im;
    const auto butterfly4 = [&](double* p0, double* p1, double* p2, double* p3, __m128d x0, __m128d x1, __m128d x2,
                                __m128d x3) {
      const __m128d s02 = _mm_add_pd(x0, x2), d02 = _mm_sub_pd(x0, x2);
      const __m128d s13 = _mm_add_pd(x1, x3), d13 = _mm_sub_pd(x1, x3);
      const __m128d rot = _mm_xor_pd(_mm_shuffle_pd(d13, d13, 1), rot_sign);
      _mm_storeu_pd(p0, _mm_add_pd(s02, s13));
      _mm_storeu_pd(p2, _mm_sub_pd(s02, s13));
      _mm_storeu_pd(p1, _mm_add_pd(d02, rot));
      _mm_storeu_pd(p3, _mm_sub_pd(d02, rot));
    };
    // a * w: [ar*wr - ai*wi, ai*wr + ar*wi].
    const auto cmul = [&](__m128d a, __m128d w) {
      const __m128d t1 = _mm_mul_pd(a, _mm_unpacklo_pd(w, w));
      const __m128d t2 = _mm_mul_pd(_mm_shuffle_pd(a, a, 1), _mm_unpackhi_pd(w, w));
      return _mm_add_pd(t1, _mm_xor_pd(t2, neg_re));
    };
    double* d = reinterpret_cast<double*>(x);
    std::size_t L = 0;
    if (bits & 1) {
      for (std::size_t i = 0; i < 2 * m; i += 4) {
        const __m128d a = _mm_loadu_pd(d + i), b = _mm_loadu_pd(d + i + 2);
        _mm_storeu_pd(d + i, _mm_add_pd(a, b));
        _mm_storeu_pd(d + i + 2, _mm_sub_pd(a, b));
      }
      L = 8;
    } else {
      for (std::size_t g = 0; g < m; g += 4) {
        double* p = d + 2 * g;
        butterfly4(p, p + 2, p + 4, p + 6, _mm_loadu_pd(p), _mm_loadu_pd(p + 4), _mm_loadu_pd(p + 2),
                   _mm_loadu_pd(p + 6));
      }
      L = 16;
    }
    const __m128d conj = inv ? neg_im : _mm_setzero_pd();
    const double* w = reinterpret_cast<const double*>(tw.data());
    for (; L <= m; L *= 4) {
      const std::size_t q = L / 4;
      for (std::size_t g = 0; g < m; g += L) {
        double* p0 = d + 2 * g;
        double* p1 = p0 + 2 * q;  // residue 2
        double* p2 = p1 + 2 * q;  // residue 1
        double* p3 = p2 + 2 * q;  // residue 3
        const double* wk = w;
        for (std::size_t k = 0; k < q; ++k, wk += 6) {
          const __m128d w1 = _mm_xor_pd(_mm_loadu_pd(wk), conj);
          const __m128d w2 = _mm_xor_pd(_mm_loadu_pd(wk + 2), conj);
          const __m128d w3 = _mm_xor_pd(_mm_loadu_pd(wk + 4), conj);
          butterfly4(p0 + 2 * k, p1 + 2 * k, p2 + 2 * k, p3 + 2 * k, _mm_loadu_pd(p0 + 2 * k),
                     cmul(_mm_loadu_pd(p2 + 2 * k), w1), cmul(_mm_loadu_pd(p1 + 2 * k), w2),
                     cmul(_mm_loadu_pd(p3 + 2 * k), w3));
        }
      }
      w += 6 * q;
    }
  }
#endif
};

bool pow2_kernel(std::size_t n) { return n >= 4 && (n & (n - 1)) == 0; }

// Complex transform of a power-of-two length (scaled by 1/n when inverse).
template <class T>
void pow2_complex(const Pow2Plan<T>& plan, const std::complex<T>* in, std::complex<T>* out, std::size_t n, bool inv) {
  if (in == out) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < plan.rev[i]) std::swap(out[i], out[plan.rev[i]]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out[plan.rev[i]] = in[i];
  }
  plan.run(out, inv);
  if (inv) {
    const T scale = static_cast<T>(1.0 / static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) out[i] *= scale;
  }
}

// Real forward transform of length 2m through one complex transform of length m.
template <class T>
void pow2_real_forward(const Pow2Plan<T>& plan, std::vector<std::complex<T>>& z, const T* in, std::complex<T>* out,
                       std::size_t n) {
  const std::size_t m = n / 2;
  z.resize(m);
  for (std::size_t j = 0; j < m; ++j) z[plan.rev[j]] = {in[2 * j], in[2 * j + 1]};
  plan.run(z.data(), false);
  const std::complex<T> z0 = z[0];
  out[0] = {z0.real() + z0.imag(), T(0)};
  out[m] = {z0.real() - z0.imag(), T(0)};
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const T ar = z[k].real(), ai = z[k].imag();
    const T br = z[m - k].real(), bi = -z[m - k].imag();
    const T f1r = ar + br, f1i = ai + bi, f2r = ar - br, f2i = ai - bi;
    const T wr = plan.split[k].real(), wi = plan.split[k].imag();
    const T tr = f2r * wr - f2i * wi, ti = f2r * wi + f2i * wr;
    out[k] = {(f1r + tr) * T(0.5), (f1i + ti) * T(0.5)};
    out[m - k] = {(f1r - tr) * T(0.5), -(f1i - ti) * T(0.5)};
  }
}

// Inverse of pow2_real_forward, scaled by 1/n.
template <class T>
void pow2_real_inverse(const Pow2Plan<T>& plan, std::vector<std::complex<T>>& z, const std::complex<T>* in, T* out,
                       std::size_t n) {
  const std::size_t m = n / 2;
  z.resize(m);
  z[plan.rev[0]] = {in[0].real() + in[m].real(), in[0].real() - in[m].real()};
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const T ar = in[k].real(), ai = in[k].imag();
    const T br = in[m - k].real(), bi = -in[m - k].imag();
    const T er = ar + br, ei = ai + bi, dr = ar - br, di = ai - bi;
    const T wr = plan.split[k].real(), wi = -plan.split[k].imag();
    const T orr = dr * wr - di * wi, oi = dr * wi + di * wr;
    z[plan.rev[k]] = {er + orr, ei + oi};
    z[plan.rev[m - k]] = {er - orr, -(ei - oi)};
  }
  plan.run(z.data(), true);
  const T scale = static_cast<T>(1.0 / static_cast<double>(n));
  for (std::size_t j = 0; j < m; ++j) {
    out[2 * j] = z[j].real() * scale;
    out[2 * j + 1] = z[j].imag() * scale;
  }
}

// Inverse real transform of a length divisible by four through the forward
// complex plan of half the length (an inverse is the conjugate of the
// forward transform of the conjugate). Eigen's own inverse would build a
// second plan, with its own table of twiddles, for every length: for the
// long transforms of whole stretches of a track that doubles their set-up.
// The steps are Eigen's, with every sign mirrored, so the samples are bit
// for bit those of Eigen's inverse.
template <class T>
std::vector<std::complex<T>> split_twiddles(std::size_t m) {
  const T pi = std::acos(T(-1));
  std::vector<std::complex<T>> tw(m / 2);
  // Eigen's exp(i*a), written as (cos a, sin a): the same values (exp(0)
  // is exactly 1) without the general complex exponential's cost.
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const T a = -pi * (T(static_cast<int>(k)) / T(static_cast<int>(m)) + T(.5));
    tw[k - 1] = {std::cos(a), std::sin(a)};
  }
  return tw;
}

template <class T>
void mirrored_real_inverse(Eigen::FFT<T>& eigen, const std::vector<std::complex<T>>& rtw,
                           std::vector<std::complex<T>>& buf, const std::complex<T>* in, T* out, std::size_t n) {
  const std::size_t m = n / 2;
  buf.resize(m);
  buf[0] = std::conj(std::complex<T>(in[0].real() + in[m].real(), in[0].real() - in[m].real()));
  for (std::size_t k = 1; k <= m / 2; ++k) {
    const std::complex<T> fk = in[k];
    const std::complex<T> fnkc = std::conj(in[m - k]);
    const std::complex<T> fek = fk + fnkc;
    const std::complex<T> tmp = fk - fnkc;
    const std::complex<T> fok = tmp * std::conj(rtw[k - 1]);
    buf[k] = std::conj(fek + fok);
    buf[m - k] = fek - fok;
  }
  auto* z = reinterpret_cast<std::complex<T>*>(out);
  eigen.fwd(z, buf.data(), static_cast<Eigen::Index>(m));
  const T scale = T(1. / static_cast<double>(n));
  for (std::size_t j = 0; j < m; ++j) {
    out[2 * j] = out[2 * j] * scale;
    out[2 * j + 1] = -out[2 * j + 1] * scale;
  }
}

void check_sizes(std::size_t in, std::size_t out) {
  if (in != out) throw std::invalid_argument("fft: output size differs from input size");
}

// The tables of one length and element type, each made on first use.
template <class T>
struct Tables {
  std::unique_ptr<Eigen::FFT<T>> eigen;    // mixed-radix lengths (and the mirrored inverse's half length)
  std::unique_ptr<Pow2Plan<T>> pow2;       // complex transforms of a power-of-two length
  std::unique_ptr<Pow2Plan<T>> pow2_half;  // real transforms of twice a power of two
  std::vector<std::complex<T>> split;      // the mirrored inverse's twiddles

  Eigen::FFT<T>& eigen_fft() {
    if (!eigen) eigen = make_eigen<T>();
    return *eigen;
  }
  const Pow2Plan<T>& pow2_plan(std::size_t m) {
    if (!pow2) pow2 = std::make_unique<Pow2Plan<T>>(m);
    return *pow2;
  }
  const Pow2Plan<T>& pow2_half_plan(std::size_t m) {
    if (!pow2_half) pow2_half = std::make_unique<Pow2Plan<T>>(m);
    return *pow2_half;
  }
  const std::vector<std::complex<T>>& split_table(std::size_t m) {
    if (split.empty()) split = split_twiddles<T>(m);
    return split;
  }
};

}  // namespace

struct Plan::Impl {
  Impl(std::size_t length, bool thread_kept) : n(length), kept(thread_kept) {}
  // A long Bluestein transform (a whole signal whose length has a large
  // prime factor) needs five tables of its power-of-two length, some 300 MB
  // for a minute at 22,050 Hz, far more than any other transform: its
  // freeing is recorded, so that the track's end gives that memory back.
  ~Impl() {
    const bool transient = chirp && chirp->m >= kReleasedChirpLength;
    chirp.reset();
    if (transient) transient_memory::note_freed();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const std::size_t n;
  const bool kept;  // kept by this thread's cache, so it uses the thread's work buffers
  Tables<double> d;
  Tables<float> f;
  std::unique_ptr<Chirp> chirp;

  template <class T>
  Tables<T>& tables() {
    if constexpr (std::is_same_v<T, double>) return d;
    else return f;
  }
  const Chirp& bluestein_chirp() {
    if (!chirp) chirp = make_chirp(n);
    return *chirp;
  }

  template <class T>
  void complex_transform(std::span<const std::complex<T>> in, std::span<std::complex<T>> out, bool inv);
  template <class T>
  void real_forward(std::span<const T> in, std::span<std::complex<T>> out);
  template <class T>
  void real_inverse(std::span<const std::complex<T>> in, std::span<T> out);
};

template <class T>
void Plan::Impl::complex_transform(std::span<const std::complex<T>> in, std::span<std::complex<T>> out, bool inv) {
  check_sizes(in.size(), out.size());
  if (n == 0) return;
  if (n == 1) {  // Eigen's kernels need at least two points
    out[0] = in[0];
    return;
  }
  if (use_bluestein(n)) {
    // Inverse through the forward transform of the conjugate.
    Work own;
    Work& work = kept ? thread_work() : own;
    const double scale = inv ? 1.0 / static_cast<double>(n) : 1.0;
    // `out` may be `in`: bins are stored only after every value was read.
    bluestein(
        bluestein_chirp(), work, n, [&](std::size_t k) { return inv ? std::conj(cd(in[k])) : cd(in[k]); },
        [&](std::size_t k, cd y) {
          const cd v = inv ? std::conj(y) * scale : y;
          out[k] = std::complex<T>(static_cast<T>(v.real()), static_cast<T>(v.imag()));
        });
    return;
  }
  if (pow2_kernel(n)) {
    pow2_complex(tables<T>().pow2_plan(n), in.data(), out.data(), n, inv);
    return;
  }
  Eigen::FFT<T>& e = tables<T>().eigen_fft();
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
void Plan::Impl::real_forward(std::span<const T> in, std::span<std::complex<T>> out) {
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
    Work own;
    Work& work = kept ? thread_work() : own;
    bluestein(
        bluestein_chirp(), work, n / 2 + 1, [&](std::size_t k) { return cd(static_cast<double>(in[k]), 0.0); },
        [&](std::size_t k, cd y) { out[k] = std::complex<T>(static_cast<T>(y.real()), static_cast<T>(y.imag())); });
    return;
  }
  if (pow2_kernel(n / 2) && n % 2 == 0) {
    Work own;
    Work& work = kept ? thread_work() : own;
    pow2_real_forward(tables<T>().pow2_half_plan(n / 2), work.half<T>(), in.data(), out.data(), n);
    return;
  }
  // Eigen reads the input as complex pairs for even sizes; odd sizes use a scratch copy.
  tables<T>().eigen_fft().fwd(out.data(), in.data(), static_cast<Eigen::Index>(n));
}

template <class T>
void Plan::Impl::real_inverse(std::span<const std::complex<T>> in, std::span<T> out) {
  if (n == 0) return;
  if (in.size() != n / 2 + 1) throw std::invalid_argument("fft: irfft input must hold n/2+1 bins");
  if (n == 1) {
    out[0] = in[0].real();
    return;
  }
  Work own;
  Work& work = kept ? thread_work() : own;
  if (use_bluestein(n)) {
    // The conjugate of the full spectrum (the upper half mirrors the lower one).
    const double scale = 1.0 / static_cast<double>(n);
    bluestein(
        bluestein_chirp(), work, n,
        [&](std::size_t k) { return k <= n / 2 ? std::conj(cd(in[k])) : cd(in[n - k]); },
        [&](std::size_t k, cd y) { out[k] = static_cast<T>(y.real() * scale); });
    return;
  }
  if (pow2_kernel(n / 2) && n % 2 == 0) {
    pow2_real_inverse(tables<T>().pow2_half_plan(n / 2), work.half<T>(), in.data(), out.data(), n);
    return;
  }
  if (n % 4 == 0) {
    Tables<T>& t = tables<T>();
    mirrored_real_inverse(t.eigen_fft(), t.split_table(n / 2), work.half<T>(), in.data(), out.data(), n);
    return;
  }
  tables<T>().eigen_fft().inv(out.data(), in.data(), static_cast<Eigen::Index>(n));
}

namespace {

// Runs `transform` with a plan for length n: one of the kKeptPlans plans
// of frame lengths this thread used last, or, for a longer (whole-signal)
// length, a plan made for this call and dropped after it, so that signals of
// ever new lengths leave nothing behind.
template <class Transform>
void with_plan(std::size_t n, Transform&& transform) {
  if (n <= 1 || n > kKeptLength) {
    Plan::Impl own(n, false);
    transform(own);
    return;
  }
  thread_local std::vector<std::unique_ptr<Plan::Impl>> kept;  // most recently used first
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]->n == n) {
      if (i > 0) std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                             kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      transform(*kept.front());
      return;
    }
  }
  if (kept.size() >= kKeptPlans) kept.pop_back();  // freed before the new one is made
  kept.insert(kept.begin(), std::make_unique<Plan::Impl>(n, true));
  transform(*kept.front());
}

template <class T>
void complex_transform(std::span<const std::complex<T>> in, std::span<std::complex<T>> out, bool inv) {
  with_plan(in.size(), [&](Plan::Impl& plan) { plan.complex_transform(in, out, inv); });
}

template <class T>
void real_forward(std::span<const T> in, std::span<std::complex<T>> out) {
  with_plan(in.size(), [&](Plan::Impl& plan) { plan.real_forward(in, out); });
}

template <class T>
void real_inverse(std::span<const std::complex<T>> in, std::span<T> out) {
  with_plan(out.size(), [&](Plan::Impl& plan) { plan.real_inverse(in, out); });
}

void check_plan_length(std::size_t plan, std::size_t length) {
  if (plan != length) throw std::invalid_argument("fft: the plan is for another length");
}

}  // namespace

Plan::Plan(std::size_t n) : impl_(std::make_unique<Impl>(n, false)) {}
Plan::~Plan() = default;

std::size_t Plan::size() const noexcept { return impl_->n; }

void Plan::rfft(std::span<const double> in, std::span<std::complex<double>> out) {
  check_plan_length(impl_->n, in.size());
  impl_->real_forward(in, out);
}

void Plan::irfft(std::span<const std::complex<double>> in, std::span<double> out) {
  check_plan_length(impl_->n, out.size());
  impl_->real_inverse(in, out);
}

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
