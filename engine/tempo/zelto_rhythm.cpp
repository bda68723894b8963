/*
 * Turns a track and an anchor tempo into a rhythm record: beat times with strengths, a meter, a
 * tempo map and a level profile. analyze_rhythm drives the stages in a fixed order: pulse gate,
 * onset observations, local periods, beat path, time refinement, meter and tempo map. The periods
 * and the beat path count in observation frames; the refinement then goes back to samples and
 * seconds. Where a stage finds too little evidence, the driver returns no record. valid_rhythm
 * holds the rules of the record, and the driver applies it to its own output as the last step.
 */
#include "tempo/zelto_rhythm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <utility>

#include "core/fft.hpp"
#include "core/textfmt.hpp"
#include "tempo/zelto_bpm.hpp"

namespace zelto_rhythm {

namespace {

// ---------------------------------------------------------------------------
// Small numeric helpers shared by the stages.

// Nearest integer, exact halves to the even integer.
std::int64_t nearest(double x) { return zelto_bpm::stats::round_even(x); }

// Number of binary digits of a positive integer.
int bitlength(std::int64_t v) { return v <= 0 ? 0 : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(v))); }

double round4(double x) { return textfmt::round_to(x, 4); }
double round2(double x) { return textfmt::round_to(x, 2); }

using zelto_bpm::stats::mean;
using zelto_bpm::stats::percentile;

// Median; NaN when any value is NaN. Infinite values take part in the
// ordering. `values` is reordered.
double median_in_place(std::span<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // NaN breaks the ordering that nth_element relies on, so it is caught before any element moves.
  for (double v : values)
    if (std::isnan(v)) return v;
  const std::size_t mid = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  // After nth_element nothing before `mid` is greater than values[mid], so the other middle value
  // is the largest of that part. For {4, 1, 3, 2} `upper` is 3 and `lower` is 2, which gives 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

double median(std::span<const double> values) {
  // Works on a copy because the selection reorders its input, and callers still need their values
  // in time order.
  std::vector<double> copy(values.begin(), values.end());
  return median_in_place(copy);
}

// Symmetric Hann window of m points.
std::vector<double> hann(std::size_t m) {
  std::vector<double> w(m, 0.0);
  // A single point would divide by m - 1 = 0 below.
  if (m == 1) {
    w[0] = 1.0;
    return w;
  }
  for (std::size_t i = 0; i < m; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m - 1));
  return w;
}

