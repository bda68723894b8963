/*
 * Finds where the beats and bars of a recording lie once its tempo is known. Samples are cut,
 * mixed to mono and scaled, then turned into a full-band and a low-band onset envelope, and trains
 * of evenly spaced pulses are scored against those envelopes. refine_phase picks the beat offset
 * from both bands, and choose_bar_phase then picks which of four beats starts the bar, from an
 * anchor or the low band. apply_grid runs the chain and shares one set of samples and envelopes
 * between the steps. The only mutable global state is the outboard loader, guarded by a mutex.
 */
#include "audio/pulsemesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "audio/onset.hpp"
#include "core/fft.hpp"
#include "core/textfmt.hpp"

namespace pulsemesh {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr int kMinFrames = 16;        // shortest envelope that gives a set
constexpr int kMinPulses = 4;         // fewest frames and pulses of a comb score
constexpr double kMaxPulses = 4000.0;  // most pulses in one train
constexpr double kMinBpm = 20.0;
constexpr double kMaxBpm = 300.0;
constexpr double kLowWeight = 0.75;  // weight of the low band in the phase blend
// The same four as kBarClasses, as a double for period arithmetic. Change both together, or the
// bar candidates no longer cover exactly one bar.
constexpr double kBeatsPerBar = 4.0;
constexpr int kBarClasses = 4;

// ---- outboard backend ----

std::mutex g_outboard_mutex;
OutboardLoader g_outboard_loader;  // empty: the product's loader (always absent)

// Hands out a copy, so the loader runs after the lock is released. The mutex is not recursive: a
// loader that itself installed a ScopedOutboardLoader would deadlock if it were called under the
// lock.
OutboardLoader current_loader() {
  std::lock_guard lock(g_outboard_mutex);
  return g_outboard_loader;
}

// A missing loader and a loader that yields an empty function end in the same exception, so
// callers handle one case. Whatever the loader itself throws passes through.
OutboardOnset load_outboard() {
  OutboardLoader loader = current_loader();
  if (!loader) throw OutboardUnavailable();
  OutboardOnset onset = loader();
  if (!onset) throw OutboardUnavailable();
  return onset;
}

// Largest value with NaN winning (as the array maximum of the original).
double nan_max(std::span<const double> v) {
  double m = kNegInf;
  for (double x : v) {
    if (std::isnan(x)) return x;
    m = std::max(m, x);
  }
  return m;
}

// Counterpart of nan_max: the first NaN is returned at once, and an empty span gives plus
// infinity.
double nan_min(std::span<const double> v) {
  double m = std::numeric_limits<double>::infinity();
  for (double x : v) {
    if (std::isnan(x)) return x;
    m = std::min(m, x);
  }
  return m;
}

// Index of the largest value; the first wins among equals, and the first
// NaN counts as larger than any number.
std::size_t argmax(std::span<const double> v) {
  // An empty span also gives 0, and so does a span whose values are all minus infinity, since
  // nothing is larger than the first.
  std::size_t best = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) return i;
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// Clip to [lo, hi] with NaN passing through.
double clip(double x, double lo, double hi) { return std::isnan(x) ? x : std::min(std::max(x, lo), hi); }

// The prepared samples and envelope set a step works on: handed over by the
// caller, or made here.
struct Inputs {
  std::optional<std::vector<double>> own_samples;
  std::optional<EnvelopeSet> own_envs;
  // These point either at the caller's objects or into the two optionals above. Copying or moving
  // a filled Inputs would leave them aimed at the old object, which is why gather fills it in
  // place.
  const std::vector<double>* samples = nullptr;
  const EnvelopeSet* envs = nullptr;
};

bool gather(Inputs& in, const audio::SampleView& y, double sr, const std::vector<double>* samples,
            const EnvelopeSet* envs, int hop, std::string_view backend, bool joint) {
  // Samples handed over are used as they are, without _prepare, so the caller must have prepared
  // them. When both pointers are given, y is not read at all.
  in.samples = samples;
  if (!in.samples) {
    in.own_samples = _prepare(y, sr);
    if (!in.own_samples) return false;
    in.samples = &*in.own_samples;
  }
  in.envs = envs;
  if (!in.envs) {
    in.own_envs = _envelopes(*in.samples, sr, hop, backend, joint);
    if (!in.own_envs) return false;
    in.envs = &*in.own_envs;
  }
  return true;
}

}  // namespace

// ---- Outboard backend ----

