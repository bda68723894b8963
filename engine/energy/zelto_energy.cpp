/*
 * Scores the energy of audio along two separate paths. compute_zelto_energy passes the samples to
 * the v6 model and turns an unavailable model into no value. compute_zelto_energy_v4 mixes to
 * mono, picks one or three windows, and has _score_window rate each by loudness, onsets, low band,
 * contrast and bass share. The signals are normalised before they are weighted, and
 * compute_zelto_energy_segments then reduces the windows to a median energy and the lowest
 * confidence. Input that cannot be scored comes back as nullopt.
 */
#include "energy/zelto_energy.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "core/fft.hpp"
#include "core/textfmt.hpp"

namespace zelto_energy {

namespace {

using zelto_energy_v6::percentile_sorted;

std::vector<double> hann(std::size_t m) { return zelto_energy_v6::symmetric_hann(m); }

// Bin frequencies of a length-n real FFT, in the order 1/sr, spacing, k times it.
std::vector<double> bin_freqs(std::size_t n, double sr) {
  // Needs n and sr above zero. For n = 1024 at 22050 Hz the 513 bins lie about 21.53 Hz apart.
  const double d = 1.0 / sr;
  const double spacing = 1.0 / (static_cast<double>(n) * d);
  std::vector<double> f(n / 2 + 1);
  for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * spacing;
  return f;
}

// Magnitudes of the real FFT of `x` times `window`.
void magnitude_spectrum(std::span<const double> x, const std::vector<double>& window, std::vector<double>& tapered,
                        std::vector<std::complex<double>>& spectrum, std::vector<double>& magnitude) {
  // `window` must hold at least as many values as `x`. The three buffers are sized here, so
  // callers can pass the same ones for frame after frame without allocating each time.
  tapered.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) tapered[i] = x[i] * window[i];
  spectrum.resize(x.size() / 2 + 1);
  fft::rfft(tapered, spectrum);
  magnitude.resize(spectrum.size());
  for (std::size_t k = 0; k < spectrum.size(); ++k) magnitude[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
}

// Squared magnitudes of the real FFT of `x` times `window`.
void power_spectrum(std::span<const double> x, const std::vector<double>& window, std::vector<double>& tapered,
                    std::vector<std::complex<double>>& spectrum, std::vector<double>& power) {
  // The magnitudes land in `power` itself and are then squared in place.
  magnitude_spectrum(x, window, tapered, spectrum, power);
  for (double& v : power) v = v * v;
}

// Takes its own copy because it sorts. NaN is looked for first, since it breaks the strict
// ordering that std::sort requires.
double percentile(std::vector<double> values, double q) {
  for (double v : values)
    if (std::isnan(v)) return std::nan("");
  std::sort(values.begin(), values.end());
  return percentile_sorted(values, q);
}

double median(std::vector<double> values) { return percentile(std::move(values), 50.0); }

// NaN fails both comparisons and comes back unchanged.
double clip01(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

bool valid_rate(double sr) { return std::isfinite(sr) && sr > 0.0; }

std::optional<V4EnergyResult> v4_impl(const audio::SampleView& y, double sr) {
  if (!valid_rate(sr)) return std::nullopt;
  if (y.empty()) return std::nullopt;
  // One non-finite sample refuses the whole track, even if it lies outside the windows chosen
  // later.
  for (std::size_t r = 0; r < y.rows(); ++r)
    for (std::size_t c = 0; c < y.channels(); ++c)
      if (!std::isfinite(y.at(r, c))) return std::nullopt;
  const std::vector<double> mono = _as_mono(y);
  // Also the length check for long tracks: from 90 s on, the body itself is not scored, but it
  // must exist.
  const auto body = select_body_window(mono, sr);
  if (!body) return std::nullopt;
  const double duration = static_cast<double>(y.rows()) / sr;
  if (duration < 90.0) {
    const std::span<const double> one[] = {*body};
    return compute_zelto_energy_segments(one, sr);
  }
  const auto take = static_cast<std::size_t>(BODY_WINDOW_SEC * sr);
  const auto starts = profile_window_starts(mono.size(), sr);
  std::array<std::span<const double>, 3> windows;
  // The spans point into `mono`, which lives until the scores are returned. They fit as long as
  // BODY_WINDOW_SEC is not above the 90 s limit, because the starts are held to at most length -
  // take.
  for (std::size_t i = 0; i < 3; ++i) windows[i] = std::span<const double>(mono).subspan(starts[i], take);
  return compute_zelto_energy_segments(windows, sr);
}

std::optional<V6EnergyResult> front_door(const audio::SampleView& y, double sr) {
  std::optional<zelto_energy_v6::V6ModelResult> scored;
  zelto_energy_v6::ModelOrigin origin;
  try {
    scored = zelto_energy_v6::compute_energy_v6(y, sr);
    // The origin is read only once there is a score, and inside the try block, so
    // EnergyV6Unavailable from either call ends as no value. Other exceptions pass through.
    if (scored) origin = zelto_energy_v6::model_origin();
  } catch (const zelto_energy_v6::EnergyV6Unavailable&) {
    return std::nullopt;
  }
  if (!scored) return std::nullopt;
  V6EnergyResult result;
  result.energy = scored->energy;
  result.energy_ver = ENERGY_FIELD_VERSION;
  result.origin = std::move(origin);
  result.energy_profile = scored->profile;
  return result;
}

}  // namespace

// ---------------------------------------------------------------- front door

nlohmann::ordered_json V6EnergyResult::to_json() const {
  // This path computes no confidence, so that key is written as null, while energy_profile is left
  // out altogether when there is none. Readers must handle both cases.
  nlohmann::ordered_json out{{"energy", energy},        {"energy_src", energy_src}, {"energy_ver", energy_ver},
                             {"origin", origin.to_json()}, {"energy_conf", nullptr}};
  if (energy_profile)
    out["energy_profile"] = nlohmann::ordered_json{(*energy_profile)[0], (*energy_profile)[1], (*energy_profile)[2]};
  return out;
}

std::optional<V6EnergyResult> compute_zelto_energy(const audio::SampleView& y, double sr) { return front_door(y, sr); }

// ---------------------------------------------------------------- v4 formulas

double norm(double x, double lo, double hi) {
  // Equal limits would divide by zero.
  if (hi == lo) return 0.0;
  return clip01((x - lo) / (hi - lo));
}

double score_from_signals(double loudness, double onset_density, double low_end, double contrast, double bass_share) {
  // The terms are added one at a time in a fixed order; floating-point sums depend on it, and a
  // changed last digit can tip the rounding to one decimal.
  double raw = WEIGHT_L * loudness;
  raw += WEIGHT_D * onset_density;
  raw += WEIGHT_B * low_end;
  raw += WEIGHT_C * contrast;
  raw += WEIGHT_R * bass_share;
  const double calibrated = clip01(AFFINE_SCALE * raw + AFFINE_OFFSET);
  // Maps 0..1 to 1.0..10.0: a calibrated 0.5 gives 5.5.
  return textfmt::round_to(1.0 + 9.0 * calibrated, 1);
}

double energy_confidence(double window_sec, double loudness, double onset_density, double low_end, double contrast,
                         std::optional<double> bass_share) {
  double conf = window_sec >= BODY_WINDOW_SEC ? CONF_FULL : CONF_SHORT;
  std::vector<double> signals{loudness, onset_density, low_end, contrast};
  // An absent bass share costs nothing, as it is not among the signals tested.
  if (bass_share) signals.push_back(*bass_share);
  // A signal at 0 or 1 has reached the end of its normalised range, so its real value may lie
  // beyond. Each such signal takes off one penalty.
  for (double s : signals)
    if (s <= 0.0 || s >= 1.0) conf -= CONF_PIN_PENALTY;
  return std::max(conf, CONF_FLOOR);
}

// ---------------------------------------------------------------- mixdown and body

std::vector<double> _as_mono(const audio::SampleView& y) {
  const std::size_t rows = y.rows();
  std::vector<double> out(rows);
  if (!y.two_dimensional()) {
    for (std::size_t i = 0; i < rows; ++i) out[i] = y.at(i);
    return out;
  }
  const std::size_t channels = y.channels();
  for (std::size_t i = 0; i < rows; ++i) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += y.at(i, c);
    // Dividing by the channel count keeps the level independent of it: 0.2 and 0.6 give 0.4.
    out[i] = sum / static_cast<double>(channels);
  }
  return out;
}

// The result is a view into `mono` and must not outlive that storage. The casts below need a
// finite rate, which v4_impl has checked by then.
std::optional<std::span<const double>> select_body_window(std::span<const double> mono, double sr) {
  const std::size_t n = mono.size();
  if (sr <= 0.0) return std::nullopt;
  const auto skip = static_cast<std::size_t>(SKIP_INTRO_SEC * sr);
  const auto take = static_cast<std::size_t>(BODY_WINDOW_SEC * sr);
  const auto fallback = static_cast<std::size_t>(FALLBACK_START_SEC * sr);
  std::span<const double> window = mono;
  // n >= skip comes first because the unsigned n - skip would otherwise wrap to a huge value and
  // pass the second test.
  if (n >= skip && n - skip >= take) {
    window = mono.subspan(skip, take);
  } else if (n > fallback) {
    // Too short for a full window after the intro: takes everything from the fallback start to the
    // end, without cutting it to `take`. A track no longer than the fallback start is used whole.
    window = mono.subspan(fallback);
  }
  const auto minimum = static_cast<std::size_t>(MIN_BODY_SEC * sr);
  if (window.size() < minimum) return std::nullopt;
  return window;
}

// ---------------------------------------------------------------- loudness and contrast

std::vector<double> _framed_rms(std::span<const double> y, double sr) {
  const std::size_t frame = std::max<std::size_t>(static_cast<std::size_t>(LOUDNESS_FRAME_SEC * sr), 1);
  // A hop of zero would keep the loop below at s = 0 for ever, and a frame of zero would make rms
  // divide by zero; hence the minimum of one sample for both.
  const std::size_t hop = std::max<std::size_t>(static_cast<std::size_t>(LOUDNESS_HOP_SEC * sr), 1);
  const auto rms = [](std::span<const double> x) {
    double sq = 0.0;
    for (double v : x) sq += v * v;
    return std::sqrt(sq / static_cast<double>(x.size()));
  };
  // Input shorter than a frame gives one value over all of it, and empty input gives a single 0.0.
  // The result therefore has at least one entry for the percentiles taken from it.
  if (y.size() < frame) return {y.empty() ? 0.0 : rms(y)};
  std::vector<double> out;
  for (std::size_t s = 0; s + frame <= y.size(); s += hop) out.push_back(rms(y.subspan(s, frame)));
  return out;
}

double _short_loudness_db(std::span<const double> y, double sr) {
  const double p75 = percentile(_framed_rms(y, sr), 75.0);
  // The floor turns silence into -240 dB instead of minus infinity. The explicit NaN test keeps
  // NaN visible without relying on the argument order of std::max.
  return 20.0 * std::log10(std::isnan(p75) ? p75 : std::max(p75, 1e-12));
}

double _contrast_db(std::span<const double> y, double sr) {
  const auto r = _framed_rms(y, sr);
  const auto db = [](double p) { return 20.0 * std::log10(std::isnan(p) ? p : std::max(p, 1e-12)); };
  // A difference of decibels is a ratio, so overall gain cancels while both values stay above the
  // floor. A 90th percentile ten times the 10th gives 20 dB, and silence gives 0.
  return db(percentile(r, 90.0)) - db(percentile(r, 10.0));
}

// ---------------------------------------------------------------- onsets and drive

double _onset_density(std::span<const double> y, double sr, std::optional<double> lo_hz, std::optional<double> hi_hz,
                      std::optional<double> band_share_floor) {
  constexpr std::size_t kFft = 1024, kHop = 256, kBins = kFft / 2 + 1;
  // Fewer than 1280 samples give fewer than two frames, hence no flux.
  if (y.size() < kFft + kHop) return 0.0;
  const std::size_t n_frames = 1 + (y.size() - kFft) / kHop;
  // Built on the first call and then only read, so later calls and other threads share it.
  static const std::vector<double> window = hann(kFft);

  std::vector<std::size_t> band;
  for (std::size_t k = 0; k < kBins; ++k) band.push_back(k);
  const bool banded = lo_hz.has_value() || hi_hz.has_value();
  std::vector<double> share;
  std::vector<double> mags(n_frames * kBins);
  std::vector<double> tapered, magnitude;
  std::vector<std::complex<double>> spectrum;
  for (std::size_t i = 0; i < n_frames; ++i) {
    magnitude_spectrum(y.subspan(i * kHop, kFft), window, tapered, spectrum, magnitude);
    // Stored row by row: bin k of frame i sits at i * kBins + k, the index used throughout below.
    std::copy(magnitude.begin(), magnitude.end(), mags.begin() + static_cast<std::ptrdiff_t>(i * kBins));
  }
  if (banded) {
    // The share floor is applied only when a band limit is given too; without one `share` stays
    // empty and no peak is gated.
    const auto f = bin_freqs(kFft, sr);
    const double lo = lo_hz.value_or(0.0), hi = hi_hz.value_or(f[kBins - 1]);
    band.clear();
    for (std::size_t k = 0; k < kBins; ++k)
      if (lo <= f[k] && f[k] < hi) band.push_back(k);
    if (band.empty()) return 0.0;
    if (band_share_floor) {
      share.resize(n_frames);
      for (std::size_t i = 0; i < n_frames; ++i) {
        double band_power = 0.0, total = 0.0;
        for (std::size_t k : band) band_power += mags[i * kBins + k] * mags[i * kBins + k];
        for (std::size_t k = 0; k < kBins; ++k) total += mags[i * kBins + k] * mags[i * kBins + k];
        // The floor under the total gives a silent frame a share of 0 instead of 0 / 0.
        share[i] = band_power / std::max(total, 1e-12);
      }
    }
  }
  std::vector<double> flux(n_frames - 1);
  // Only rises count, so a decaying sound adds nothing. Bins going from 1 and 3 to 2 and 1 give a
  // flux of 1 + 0 = 1.
  for (std::size_t j = 0; j + 1 < n_frames; ++j) {
    double sum = 0.0;
    for (std::size_t k : band) sum += std::max(mags[(j + 1) * kBins + k] - mags[j * kBins + k], 0.0);
    flux[j] = sum;
  }
  double mean = 0.0;
  for (double v : flux) mean += v;
  mean /= static_cast<double>(flux.size());
  double sq = 0.0;
  for (double v : flux) sq += (v - mean) * (v - mean);
  // The threshold is the median plus half the population standard deviation. For a flux of 0, 0,
  // 0, 4 that is 0 + 0.5 * 1.732 = 0.866, so only the 4 can be a peak. A constant flux has none,
  // as the comparison with the threshold is strict.
  const double thresh = median(flux) + 0.5 * std::sqrt(sq / static_cast<double>(flux.size()));
  // Keeps peaks about 0.05 s apart: 0.05 * 22050 / 256 = 4.3 gives 4 frames. At low rates the
  // minimum of 1 takes over.
  const auto min_dist =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(0.05 * sr / static_cast<double>(kHop))));
  // Starting at -min_dist lets a peak at index 0 pass the distance test, which is why these
  // counters are signed.
  std::int64_t peaks = 0, last = -min_dist;
  for (std::size_t j = 0; j < flux.size(); ++j) {
    const double value = flux[j];
    // At either end the missing neighbour is replaced by the value itself, so a peak there can
    // still count.
    const double left = j == 0 ? value : flux[j - 1];
    const double right = j + 1 == flux.size() ? value : flux[j + 1];
    // flux[j] is the rise into frame j + 1, so the share of that later frame decides. The floor is
    // read only when `share` is filled, which implies that it is set.
    const bool gated = share.empty() || share[j + 1] >= *band_share_floor;
    // Equal neighbours both pass the >= tests; on such a plateau the distance test decides how
    // many are counted.
    if (value > thresh && value >= left && value >= right && static_cast<std::int64_t>(j) - last >= min_dist &&
        gated) {
      ++peaks;
      last = static_cast<std::int64_t>(j);
    }
  }
  const double duration = static_cast<double>(y.size()) / sr;
  return duration > 0.0 ? static_cast<double>(peaks) / duration : 0.0;
}