// Moving average of `width` equal taps aligned on the input: output i sums
// input i - floor(width/2) .. i + floor((width-1)/2), zeros outside, and
// always divides by the full width.
std::vector<double> centred_mean(std::span<const double> x, std::size_t width) {
  const std::size_t n = x.size();
  // prefix[i] is the sum of the first i inputs, so each output costs one subtraction whatever the
  // width. `width` must be at least 1, which the caller ensures. With inputs {3, 3, 3} and width
  // 4, output 0 sums inputs 0 and 1 and gives 6 / 4 = 1.5, so averages near the ends come out low.
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
  const auto back = static_cast<std::ptrdiff_t>(width / 2);
  const auto forward = static_cast<std::ptrdiff_t>((width - 1) / 2);
  const auto sn = static_cast<std::ptrdiff_t>(n);
  const double tap = 1.0 / static_cast<double>(width);
  std::vector<double> out(n);
  for (std::ptrdiff_t i = 0; i < sn; ++i) {
    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, i - back);
    const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(sn, i + forward + 1);
    out[static_cast<std::size_t>(i)] = (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) * tap;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record validation

// A number (integer or real, never a boolean), finite, in [lo, hi].
template <class J>
bool number(const J& n, double lo, double hi) {
  if (!n.is_number()) return false;
  double v = 0.0;
  if (n.is_number_float()) {
    v = n.template get<double>();
    if (!std::isfinite(v)) return false;
  } else if (n.is_number_unsigned()) {
    // Unsigned values have a branch of their own, because one above the signed 64-bit maximum
    // would turn negative if read as signed.
    v = static_cast<double>(n.template get<std::uint64_t>());
  } else {
    v = static_cast<double>(n.template get<std::int64_t>());
  }
  return lo <= v && v <= hi;
}

// Numeric value of a value that passed `number` (or a boolean, as 0/1).
template <class J>
double value_of(const J& n) {
  if (n.is_boolean()) return n.template get<bool>() ? 1.0 : 0.0;
  if (n.is_number_float()) return n.template get<double>();
  if (n.is_number_unsigned()) return static_cast<double>(n.template get<std::uint64_t>());
  return static_cast<double>(n.template get<std::int64_t>());
}

// A missing key reads as null.
template <class J>
const J& field(const J& object, const char* key) {
  // The null is static so that the returned reference stays valid. Callers cannot tell an absent
  // key from an explicit null, so `meter` and `beat_in_bar` may also be left out.
  static const J null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

template <class J>
bool equals_text(const J& v, std::string_view text) {
  // The type test comes first because get_ref throws on a value of another type; the reference
  // avoids copying the string.
  return v.is_string() && v.template get_ref<const typename J::string_t&>() == text;
}

// Equal by value to `target`; a boolean counts as 0 or 1.
template <class J>
bool equals_number(const J& v, double target, bool boolean_allowed) {
  if (v.is_boolean()) return boolean_allowed && value_of(v) == target;
  if (!v.is_number()) return false;
  return value_of(v) == target;
}

// Written once for both JSON types, and returns at the first broken rule. A value is read only
// after its type has been checked: the duration is known to be a number in range before value_of
// reads it, and it then bounds the beat and segment times.
template <class J>
bool valid_rhythm_impl(const J& value) {
  if (!value.is_object()) return false;
  const J& duration_value = field(value, "duration");
  const J& meter = field(value, "meter");

  if (!equals_text(field(value, "schema"), RHYTHM_SCHEMA)) return false;
  // Compared by value, so an integer and an equal real both pass. A boolean counts as 0 or 1 here,
  // but is refused for the meter.
  if (!equals_number(field(value, "version"), RHYTHM_VERSION, true)) return false;
  const J& source = field(value, "source");
  if (!equals_text(source, "audio") && !equals_text(source, "manual")) return false;
  if (!field(value, "complete").is_boolean()) return false;
  const J& grid_mode = field(value, "grid_mode");
  if (!equals_text(grid_mode, "fixed") && !equals_text(grid_mode, "flexible")) return false;
  if (!number(duration_value, 0.001, MAX_SECONDS)) return false;
  if (!number(field(value, "confidence"), 0.0, 1.0)) return false;
  if (!number(field(value, "meter_confidence"), 0.0, 1.0)) return false;
  if (!meter.is_null() && !equals_number(meter, 3.0, false) && !equals_number(meter, 4.0, false)) return false;
  const double duration = value_of(duration_value);

  const J& beats = field(value, "beats");
  const J& tempo_map = field(value, "tempo_map");
  const J& waveform = field(value, "waveform");
  if (!beats.is_array() || !tempo_map.is_array() || !waveform.is_array()) return false;
  // The lower bound of 8 equals the least number of beats that analyze_rhythm accepts from the
  // decoder.
  if (beats.size() < 8 || beats.size() > 10000) return false;
  if (tempo_map.empty() || tempo_map.size() > beats.size()) return false;
  if (waveform.empty() || waveform.size() > 512) return false;

  for (const J& level : waveform)
    if (!number(level, 0.0, 1.0)) return false;

  // Starts below 0 so that a first beat at time 0 passes. From then on each time must be strictly
  // later, which also rules out duplicates.
  double previous = -1.0;
  for (const J& beat : beats) {
    if (!beat.is_object()) return false;
    const J& time = field(beat, "time");
    if (!number(time, 0.0, duration)) return false;
    const double t = value_of(time);
    if (!(t > previous)) return false;
    if (!number(field(beat, "strength"), 0.0, 1.0)) return false;
    const J& position = field(beat, "beat_in_bar");
    if (!position.is_null()) {
      // A position needs a meter to count in and must lie in 1..meter: 4 is valid in a meter of 4
      // but not in one of 3.
      if (!position.is_number_integer() || meter.is_null()) return false;
      const double p = value_of(position);
      if (!(1.0 <= p && p <= value_of(meter))) return false;
    }
    previous = t;
  }

  double previous_end = -1.0;
  for (const J& segment : tempo_map) {
    if (!segment.is_object()) return false;
    const J& start = field(segment, "start");
    const J& end = field(segment, "end");
    if (!number(start, 0.0, duration) || !number(end, 0.0, duration)) return false;
    const double s = value_of(start);
    const double e = value_of(end);
    if (!(e > s)) return false;
    // Segments have to join: a start may differ from the previous end by at most 1 ms. The -1
    // marks the first segment, which may start anywhere in the track.
    if (previous_end >= 0.0 && !(std::fabs(s - previous_end) <= 0.001)) return false;
    if (!number(field(segment, "bpm"), 20.0, 300.0)) return false;
    if (!number(field(segment, "confidence"), 0.0, 1.0)) return false;
    previous_end = e;
  }
  return true;
}

}  // namespace

bool valid_rhythm(const nlohmann::json& value) { return valid_rhythm_impl(value); }
bool valid_rhythm(const nlohmann::ordered_json& value) { return valid_rhythm_impl(value); }

// ---------------------------------------------------------------------------
// Onset observations

std::optional<Observations> _observations(std::span<const double> y, double sr) {
  const std::int64_t hop = std::max<std::int64_t>(1, nearest(sr / static_cast<double>(OBSERVATION_FPS)));
  // The transform size is the smallest power of two that holds 46 ms of signal, and at least 16.
  // The - 1 keeps an exact power from being doubled. At 22050 Hz 0.046 * sr rounds to 1014; 1013
  // has 10 binary digits, so the size is 1024.
  const std::int64_t n_fft = std::int64_t{1} << bitlength(std::max<std::int64_t>(8, nearest(0.046 * sr) - 1));
  const auto samples = static_cast<std::int64_t>(y.size());
  // Only whole frames are analysed, so the signal must hold at least one. A tail that does not
  // fill another hop is left out.
  if (samples < n_fft) return std::nullopt;
  const std::int64_t frame_count = (samples - n_fft) / hop + 1;
  const auto F = static_cast<std::size_t>(frame_count);
  const auto nfft = static_cast<std::size_t>(n_fft);
  const std::size_t bins = nfft / 2 + 1;

  // Band membership by each bin's centre frequency; every band is a run of
  // consecutive bins.
  const double bin_hz = 1.0 / (static_cast<double>(n_fft) * (1.0 / sr));
  // The upper edges are exclusive, and the extra 1 Hz lets the last band take in the bin at sr /
  // 2. At low rates that band is empty: at 3000 Hz it would run from 2000 to 1501.
  const double edges[3][2] = {{30.0, 180.0}, {180.0, 2000.0}, {2000.0, sr / 2.0 + 1.0}};
  std::size_t band_lo[3], band_hi[3];
  for (int b = 0; b < 3; ++b) {
    // A run that reaches the last bin never meets a bin outside it, so the end defaults to `bins`.
    // A band without bins becomes 0..0 below.
    band_lo[b] = bins;
    band_hi[b] = bins;
    bool found = false;
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      const bool inside = f >= edges[b][0] && f < edges[b][1];
      if (inside && !found) {
        band_lo[b] = k;
        found = true;
      }
      if (!inside && found) {
        band_hi[b] = k;
        break;
      }
    }
    if (!found) band_lo[b] = band_hi[b] = 0;
  }
  // Only bins inside the span of the bands get a magnitude. An empty band has a low edge of 0,
  // which would pull the start down to bin 0, so `bins` is used in its place.
  const std::size_t used_lo = std::min({band_lo[0] == band_hi[0] ? bins : band_lo[0],
                                        band_lo[1] == band_hi[1] ? bins : band_lo[1],
                                        band_lo[2] == band_hi[2] ? bins : band_lo[2]});
  const std::size_t used_hi = std::max({band_hi[0], band_hi[1], band_hi[2]});

  // Frame 0 has no predecessor, so its flux stays 0.
  std::vector<double> flux[3] = {std::vector<double>(F, 0.0), std::vector<double>(F, 0.0), std::vector<double>(F, 0.0)};
  std::vector<double> level(F, 0.0);
  const std::vector<double> window = hann(nfft);

  std::vector<double> framed(nfft);
  std::vector<std::complex<double>> spectrum(bins);
  std::vector<double> magnitude(bins, 0.0), previous(bins, 0.0);
  for (std::size_t t = 0; t < F; ++t) {
    const double* frame = y.data() + t * static_cast<std::size_t>(hop);
    double energy = 0.0;
    for (std::size_t m = 0; m < nfft; ++m) {
      framed[m] = frame[m] * window[m];
      // The energy is taken from the raw samples, not the windowed ones, so the level is the plain
      // RMS of the frame.
      energy += frame[m] * frame[m];
    }
    level[t] = std::sqrt(energy / static_cast<double>(nfft));
    fft::rfft(std::span<const double>(framed), std::span<std::complex<double>>(spectrum));
    for (std::size_t k = used_lo; k < used_hi; ++k) {
      const double re = spectrum[k].real(), im = spectrum[k].imag();
      // Adding 1 makes silence come out as 0, and the logarithm keeps loud bins from dominating
      // the sum of rises.
      magnitude[k] = std::log(1.0 + 10.0 * std::sqrt(re * re + im * im));
    }
    if (t > 0) {
      for (int b = 0; b < 3; ++b) {
        if (band_hi[b] == band_lo[b]) continue;
        double sum = 0.0;
        for (std::size_t k = band_lo[b]; k < band_hi[b]; ++k) sum += std::max(magnitude[k] - previous[k], 0.0);
        // Dividing by the number of bins puts narrow and wide bands on the same scale.
        flux[b][t] = sum / static_cast<double>(band_hi[b] - band_lo[b]);
      }
    }
    // Makes this frame the reference for the next one without a copy. The old values left in
    // `magnitude` are overwritten before they are read again.
    std::swap(magnitude, previous);
  }

  const std::int64_t scale_width = std::max<std::int64_t>(1, nearest(4.0 * sr / static_cast<double>(hop)));
  for (auto& column : flux) {
    // Each flux value is measured against three times its average over about 4 s. With an average
    // of 0.1, a flux of 0.15 becomes 0.5 and anything from 0.3 up becomes 1. The floor of 0.00001
    // avoids 0 / 0 in silence.
    const std::vector<double> power = centred_mean(column, static_cast<std::size_t>(scale_width));
    for (std::size_t i = 0; i < F; ++i)
      column[i] = std::clamp(column[i] / std::max(3.0 * power[i], 0.00001), 0.0, 1.0);
  }

  Observations out;
  out.onset.resize(F);
  // The weights add up to 1 and the columns lie in 0..1, so the onset does too. This has to run
  // before flux[0] is moved into `low` below.
  for (std::size_t i = 0; i < F; ++i) out.onset[i] = 0.45 * flux[0][i] + 0.35 * flux[1][i] + 0.2 * flux[2][i];
  // A frame's time is that of its centre: with 1024 points at 22050 Hz, frame 0 stands at 512 /
  // 22050 = 0.0232 s.
  out.times.resize(F);
  for (std::size_t i = 0; i < F; ++i)
    out.times[i] = (static_cast<double>(i) * static_cast<double>(hop) + static_cast<double>(n_fft) / 2.0) / sr;
  out.low = std::move(flux[0]);
  out.levels = std::move(level);
  out.fps = sr / static_cast<double>(hop);
  return out;
}