ScopedOutboardLoader::ScopedOutboardLoader(OutboardLoader loader) {
  std::lock_guard lock(g_outboard_mutex);
  // The displaced loader is kept for the destructor to put back. Nested scopes must therefore end
  // in reverse order, or an outer loader is restored too early.
  previous_ = std::exchange(g_outboard_loader, std::move(loader));
}

ScopedOutboardLoader::~ScopedOutboardLoader() {
  std::lock_guard lock(g_outboard_mutex);
  g_outboard_loader = std::move(previous_);
}

// Really runs the loader, and does so on each call. Only OutboardUnavailable means no; other
// exceptions reach the caller.
bool _has_outboard() {
  try {
    (void)load_outboard();
    return true;
  } catch (const OutboardUnavailable&) {
    return false;
  }
}

// Time shift in seconds that _comb_score adds to each pulse before looking up a frame. It is
// nonzero only for outboard envelopes, so it has to be asked with the same backend that made the
// envelope.
double _onset_center(std::string_view backend) {
  if ((backend == BACKEND_AUTO || backend == BACKEND_OUTBOARD) && _has_outboard()) return FRAME_CENTER;
  return 0.0;
}

// ---- Envelopes ----

std::optional<std::vector<double>> _prepare(const audio::SampleView& y, double sr) {
  if (!std::isfinite(sr) || sr <= 0.0) return std::nullopt;
  // Only the analysed stretch is converted (each row mixes on its own).
  const double keep = textfmt::round_half_even(MAX_SECONDS * sr);
  const audio::SampleView head =
      static_cast<double>(y.rows()) > keep ? y.first_rows(static_cast<std::size_t>(keep)) : y;
  std::vector<double> x = head.mono_f64();
  if (x.empty()) return std::nullopt;
  double peak = 0.0;
  bool nan = false;
  for (double v : x) {
    if (std::isnan(v)) nan = true;
    peak = std::max(peak, std::abs(v));
  }
  // std::max(peak, NaN) keeps peak, so a NaN sample would go unnoticed without the flag. A NaN
  // peak passes the silence test below and turns all samples into NaN.
  if (nan) peak = std::numeric_limits<double>::quiet_NaN();
  if (static_cast<double>(x.size()) / sr < MIN_SECONDS || peak < 1e-8) return std::nullopt;
  for (double& v : x) v /= peak;
  return x;
}

// Zeroes each frequency bin above the cutoff and transforms back. Bin j lies at j * sr / n: with
// 1000 samples at 8000 Hz the bins are 8 Hz apart, so a 150 Hz cutoff keeps bin 18 (144 Hz) and
// clears bin 19 (152 Hz). Fewer than 8 samples, or a cutoff of zero or less, return the input
// unchanged.
std::vector<double> _low_pass(std::span<const double> y, double sr, double cutoff_hz) {
  const std::size_t n = y.size();
  if (n < 8 || cutoff_hz <= 0.0) return {y.begin(), y.end()};
  // The whole signal's length: one plan for both directions, freed on return.
  fft::Plan plan(n);
  std::vector<std::complex<double>> spectrum(n / 2 + 1);
  plan.rfft(y, spectrum);
  const double dn = static_cast<double>(n);
  for (std::size_t j = 0; j < spectrum.size(); ++j) {
    if (static_cast<double>(j) * sr / dn > cutoff_hz) spectrum[j] = 0.0;
  }
  std::vector<double> filtered(n);
  plan.irfft(spectrum, filtered);
  return filtered;
}

Envelope _onset_envelope(std::span<const double> y, double sr, bool low_band, int hop, std::string_view backend) {
  // Declared outside the branch because sig may view it until the envelope is computed.
  std::vector<double> filtered;
  std::span<const double> sig = y;
  if (low_band) {
    filtered = _low_pass(y, sr, LOW_BAND_HZ);
    sig = filtered;
  }
  const double fps = sr / static_cast<double>(hop);
  if (backend == BACKEND_AUTO || backend == BACKEND_OUTBOARD) {
    try {
      OutboardOnset outboard = load_outboard();
      return {outboard(sig, sr, hop, N_FFT), fps};
    } catch (const OutboardUnavailable&) {
      // An explicit outboard request must not silently get the built-in result; in auto mode
      // control falls through to it.
      if (backend == BACKEND_OUTBOARD) throw;
    }
  }
  return {onset::onset_strength(sig, sr, {.hop = hop, .n_fft = N_FFT}), fps};
}