double _kick_onset_density(std::span<const double> y, double sr) {
  // The share floor makes a rise count only where the low band holds enough of the frame's total
  // power, which holds back broadband hits that merely spill into it.
  return _onset_density(y, sr, LOW_HZ, LOW_BAND_HI_HZ, KICK_MIN_BAND_SHARE);
}

double drive_signal(double onset_ps, double kick_ps) {
  const double broad = norm(onset_ps, ONSET_PER_SEC_LO, ONSET_PER_SEC_HI);
  const double kick = norm(kick_ps, KICK_ONSET_PER_SEC_LO, KICK_ONSET_PER_SEC_HI);
  // The two weights add up to one, so equal inputs come out unchanged.
  return DRIVE_BROADBAND_SHARE * broad + (1.0 - DRIVE_BROADBAND_SHARE) * kick;
}

// ---------------------------------------------------------------- low band

double _band_energy_db(std::span<const double> y, double sr) {
  // Too little input for a transform reports -120 dB, the same value as a band without energy.
  if (y.size() < 8) return 10.0 * std::log10(1e-12);
  const auto f = bin_freqs(y.size(), sr);
  std::vector<double> tapered, power;
  std::vector<std::complex<double>> spectrum;
  power_spectrum(y, hann(y.size()), tapered, spectrum, power);
  double energy = 0.0;
  bool any = false;
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (LOW_HZ <= f[k] && f[k] < LOW_BAND_HI_HZ) {
      energy += power[k];
      any = true;
    }
  }
  if (!any) return 10.0 * std::log10(1e-12);
  return 10.0 * std::log10(std::isnan(energy) ? energy : std::max(energy, 1e-12));
}