// ---------------------------------------------------------------------------
// Local periods

LocalPeriods _local_periods(std::span<const double> onset, double fps, double anchor) {
  // About every 2 s the period is measured as the best autocorrelation lag over up to 12 s of
  // onsets, trying only lags near the anchor's period. At 100 frames per second and an anchor of
  // 120 that period is 50 frames and the lags run from 32 to 77. Half and double the period, 25
  // and 100, fall outside, so the anchor decides the tempo octave.
  const auto N = static_cast<std::int64_t>(onset.size());
  const double period = 60.0 * fps / anchor;
  const std::int64_t step = std::max<std::int64_t>(1, nearest(2.0 * fps));
  const std::int64_t half = nearest(6.0 * fps);
  const std::int64_t lower = std::max<std::int64_t>(2, static_cast<std::int64_t>(period * 0.65));
  const std::int64_t upper = std::max<std::int64_t>(lower + 1, static_cast<std::int64_t>(period * 1.55));

  std::vector<double> centers, observed, certainty;
  std::vector<double> padded;
  std::vector<std::complex<double>> spectrum;
  std::vector<double> acf;
  for (std::int64_t c = 0; c < N; c += step) {
    centers.push_back(static_cast<double>(c));
    const std::int64_t from = std::max<std::int64_t>(0, c - half);
    const std::int64_t to = std::min<std::int64_t>(N, c + half);
    const std::int64_t L = to - from;
    const std::span<const double> section = onset.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(L));
    const double section_mean = mean(section);

    // Linear autocorrelation through a zero-padded transform.
    const auto size = static_cast<std::size_t>(std::int64_t{1} << bitlength(std::max<std::int64_t>(1, 2 * L - 1)));
    // The size exceeds 2 * L - 1, so products that wrap around land in the zero padding; 1200
    // frames use 4096 points. Removing the mean keeps a constant onset level from correlating at
    // every lag.
    padded.assign(size, 0.0);
    for (std::int64_t m = 0; m < L; ++m) padded[static_cast<std::size_t>(m)] = section[static_cast<std::size_t>(m)] - section_mean;
    spectrum.resize(size / 2 + 1);
    fft::rfft(std::span<const double>(padded), std::span<std::complex<double>>(spectrum));
    for (auto& bin : spectrum) bin = {bin.real() * bin.real() + bin.imag() * bin.imag(), 0.0};  // power spectrum
    acf.resize(size);
    fft::irfft(std::span<const std::complex<double>>(spectrum), std::span<double>(acf));

    const std::int64_t stop = std::min<std::int64_t>(upper + 1, L);
    // The section is either too short for the smallest lag or so flat that dividing by acf[0]
    // would mean nothing. The anchor's period is recorded with certainty 0 and becomes the prior
    // of the next section.
    if (stop <= lower || acf[0] <= 1e-9) {
      observed.push_back(period);
      certainty.push_back(0.0);
      continue;
    }
    const double prior = observed.empty() ? period : observed.back();
    std::int64_t best_lag = lower;
    double best_value = -std::numeric_limits<double>::infinity();
    double best_score = 0.0;
    for (std::int64_t lag = lower; lag < stop; ++lag) {
      const double score = acf[static_cast<std::size_t>(lag)] / acf[0];
      // Moving away from the prior costs by the squared logarithm of the ratio, so too long and
      // too short by the same factor cost alike. A lag of 1.5 times the prior loses 0.12 * 0.405^2
      // = 0.02, little enough for a clear peak to win.
      const double penalty = std::log(static_cast<double>(lag) / prior);
      const double value = score - 0.12 * (penalty * penalty);
      // The strict comparison keeps the shortest of equally good lags. The score without the
      // penalty is stored beside it, because the certainty is taken from the correlation alone.
      if (value > best_value) {
        best_value = value;
        best_lag = lag;
        best_score = score;
      }
    }
    double lag = static_cast<double>(best_lag);
    const std::int64_t k = best_lag;
    // A parabola through the winner and its neighbours gives a fraction of a frame. It is limited
    // to half a frame because the winner may sit at the edge of the lag range and be no real peak.
    // A denominator near zero means three points in a line, which have no vertex.
    if (0 < k && k < L - 1) {
      const auto ku = static_cast<std::size_t>(k);
      const double denominator = acf[ku - 1] - 2.0 * acf[ku] + acf[ku + 1];
      if (std::fabs(denominator) > 1e-12)
        lag += std::clamp(0.5 * (acf[ku - 1] - acf[ku + 1]) / denominator, -0.5, 0.5);
    }
    // Below a correlation of 0.08 the prior is carried on, but the low certainty is still stored,
    // so the driver can count how many sections were convincing.
    observed.push_back(best_score >= 0.08 ? lag : prior);
    certainty.push_back(std::clamp(best_score, 0.0, 1.0));
  }

  // Linear interpolation over the centres, holding the last observation.
  LocalPeriods out;
  out.periods.resize(static_cast<std::size_t>(N));
  std::size_t segment = 0;
  for (std::int64_t f = 0; f < N; ++f) {
    const double x = static_cast<double>(f);
    while (segment + 1 < centers.size() && centers[segment + 1] <= x) ++segment;
    // Between centres the period changes linearly: with 50 at frame 0 and 52 at frame 200, frame
    // 100 gets 51. On a centre, and past the last one, its value is taken as it is.
    if (segment + 1 >= centers.size() || x == centers[segment]) {
      out.periods[static_cast<std::size_t>(f)] = observed[segment];
    } else {
      const double x0 = centers[segment], x1 = centers[segment + 1];
      const double y0 = observed[segment], y1 = observed[segment + 1];
      out.periods[static_cast<std::size_t>(f)] = y0 + (x - x0) * ((y1 - y0) / (x1 - x0));
    }
  }
  // This has one entry per centre, whereas `periods` has one per frame.
  out.periodicity = std::move(certainty);
  return out;
}