std::optional<EnvelopeSet> _envelopes(std::span<const double> samples, double sr, int hop, std::string_view backend,
                                      bool joint) {
  EnvelopeSet set;
  try {
    // The joint call computes both bands with the built-in method, so it is taken only where that
    // method would be used anyway. In auto mode a present outboard backend rules it out.
    const bool take_joint = joint && (backend == BACKEND_BUILTIN || (backend == BACKEND_AUTO && !_has_outboard()));
    if (take_joint) {
      onset::BandEnvelopes both =
          onset::onset_strengths(samples, sr, {.hop = hop, .n_fft = N_FFT, .low_cut_hz = LOW_BAND_HZ});
      set.full = std::move(both.full);
      set.low = std::move(both.low);
      set.fps = sr / static_cast<double>(hop);
      set.center = 0.0;
    } else {
      Envelope full = _onset_envelope(samples, sr, false, hop, backend);
      Envelope low = _onset_envelope(samples, sr, true, hop, backend);
      set.full = std::move(full.values);
      set.fps = full.fps;
      set.low = std::move(low.values);
      set.center = _onset_center(backend);
    }
  } catch (const std::bad_alloc&) {
    throw;  // running out of memory is no unusable input
  } catch (...) {
    // Covers OutboardUnavailable too, so asking for the outboard backend without one gives no set
    // rather than an exception.
    return std::nullopt;
  }
  if (set.full.size() < kMinFrames || set.low.size() < kMinFrames) return std::nullopt;
  return set;
}

// Scales linearly so that the smallest value becomes 0 and the largest 1, which makes the scores
// of the two bands comparable before they are blended.
std::vector<double> _normalise(std::span<const double> values) {
  if (values.empty()) throw std::invalid_argument("cannot normalise an empty array");
  const double lo = nan_min(values);
  const double span = nan_max(values) - lo;
  std::vector<double> out(values.size());
  if (span > 0.0) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - lo) / span;
  } else {
    // Flat input gives zeros. Multiplying instead of storing 0.0 lets NaN and infinite values come
    // out as NaN.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * 0.0;
  }
  return out;
}

// ---- Phase and bar ----

double _comb_score(std::span<const double> env, double fps, double offset_sec, double period_sec, double center) {
  // Mean envelope height under a pulse train, with minus infinity meaning no usable score. With
  // 1000 frames at 100 fps, offset 0.1 s and period 0.5 s, q is 19.8, so 19 pulses are read at
  // frames 10, 60 and so on up to 910 (center 0).
  const std::size_t n = env.size();
  if (n < static_cast<std::size_t>(kMinPulses) || !(period_sec > 0.0)) return kNegInf;
  const double q = (static_cast<double>(n) / fps - offset_sec) / period_sec;
  // A NaN quotient fails the comparison and gives one pulse, and the cap keeps the cast to int in
  // range.
  const double count = q > 1.0 ? std::min(std::floor(q), kMaxPulses) : 1.0;
  const double last = static_cast<double>(n - 1);
  double sum = 0.0;
  std::size_t kept = 0;
  for (int k = 0; k < static_cast<int>(count); ++k) {
    const double p = (offset_sec + center + k * period_sec) * fps;
    // Strictly below the last frame, because the interpolation reads env[i + 1]. The negated form
    // also skips a NaN position.
    if (!(p >= 0.0 && p < last)) continue;
    const auto i = static_cast<std::size_t>(p);
    const double frac = p - static_cast<double>(i);
    sum += (env[i + 1] - env[i]) * frac + env[i];
    ++kept;
  }
  // Averages over very few pulses would let a single loud onset win.
  if (kept < static_cast<std::size_t>(kMinPulses)) return kNegInf;
  return sum / static_cast<double>(kept);
}