double _framed_low_end(std::span<const double> y, double sr) {
  const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(LOW_END_FRAME_SEC * sr));
  const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(LOW_END_HOP_SEC * sr));
  // A segment shorter than one frame is measured with a single transform over its whole length.
  if (y.size() < frame) return _band_energy_db(y, sr);
  // Taper and band bins depend only on the frame length and the rate, so they are worked out once
  // for all frames.
  const auto window = hann(frame);
  const auto f = bin_freqs(frame, sr);
  std::vector<std::size_t> band;
  for (std::size_t k = 0; k < f.size(); ++k)
    if (LOW_HZ <= f[k] && f[k] < LOW_BAND_HI_HZ) band.push_back(k);
  std::vector<double> vals, tapered, power;
  std::vector<std::complex<double>> spectrum;
  for (std::size_t start = 0; start + frame <= y.size(); start += hop) {
    double energy = 0.0;
    // With no bin in the band the transform is skipped, but each frame still adds its 0.0, so the
    // percentile has values to work on and the result is the -120 dB floor.
    if (!band.empty()) {
      power_spectrum(y.subspan(start, frame), window, tapered, spectrum, power);
      for (std::size_t k : band) energy += power[k];
    }
    vals.push_back(energy);
  }
  const double p75 = percentile(vals, 75.0);
  return 10.0 * std::log10(std::isnan(p75) ? p75 : std::max(p75, 1e-12));
}