// ---------------------------------------------------------------------------
// Beat path decoding

std::vector<std::int64_t> _decode_beats(std::span<const double> onset, std::span<const double> periods, double fps) {
  // Finds the chain of onset peaks with the greatest total score by dynamic programming: each
  // candidate keeps its best score and a link to its predecessor, and the chain is read back from
  // the best end. `periods` must cover every frame of `onset` and be positive, since distances are
  // divided by it.
  const std::size_t n = onset.size();
  std::vector<std::int64_t> peaks;
  // Testing >= on the left and > on the right takes a plateau once, at its last frame. The first
  // and last frames lack a neighbour and cannot be peaks.
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (onset[i] >= onset[i - 1] && onset[i] > onset[i + 1] && onset[i] >= 0.1) peaks.push_back(static_cast<std::int64_t>(i));
  if (peaks.size() < 4) return {};

  std::vector<std::int64_t> candidates;
  const double merge_distance = 0.1 * fps;
  for (std::int64_t peak : peaks) {
    // Of peaks closer than 0.1 s the stronger stays, and on equal strength the earlier. The
    // distance is taken to the current candidate, which may itself have moved forward.
    if (!candidates.empty() && static_cast<double>(peak - candidates.back()) < merge_distance) {
      if (onset[static_cast<std::size_t>(peak)] > onset[static_cast<std::size_t>(candidates.back())]) candidates.back() = peak;
      continue;
    }
    candidates.push_back(peak);
  }

  const std::size_t M = candidates.size();
  std::vector<double> scores(M, 0.0);
  std::vector<std::int64_t> predecessors(M, -1);
  // Number of candidates whose frame lies below `bound`.
  auto count_below = [&](double bound) {
    return static_cast<std::size_t>(std::lower_bound(candidates.begin(), candidates.end(), bound,
                                                     [](std::int64_t frame, double b) { return static_cast<double>(frame) < b; }) -
                                    candidates.begin());
  };
  for (std::size_t k = 0; k < M; ++k) {
    const std::int64_t c = candidates[k];
    const double p = periods[static_cast<std::size_t>(c)];
    const double cd = static_cast<double>(c);
    // Candidates left..right-1 lie between 0.6 and 1.65 periods back. For frame 100 with a period
    // of 50 these are the frames from 17.5 up to, but not including, 70. The binary search works
    // because the candidates are in rising order.
    const std::size_t left = count_below(cd - 1.65 * p);
    const std::size_t right = count_below(cd - 0.6 * p);
    scores[k] = onset[static_cast<std::size_t>(c)];
    if (right > left) {
      std::size_t winner = left;
      double best = -std::numeric_limits<double>::infinity();
      for (std::size_t j = left; j < right; ++j) {
        // A step of exactly one period is free, and one of 1.5 periods costs 4 * 0.405^2 = 0.66.
        // The distance is positive because the range ends 0.6 periods before `c`.
        const double r = std::log(static_cast<double>(c - candidates[j]) / p);
        const double transition = scores[j] - 4.0 * (r * r);
        if (transition > best) {
          best = transition;
          winner = j;
        }
      }
      // A link is taken only when it adds to the score; otherwise the candidate starts a new
      // chain.
      if (best > 0.0) {
        scores[k] += best;
        predecessors[k] = static_cast<std::int64_t>(winner);
      }
    } else if (left > 0) {
      // With no candidate about one period back, as after a break, the nearest earlier one is
      // linked at a cost of 0.15 per period. A gap of four periods costs 0.6, so the chain before
      // it needs a higher score than that to be carried across.
      const std::size_t prior = left - 1;
      const double missing = static_cast<double>(c - candidates[prior]) / p;
      const double carried = scores[prior] - 0.15 * missing;
      if (carried > 0.0) {
        scores[k] += carried;
        predecessors[k] = static_cast<std::int64_t>(prior);
      }
    }
  }

  // The best end need not be the last candidate. Links point to earlier candidates only, so the
  // walk back ends at -1.
  std::int64_t last = static_cast<std::int64_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  std::vector<std::int64_t> path;
  while (last >= 0) {
    path.push_back(candidates[static_cast<std::size_t>(last)]);
    last = predecessors[static_cast<std::size_t>(last)];
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// ---------------------------------------------------------------------------
// Beat time refinement

std::vector<double> _refine_times(std::span<const double> y, double sr, std::span<const std::int64_t> frames,
                                  std::span<const double> times) {
  // Each beat moves from its frame centre to the steepest energy rise nearby. The averaging width
  // is 4 ms, 88 samples at 22050 Hz, and at least 1.
  const std::int64_t width = std::max<std::int64_t>(1, nearest(0.004 * sr));
  const auto w = static_cast<std::size_t>(width);
  const auto total = static_cast<std::int64_t>(y.size());
  std::vector<double> out;
  out.reserve(frames.size());
  std::vector<double> prefix, smooth;
  for (std::int64_t f : frames) {
    const double estimate = times[static_cast<std::size_t>(f)];
    // The search runs from 65 ms before the estimate to 45 ms after it, cut at the ends of the
    // track. A window shorter than two averaging widths cannot hold one stretch before and one
    // after a rise, so the estimate is kept.
    const std::int64_t start = std::max<std::int64_t>(0, nearest((estimate - 0.065) * sr));
    const std::int64_t stop = std::min<std::int64_t>(total, nearest((estimate + 0.045) * sr));
    const std::int64_t length = std::max<std::int64_t>(0, stop - start);
    if (length < 2 * width) {
      out.push_back(estimate);
      continue;
    }
    const auto len = static_cast<std::size_t>(length);
    // Moving average of the squared samples through running sums; outside
    // the window counts as zero, the divisor stays `width`.
    prefix.assign(len + 1, 0.0);
    for (std::size_t i = 0; i < len; ++i) {
      const double v = y[static_cast<std::size_t>(start) + i];
      prefix[i + 1] = prefix[i] + v * v;
    }
    const std::size_t back = w / 2, ahead = w - w / 2;  // k - floor(w/2) .. k + ceil(w/2) - 1
    const double tap = 1.0 / static_cast<double>(width);
    smooth.resize(len);
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t lo = k >= back ? k - back : 0;
      const std::size_t hi = std::min(len, k + ahead);
      smooth[k] = (prefix[hi] - prefix[lo]) * tap;
    }
    std::size_t best_index = 0;
    double best_attack = -std::numeric_limits<double>::infinity();
    // smooth[i] and smooth[i + w] average two adjoining stretches of w samples, and their
    // difference is the rise at the border between them, i + w / 2. With w = 88 they cover i - 44
    // .. i + 43 and i + 44 .. i + 131. Equal rises keep the earliest.
    for (std::size_t i = 0; i + w < len; ++i) {
      const double attack = smooth[i + w] - smooth[i];
      if (attack > best_attack) {
        best_attack = attack;
        best_index = i;
      }
    }
    const std::size_t position = best_index + w / 2;
    const double candidate = static_cast<double>(start + static_cast<std::int64_t>(position)) / sr;
    // The windows of close beats can overlap and find the same attack. A candidate that is not
    // later than the previous beat gives way to the frame estimate.
    if (out.empty() || candidate > out.back()) out.push_back(candidate);
    else out.push_back(estimate);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Meter decision

MeterDecision _meter(std::span<const double> strengths, std::span<const double> low) {
  const std::size_t n = strengths.size();
  // Twelve beats give each phase of a four-beat bar three values to average.
  if (n < 12) return {std::nullopt, std::nullopt, 0.0};
  std::vector<double> accents(n);
  for (std::size_t i = 0; i < n; ++i) accents[i] = 0.6 * low[i] + 0.4 * strengths[i];

  struct Choice {
    double gap;
    int meter;
    int phase;
  };
  Choice chosen{-std::numeric_limits<double>::infinity(), 0, 0};
  for (int m : {3, 4}) {
    std::vector<double> score(static_cast<std::size_t>(m));
    for (int p = 0; p < m; ++p) {
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = static_cast<std::size_t>(p); i < n; i += static_cast<std::size_t>(m)) {
        sum += accents[i];
        ++count;
      }
      score[static_cast<std::size_t>(p)] = sum / static_cast<double>(count);
    }
    const int best_phase = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    std::vector<double> sorted = score;
    std::sort(sorted.begin(), sorted.end());
    const double best = sorted[sorted.size() - 1];
    const double second = sorted[sorted.size() - 2];
    // The gap tells how far the strongest phase stands out from the second: averages of 0.9, 0.6,
    // 0.6 and 0.5 give 0.3 / 0.9 = 0.33. The floor avoids 0 / 0 when the accents are all zero.
    const double gap = (best - second) / std::max(best, 0.000001);
    // Larger gap wins; on equal gaps the larger meter.
    if (gap > chosen.gap || (gap == chosen.gap && m > chosen.meter)) chosen = {gap, m, best_phase};
  }
  // With a gap under 0.12 neither meter is convincing, so none is named, but the gap is still
  // returned as the confidence.
  if (chosen.gap < 0.12) return {std::nullopt, std::nullopt, chosen.gap};
  return {chosen.meter, chosen.phase, std::clamp(chosen.gap, 0.0, 1.0)};
}

// ---------------------------------------------------------------------------
// Tempo map

TempoMap _tempo_map(std::span<const double> beat_times, std::span<const double> strengths, double anchor) {
  const std::size_t B = beat_times.size();
  if (B < 2) return {{}, "fixed"};
  const std::size_t count = B - 1;
  std::vector<double> raw(count), smoothed(count);
  // An interval of 0.5 s reads as 120 BPM. The median over up to five neighbours then removes a
  // lone outlier: in 120, 120, 60, 120, 120 the skipped beat leaves no trace. At the ends the
  // window shrinks to three.
  for (std::size_t k = 0; k < count; ++k) raw[k] = 60.0 / (beat_times[k + 1] - beat_times[k]);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t lo = k >= 2 ? k - 2 : 0;
    const std::size_t hi = std::min(k + 2, count - 1);
    smoothed[k] = median(std::span<const double>(raw).subspan(lo, hi - lo + 1));
  }
  // Only tempos within 20 to 300, the range valid_rhythm accepts, take part in the choice between
  // fixed and flexible. With none left the map is empty and the driver gives no record.
  std::vector<double> reliable;
  for (double v : smoothed)
    if (std::isfinite(v) && v >= 20.0 && v <= 300.0) reliable.push_back(v);
  if (reliable.empty()) return {{}, "fixed"};

  // The map is fixed when the 10th and 90th percentile lie within 1.5 % of the anchor, or within 1
  // BPM if that is more: 1.8 at an anchor of 120, 1 at 60. Using percentiles keeps a few odd
  // intervals from forcing a flexible map.
  const double spread = percentile(reliable, 90.0) - percentile(reliable, 10.0);
  const double scaled = 0.015 * anchor;
  const double tolerance = scaled > 1.0 ? scaled : 1.0;
  if (spread <= tolerance) {
    TempoSegment only{beat_times[0], beat_times[B - 1], round2(median(reliable)), round4(mean(strengths))};
    return {{only}, "fixed"};
  }

  TempoMap out{{}, "flexible"};
  std::size_t start = 0;
  std::vector<double> scratch;
  for (std::size_t i = 1; i < count; ++i) {
    // A segment must hold four intervals before a change may close it, so that its median has
    // something to rest on.
    if (i - start < 4) continue;
    scratch.assign(smoothed.begin() + static_cast<std::ptrdiff_t>(start), smoothed.begin() + static_cast<std::ptrdiff_t>(i));
    const double current = median_in_place(scratch);
    const double scaled_limit = 0.02 * current;
    const double limit = scaled_limit > 1.0 ? scaled_limit : 1.0;
    // Interval i begins at beat i, so a jump closes the segment at that beat. The same rounded
    // time opens the next one, which keeps the segments joined as valid_rhythm requires. The limit
    // is 2 % of the running median, at least 1 BPM: 2.4 at 120.
    if (std::fabs(smoothed[i] - current) > limit) {
      out.segments.push_back({round4(beat_times[start]), round4(beat_times[i]), round2(current),
                              round4(mean(strengths.subspan(start, i - start)))});
      start = i;
    }
  }
  // What is left up to the last beat forms the final segment, which may hold fewer than four
  // intervals.
  out.segments.push_back({round4(beat_times[start]), round4(beat_times[B - 1]),
                          round2(median(std::span<const double>(smoothed).subspan(start))),
                          round4(mean(strengths.subspan(start)))});
  return out;
}

// ---------------------------------------------------------------------------
// Driver

namespace {

// Whether any of the pulse-gate windows shows a usable pulse: the body
// window, and for tracks longer than 90 s three 45-s windows from 90 s to the
// end. The gate stops at the first window that passes.
bool pulse_gate(std::span<const double> samples, double sr, double duration) {
  // The spans do not own their samples; they point into `samples` and `body`, which both outlive
  // the loop.
  std::vector<std::span<const double>> bodies;
  const zelto_bpm::BodyWindow body = zelto_bpm::select_body_window(audio::SampleView(samples), sr);
  bodies.push_back(body.body ? body.body->samples() : std::span<const double>());
  if (duration > 90.0) {
    // At 240 s the windows start at 90, 142.5 and 195 s. Up to 135 s `stop` stays at 90 and the
    // three coincide.
    const double stop = std::max(duration - 45.0, 90.0);
    const auto n = static_cast<std::int64_t>(samples.size());
    for (double s : {90.0, 90.0 + (stop - 90.0) / 2.0, stop}) {
      const std::int64_t from = std::clamp<std::int64_t>(nearest(s * sr), 0, n);
      const std::int64_t to = std::clamp<std::int64_t>(nearest((s + 45.0) * sr), from, n);
      bodies.push_back(samples.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    }
  }
  for (std::span<const double> window : bodies) {
    // Windows under 8 s are passed over. A 95 s track has only 5 s after 90 s, so its outcome
    // rests on the body window.
    if (window.empty() || static_cast<double>(window.size()) < 8.0 * sr) continue;
    const zelto_bpm::OnsetEnvelope envelope = zelto_bpm::_onset_envelope(window, sr);
    if (zelto_bpm::_pulse_evidence(window, sr, envelope.flux, envelope.hop)) return true;
  }
  return false;
}

// Each chunk's peak over the track's peak level, at most 512 chunks.
std::vector<double> level_profile(std::span<const double> levels) {
  // `levels` must not be empty, because the result of max_element is read at once. The floor keeps
  // silence from dividing by 0.
  const double max_level = std::max(*std::max_element(levels.begin(), levels.end()), 1e-9);
  const std::size_t L = levels.size();
  const std::size_t n = std::min<std::size_t>(L, 512);
  std::vector<double> profile;
  profile.reserve(n);
  std::size_t at = 0;
  for (std::size_t chunk = 0; chunk < n; ++chunk) {
    // The first L % n chunks take one extra frame, so the chunks cover all frames without a gap:
    // 1300 levels give 276 chunks of 3 and 236 of 2. No chunk is empty, since n is at most L.
    const std::size_t size = L / n + (chunk < L % n ? 1 : 0);
    const double peak = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(at),
                                          levels.begin() + static_cast<std::ptrdiff_t>(at + size));
    profile.push_back(round4(peak / max_level));
    at += size;
  }
  return profile;
}

}  // namespace

std::optional<nlohmann::ordered_json> analyze_rhythm(const audio::SampleView& y, double sr, double anchor_bpm) {
  // The finite test is needed because comparisons with NaN are false and would let it through. It
  // also keeps a non-finite rate away from select_body_window, which throws on one.
  if (!std::isfinite(sr) || sr < 3000.0 || sr > 192000.0) return std::nullopt;
  if (!std::isfinite(anchor_bpm) || anchor_bpm < 20.0 || anchor_bpm > 300.0) return std::nullopt;
  if (y.empty()) return std::nullopt;
  const std::size_t channels = y.two_dimensional() ? y.channels() : 1;
  if (channels != 1 && channels != 2) return std::nullopt;

  // Downmix: every value divided by the channel count, the channels added in order.
  const std::size_t rows = y.rows();
  std::vector<double> samples;
  samples.reserve(rows);  // filled once, without zeroing a whole track first
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      const double v = y.at(r, c);
      // One such value refuses the whole track, even if it lies past the length limit applied
      // below.
      if (!std::isfinite(v)) return std::nullopt;
      sum += v / static_cast<double>(channels);
    }
    samples.push_back(sum);
  }

  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, nearest(MAX_SECONDS * sr)));
  // Has to be taken before the cut, since afterwards the length no longer shows whether anything
  // was removed.
  const bool complete = samples.size() <= limit;
  if (!complete) samples.resize(limit);
  const double duration = static_cast<double>(samples.size()) / sr;
  double peak = 0.0;
  // Scaling the peak to 1 makes the fixed thresholds of the later stages independent of the
  // recording level. The test against 1e-8 comes before the division, so silence is not divided by
  // 0.
  for (double v : samples) peak = std::max(peak, std::fabs(v));
  if (duration < 8.0 || peak < 1e-8) return std::nullopt;
  for (double& v : samples) v /= peak;

  if (!pulse_gate(samples, sr, duration)) return std::nullopt;

  const std::optional<Observations> observed = _observations(samples, sr);
  if (!observed) return std::nullopt;
  const Observations& obs = *observed;

  const LocalPeriods local = _local_periods(obs.onset, obs.fps, anchor_bpm);
  // The same 0.08 as in _local_periods: at least three centres must have measured a period of
  // their own instead of carrying the prior.
  const auto certain = std::count_if(local.periodicity.begin(), local.periodicity.end(), [](double c) { return c >= 0.08; });
  if (local.periodicity.empty() || certain < 3) return std::nullopt;

  const std::vector<std::int64_t> frames = _decode_beats(obs.onset, local.periods, obs.fps);
  if (frames.size() < 8) return std::nullopt;
  const std::vector<double> beat_times = _refine_times(samples, sr, frames, obs.times);

  std::vector<double> strengths(frames.size()), accents(frames.size());
  // The 99th percentile serves as the loud level, so that a few extreme frames do not set the
  // scale. Accents on those frames can exceed 1.
  const double loud = std::max(1e-9, percentile(obs.levels, 99.0));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto f = static_cast<std::size_t>(frames[i]);
    strengths[i] = obs.onset[f];
    accents[i] = obs.levels[f] / loud;
  }

  // The second argument carries the frame levels relative to `loud`, not the low band of the
  // observations.
  const MeterDecision meter = _meter(strengths, accents);
  TempoMap tempo = _tempo_map(beat_times, strengths, anchor_bpm);
  if (tempo.segments.empty()) return std::nullopt;

  nlohmann::ordered_json beats = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < beat_times.size(); ++i) {
    nlohmann::ordered_json entry;
    entry["time"] = round4(beat_times[i]);
    entry["strength"] = round4(strengths[i]);
    if (meter.meter) {
      // Beats before the first bar start have a negative difference, which floor_mod wraps upward
      // where % would stay negative. With phase 2 and meter 4, beats 0, 1 and 2 get positions 3, 4
      // and 1.
      const std::int64_t position = textfmt::floor_mod(static_cast<std::int64_t>(i) - *meter.phase, *meter.meter) + 1;
      entry["beat_in_bar"] = position;
    } else {
      entry["beat_in_bar"] = nullptr;
    }
    beats.push_back(std::move(entry));
  }
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const TempoSegment& s : tempo.segments)
    segments.push_back({{"start", s.start}, {"end", s.end}, {"bpm", s.bpm}, {"confidence", s.confidence}});

  nlohmann::ordered_json record;
  record["schema"] = RHYTHM_SCHEMA;
  record["version"] = RHYTHM_VERSION;
  record["source"] = "audio";
  record["duration"] = round4(duration);
  record["complete"] = complete;
  record["grid_mode"] = tempo.grid_mode;
  record["confidence"] = round4(mean(strengths));
  record["meter"] = meter.meter ? nlohmann::ordered_json(*meter.meter) : nlohmann::ordered_json(nullptr);
  record["meter_confidence"] = round4(meter.confidence);
  record["beats"] = std::move(beats);
  record["tempo_map"] = std::move(segments);
  record["waveform"] = level_profile(obs.levels);

  // A record that its own readers would refuse (a beat that does not follow
  // the one before it, a segment tempo outside 20..300) is no result.
  if (!valid_rhythm(record)) return std::nullopt;
  return record;
}

}  // namespace zelto_rhythm