std::optional<double> refine_phase(const audio::SampleView& y, double sr, double bpm, const PhaseOptions& options) {
  // An unusable tempo or rate gives no result, whereas a bad probe count is a caller error and
  // throws. The bpm limits are inclusive.
  if (!std::isfinite(bpm) || bpm < kMinBpm || bpm > kMaxBpm || !std::isfinite(sr)) return std::nullopt;
  if (options.probes < 1) throw std::invalid_argument("probes must be at least 1");
  Inputs in;
  if (!gather(in, y, sr, options._samples, options._envs, options.hop, options.backend, options.joint)) {
    return std::nullopt;
  }
  const double period = 60.0 / bpm;
  const EnvelopeSet& envs = *in.envs;
  const auto probes = static_cast<std::size_t>(options.probes);
  std::vector<double> offsets(probes), full(probes), low(probes);
  for (std::size_t i = 0; i < probes; ++i) {
    // Probes are spread evenly over one beat, from 0 up to but not including period, which would
    // repeat offset 0.
    offsets[i] = static_cast<double>(i) * period / static_cast<double>(probes);
    full[i] = _comb_score(envs.full, envs.fps, offsets[i], period, envs.center);
    low[i] = _comb_score(envs.low, envs.fps, offsets[i], period, envs.center);
  }
  const std::vector<double> full_n = _normalise(full);
  const std::vector<double> low_n = _normalise(low);
  std::vector<double> blend(probes);
  for (std::size_t i = 0; i < probes; ++i) blend[i] = full_n[i] + kLowWeight * low_n[i];

  const std::size_t best = argmax(blend);
  const double step = period / static_cast<double>(probes);
  // The parabola needs a neighbour on both sides, so a peak at the first or last probe is returned
  // without refinement.
  if (best > 0 && best + 1 < probes) {
    const double y0 = blend[best - 1], y1 = blend[best], y2 = blend[best + 1];
    const double denom = y0 - 2.0 * y1 + y2;
    if (denom != 0.0) {
      // Vertex of the parabola through the three points, in probe steps. Heights 1.0, 1.6 and 1.4
      // give denom -0.8 and delta 0.25, a quarter step towards the higher neighbour.
      const double delta = clip(0.5 * (y0 - y2) / denom, -1.0, 1.0);
      return textfmt::floor_mod(offsets[best] + delta * step, period);
    }
  }
  return textfmt::floor_mod(offsets[best], period);
}

int choose_bar_phase(const audio::SampleView& y, double sr, double phase, double bpm, const BarOptions& options) {
  if (bpm == 0.0) throw std::domain_error("bpm must not be zero");
  const double period = 60.0 / bpm;

  if (options.engine_first_beat) {
    // The anchor decides: the bar class of the grid beat nearest to it.
    // A quotient without a nearest integer (NaN or infinite) leaves the
    // anchor unused, and the low band decides.
    if (period == 0.0) throw std::domain_error("beat period is zero");
    // With phase 0.2, period 0.5 and an anchor at 3.2, j is 6 and the class is 2. Floor modulo
    // keeps anchors before the phase in range: j = -1 gives class 3.
    const double j = textfmt::round_half_even((*options.engine_first_beat - phase) / period);
    if (std::isfinite(j)) return static_cast<int>(textfmt::floor_mod(j, static_cast<double>(kBarClasses)));
  }

  Inputs in;
  if (!gather(in, y, sr, options._samples, options._envs, options.hop, options.backend, options.joint)) return 0;
  const EnvelopeSet& envs = *in.envs;
  const double bar = kBeatsPerBar * period;
  std::array<double, kBarClasses> scores{};
  for (int j = 0; j < kBarClasses; ++j) {
    // Each candidate starts one beat later and pulses once per bar, so the winner is the beat
    // class with the strongest low band. Ties go to the earlier class.
    scores[static_cast<std::size_t>(j)] = _comb_score(envs.low, envs.fps, phase + j * period, bar, envs.center);
  }
  return static_cast<int>(argmax(scores));
}

nlohmann::ordered_json to_json(const GridRecord& grid) {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so the order of these lines is the order of the keys in
  // the output.
  out["first_beat"] = grid.first_beat;
  out["beat_phase"] = grid.beat_phase;
  out["bar_phase"] = grid.bar_phase;
  out["tempo_bpm"] = grid.tempo_bpm;
  return out;
}

std::optional<GridRecord> apply_grid(const audio::SampleView& y, double sr, double bpm, const GridOptions& options) {
  const auto samples = _prepare(y, sr);
  if (!samples) return std::nullopt;
  const auto envs = _envelopes(*samples, sr, options.hop, options.backend, options.joint);
  if (!envs) return std::nullopt;
  // The pointers refer to locals that outlive both calls. This step must come first: it supplies
  // the phase, and its bpm range check keeps a zero tempo from reaching choose_bar_phase, which
  // would throw.
  const auto phase = refine_phase(*samples, sr, bpm,
                                  {.hop = options.hop, .backend = options.backend, ._samples = &*samples,
                                   ._envs = &*envs, .joint = options.joint});
  if (!phase) return std::nullopt;
  const int bar = choose_bar_phase(*samples, sr, *phase, bpm,
                                   {.engine_first_beat = options.engine_first_beat, .hop = options.hop,
                                    .backend = options.backend, ._samples = &*samples, ._envs = &*envs,
                                    .joint = options.joint});
  const double period = 60.0 / bpm;
  // The first beat is the bar start within the first bar: phase 0.2, bar 2 and period 0.5 give
  // 1.2.
  return GridRecord{*phase + bar * period, *phase, bar, bpm};
}

}  // namespace pulsemesh