double _bass_power_share(std::span<const double> y, double sr) {
  const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(LOW_END_FRAME_SEC * sr));
  const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(LOW_END_HOP_SEC * sr));
  // Unlike _framed_low_end, this has no whole-segment fallback: a short segment has a share of 0.
  if (y.size() < frame) return 0.0;
  const auto taper = hann(frame);
  const auto f = bin_freqs(frame, sr);
  std::vector<std::uint8_t> low(f.size()), full(f.size());
  bool any_low = false, any_full = false;
  for (std::size_t k = 0; k < f.size(); ++k) {
    low[k] = LOW_HZ <= f[k] && f[k] < LOW_BAND_HI_HZ;
    full[k] = LOW_HZ <= f[k] && f[k] < FULL_BAND_HI_HZ;
    any_low = any_low || low[k];
    any_full = any_full || full[k];
  }
  if (!any_low || !any_full) return 0.0;
  std::vector<double> shares, tapered, power;
  std::vector<std::complex<double>> spectrum;
  for (std::size_t s = 0; s + frame <= y.size(); s += hop) {
    power_spectrum(y.subspan(s, frame), taper, tapered, spectrum, power);
    double total = 0.0, bass = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
      if (full[k]) total += power[k];
      if (low[k]) bass += power[k];
    }
    // As a ratio within one frame the share does not depend on loudness: 3 of 4 units of power
    // give 0.75 at any gain well above the floor.
    shares.push_back(bass / std::max(total, 1e-12));
  }
  // The median keeps a few unusual frames, such as a short break, from moving the result.
  return median(shares);
}

// ---------------------------------------------------------------- window and segments

WindowScore _score_window(std::span<const double> body, double sr) {
  const double loudness = norm(_short_loudness_db(body, sr), LOUDNESS_DB_LO, LOUDNESS_DB_HI);
  const double onsets = _onset_density(body, sr);
  // The blend of broadband and kick onsets, not the bare onset rate, fills the onset place in both
  // calls below.
  const double drive = drive_signal(onsets, _kick_onset_density(body, sr));
  const double low_end = norm(_framed_low_end(body, sr), LOW_END_DB_LO, LOW_END_DB_HI);
  const double contrast = norm(_contrast_db(body, sr), CONTRAST_DB_LO, CONTRAST_DB_HI);
  const double bass_share = norm(_bass_power_share(body, sr), BASS_SHARE_LO, BASS_SHARE_HI);
  WindowScore score;
  score.energy = score_from_signals(loudness, drive, low_end, contrast, bass_share);
  // Gets the same normalised signals as the score, so a penalty reflects a limit that the score
  // has hit as well.
  score.confidence = energy_confidence(static_cast<double>(body.size()) / sr, loudness, drive, low_end, contrast,
                                       bass_share);
  return score;
}

nlohmann::ordered_json V4EnergyResult::to_json() const {
  return nlohmann::ordered_json{{"energy", energy},
                                {"energy_profile", energy_profile},
                                {"energy_src", energy_src},
                                {"energy_conf", energy_conf},
                                {"energy_ver", energy_ver}};
}

std::optional<V4EnergyResult> compute_zelto_energy_segments(std::span<const std::span<const double>> segments,
                                                            double sr) {
  if (!valid_rate(sr) || segments.empty()) return std::nullopt;
  const auto minimum = static_cast<std::size_t>(MIN_BODY_SEC * sr);
  std::vector<WindowScore> points;
  for (const auto& samples : segments) {
    // One short or non-finite segment refuses the whole set; it is not skipped, so a result has
    // one profile entry per segment, in order.
    if (samples.size() < minimum) return std::nullopt;
    for (double v : samples)
      if (!std::isfinite(v)) return std::nullopt;
    points.push_back(_score_window(samples, sr));
  }
  V4EnergyResult result;
  // There is at least one point here, since an empty list of segments has already been refused.
  double lowest = points.front().confidence;
  for (const auto& p : points) {
    result.energy_profile.push_back(p.energy);
    lowest = std::min(lowest, p.confidence);
  }
  // With three windows the middle score wins: 4.0, 6.5 and 7.0 give 6.5, so a single quiet window
  // does not pull the energy down. The confidence follows the weakest window instead.
  result.energy = textfmt::round_to(median(result.energy_profile), 1);
  result.energy_conf = textfmt::round_to(lowest, 2);
  return result;
}

std::optional<V4EnergyResult> compute_zelto_energy_segments(const std::vector<std::vector<float>>& segments,
                                                            double sr) {
  std::vector<std::vector<double>> wide;
  wide.reserve(segments.size());
  for (const auto& s : segments) wide.emplace_back(s.begin(), s.end());
  // Built only after `wide` is complete, because the spans point into its vectors; `wide` has to
  // live until the call below returns.
  std::vector<std::span<const double>> spans(wide.begin(), wide.end());
  return compute_zelto_energy_segments(spans, sr);
}

std::array<std::size_t, 3> profile_window_starts(std::size_t n, double sr) {
  // Cut to whole samples exactly as `take` in v4_impl, so the starts match the length of the
  // windows taken there.
  const auto take = static_cast<double>(static_cast<std::size_t>(BODY_WINDOW_SEC * sr));
  const auto length = static_cast<double>(n);
  std::array<std::size_t, 3> starts{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Centres a window on its fraction of the track: 0.5 of 1000 samples with a window of 200
    // starts at 500 - 100 = 400.
    const double centred = textfmt::round_half_even(PROFILE_FRACTIONS[i] * length - take / 2.0);
    // The inner limit keeps the window's end within the track. The lower limit is applied last, so
    // a track shorter than the window starts at 0 and no negative value reaches the unsigned cast.
    starts[i] = static_cast<std::size_t>(std::max(0.0, std::min(length - take, centred)));
  }
  return starts;
}

std::optional<V4EnergyResult> compute_zelto_energy_v4(const audio::SampleView& y, double sr) { return v4_impl(y, sr); }

}  // namespace zelto_energy
