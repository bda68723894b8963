/*
 * Rates how energetic a track sounds on a 1 to 10 scale and runs the command-line evaluation of
 * that rating. load_audio_stereo gets stereo floats from ffmpeg, compute_profile cuts them into
 * windows, measure_window turns each window into five signals and a raw score, and summarize_curve
 * folds the per-window JSON curve into one summary. A replay skips the audio:
 * rescore_measured_profile recomputes scores from stored measurements and goes through the same
 * summarize_curve. main gathers the inputs, turns a failing track into an error row, and publishes
 * one JSON report. PARAMETERS is read by every stage, so a changed value alters scores, the report
 * and the replay check together.
 */
#include "energy/zelto_energy_v5.hpp"

#include "core/hugepages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <set>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "audio/pcmgate.hpp"
#include "core/fft.hpp"
#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_energy.hpp"
#include "energy/zelto_energy_v6.hpp"
#include "tags/tagscope.hpp"

namespace zelto_energy_v5 {

namespace {

// One frame is a left and a right 32-bit float, 8 bytes, matching the "-ac 2 -f f32le" output
// requested below.
constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

}  // namespace

LoaderTimeout::LoaderTimeout() : errors::Error("timeout", "decoder timed out") {}

// Decodes up to max_seconds and reports whether the track went on beyond that. An explicit ffmpeg
// path wins, and an absent or empty one falls back to find_ffmpeg. Running out of time gives
// LoaderTimeout, while bad output gives LoaderError, so callers can tell them apart.
StereoAudio load_audio_stereo(const std::filesystem::path& path, const std::optional<std::filesystem::path>& ffmpeg,
                              int max_seconds) {
  if (max_seconds < 0) throw std::invalid_argument("max_seconds must not be negative");

  std::string decoder = ffmpeg ? ffmpeg->string() : std::string();
  if (decoder.empty()) decoder = pcmgate::find_ffmpeg().value_or("");
  if (decoder.empty()) throw LoaderError("ffmpeg_unavailable");
  if (!pcmgate::decodable_file(path)) throw LoaderError("ffmpeg_decode_failed");

  // One extra second is requested so that a longer track can be recognised: with max_seconds 10,
  // ffmpeg is asked for 11, and more than 10 seconds of frames means truncated. Widening before
  // the addition keeps the largest int from overflowing.
  const long long request_seconds = static_cast<long long>(max_seconds) + 1;
  std::vector<std::string> argv{decoder, "-v", "error", "-nostdin"};
  for (auto& a : pcmgate::decoder_input_arguments(path)) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-t", std::to_string(request_seconds), "-ac", "2", "-ar", std::to_string(SAMPLE_RATE),
                           "-f", "f32le", "pipe:1"});

  subprocess::Options options;
  options.timeout = pcmgate::decoder_timeout(std::chrono::seconds(LOADER_TIMEOUT_SECONDS));
  // The whole output is held before it is checked; reserving it up front
  // keeps the buffer from being regrown (and briefly held twice). Untouched
  // reserved pages cost no memory.
  options.stdout_reserve = static_cast<std::size_t>(
      std::min<long long>(request_seconds * SAMPLE_RATE * static_cast<long long>(kBytesPerFrame), 1LL << 28));

  // A start failure (subprocess::SpawnError) reaches the caller unchanged.
  subprocess::Result result = subprocess::run(argv, options);
  // Tested before the exit code, so a run that was stopped for time keeps its own error kind even
  // if it also ended with a failing status.
  if (result.timed_out) throw LoaderTimeout();
  // A byte count that is not a multiple of 8 means the stream ended inside a frame, so the whole
  // decode is refused instead of rounding down. A clean exit with no output is refused too.
  if (result.exit_code != 0 || result.out.empty() || result.out.size() % kBytesPerFrame != 0) {
    throw LoaderError("ffmpeg_decode_failed");
  }

  const std::size_t decoded = result.out.size() / kBytesPerFrame;
  // With max_seconds 0 the limit is 0: no rows are kept, and truncated becomes true because an
  // empty decode was already rejected above.
  const std::size_t limit = static_cast<std::size_t>(max_seconds) * SAMPLE_RATE;
  const std::size_t rows = std::min(decoded, limit);
  StereoAudio audio;
  audio.samples.resize(static_cast<Eigen::Index>(rows), 2);
  hugepages::prefer(audio.samples.data(), rows * kBytesPerFrame);
  // ffmpeg writes left and right alternately and the bytes are copied unchanged, so this depends
  // on the matrix storing the two values of a row side by side. A column-by-column layout would
  // mix the channels.
  if (rows > 0) std::memcpy(audio.samples.data(), result.out.data(), rows * kBytesPerFrame);
  audio.truncated = decoded > limit;
  return audio;
}

}  // namespace zelto_energy_v5

// ====================================================================== estimator

namespace zelto_energy_v5 {

namespace {

// The argument order matters for NaN: std::max(0.0, NaN) returns its first argument, so a NaN
// comes out as 0.0.
double clip01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Takes the values by copy because it sorts them, so callers keep their time order. q runs from 0
// to 100, as median_of shows by passing 50.
double percentile_of(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return zelto_energy_v6::percentile_sorted(values, q);
}

double median_of(std::vector<double> values) { return percentile_of(std::move(values), 50.0); }

std::vector<double> hann(std::size_t m) { return zelto_energy_v6::symmetric_hann(m); }

// The result is cast to an unsigned type, so x must not be negative. Callers pass products of
// positive rates and durations.
std::size_t round_count(double x) { return static_cast<std::size_t>(textfmt::round_half_even(x)); }

// Returns a reference into the record, which must therefore outlive the result. The kinds given to
// KindError become the error names that error_kind_name reports.
const nlohmann::ordered_json& need(const nlohmann::ordered_json& record, const char* key) {
  if (!record.is_object()) throw KindError("TypeError", "record_expected");
  const auto it = record.find(key);
  if (it == record.end()) throw KindError("KeyError", key);
  return *it;
}

// Integers and floats both pass. Booleans and null are refused, since the JSON library does not
// count them as numbers.
double need_number(const nlohmann::ordered_json& record, const char* key) {
  const auto& v = need(record, key);
  if (!v.is_number()) throw KindError("TypeError", std::string(key) + "_not_a_number");
  return v.get<double>();
}

}  // namespace

// ordered_json keeps insertion order, so this is also the key order in the report. A key added
// here also enters revision_2_json unless it is erased there, and would then make the replay check
// refuse stored reports lacking it.
nlohmann::ordered_json Parameters::to_json() const {
  return nlohmann::ordered_json{{"density_scale_per_second", density_scale_per_second},
                                {"impact_scale", impact_scale},
                                {"impact_relative_power", impact_relative_power},
                                {"flux_floor", flux_floor},
                                {"flux_mad_multiplier", flux_mad_multiplier},
                                {"refractory_seconds", refractory_seconds},
                                {"hpss_time_frames", hpss_time_frames},
                                {"hpss_frequency_bins", hpss_frequency_bins},
                                {"rms_db_low", rms_db_low},
                                {"rms_db_high", rms_db_high},
                                {"bass_half_saturation", bass_half_saturation},
                                {"rhythm_weight", rhythm_weight},
                                {"level_weight", level_weight},
                                {"bass_rhythm_weight", bass_rhythm_weight},
                                {"sustained_bonus_weight", sustained_bonus_weight}};
}

// parameters_match_revision_2 compares the number of keys as well as the values, so leaving this
// key in would reject a report that was stored without it.
nlohmann::ordered_json Parameters::revision_2_json() const {
  auto out = to_json();
  out.erase("impact_relative_power");
  return out;
}

// Maps an exception to the short name stored in a row's "error" field; the message is not kept
// there. Specific types are tested before the fallback because some of them, such as
// filesystem_error, are themselves runtime errors. JSON library exceptions match none of the tests
// and end as "RuntimeError".
std::string error_kind_name(const std::exception& e) {
  if (const auto* k = dynamic_cast<const KindError*>(&e)) return k->kind();
  if (dynamic_cast<const LoaderError*>(&e)) return LoaderError::kKind;
  if (dynamic_cast<const LoaderTimeout*>(&e)) return LoaderTimeout::kKind;
  if (dynamic_cast<const pcmgate::PcmgateError*>(&e)) return "PcmgateError";
  if (dynamic_cast<const subprocess::SpawnError*>(&e)) return "OSError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
    return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  return "RuntimeError";
}

// ---------------------------------------------------------------- formulas

Signals Signals::from_json(const nlohmann::ordered_json& map) {
  if (!map.is_object()) throw KindError("TypeError", "signals_must_be_a_map");
  Signals s;
  // Tracks the four required signals. Audibility has no slot, so a map without it is accepted and
  // keeps the default from Signals, while any key outside the five is an error.
  bool seen[4] = {false, false, false, false};
  for (const auto& [key, value] : map.items()) {
    if (!value.is_number()) throw KindError("TypeError", "signal_" + key + "_not_a_number");
    const double v = value.get<double>();
    if (key == "density") {
      s.density = v;
      seen[0] = true;
    } else if (key == "impact") {
      s.impact = v;
      seen[1] = true;
    } else if (key == "level") {
      s.level = v;
      seen[2] = true;
    } else if (key == "bass") {
      s.bass = v;
      seen[3] = true;
    } else if (key == "audibility") {
      s.audibility = v;
    } else {
      throw KindError("TypeError", "unexpected_signal_" + key);
    }
  }
  for (bool present : seen)
    if (!present) throw KindError("TypeError", "missing_signal");
  return s;
}

double score_signals(const Signals& s) {
  for (double v : {s.density, s.impact, s.level, s.bass, s.audibility}) {
    // The range is enforced here because aggregate_windows refuses a score outside 0 to 1. For the
    // same reason the level, rhythm and bass-rhythm weights must add up to no more than 1.
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) throw KindError("ValueError", "signals_must_be_finite_in_0_1");
  }
  const double rhythm = (s.density + s.impact + std::min(s.density, s.impact)) / 3.0;
  double sum = PARAMETERS.rhythm_weight * rhythm;
  sum += PARAMETERS.level_weight * s.level;
  sum += (PARAMETERS.bass_rhythm_weight * s.bass) * rhythm;
  return s.audibility * sum;
}

double prior_proposal(const Signals& s) {
  const double rhythm = 0.65 * std::sqrt(s.density * s.impact);
  const double tone = 0.35 * (0.7 * s.level + 0.3 * s.bass);
  return s.audibility * (rhythm + tone);
}

// ---------------------------------------------------------------- frames and separation

Frames _frames(std::span<const double> samples, std::size_t channels, std::size_t frame, std::size_t hop) {
  const std::size_t n = samples.size() / channels;
  // This must come before the subtraction below, because n - frame on unsigned values would wrap
  // when the window is longer than the input. It also guarantees a count of at least 1.
  if (frame == 0 || hop == 0 || frame > n) throw std::invalid_argument("window_longer_than_input");
  // Works on the caller's buffer by pointer, so the samples must stay alive while the frames are
  // read. Only complete frames count: n = 11, frame = 4, hop = 3 gives 7 / 3 + 1 = 3 frames
  // starting at 0, 3 and 6, and the last sample is left out.
  return Frames{samples.data(), channels, frame, hop, (n - frame) / hop + 1};
}

// Running median along one axis: 0 moves down the rows (time), 1 moves across the columns
// (frequency). The size must be at least 1; an even size takes the upper of the two middle values.
// Input and output are separate matrices, so values already filtered do not feed into later
// windows.
Matrix _median_axis(const Matrix& values, std::size_t size, int axis) {
  Matrix out{values.rows, values.cols, std::vector<double>(values.values.size())};
  const std::size_t half = size / 2;
  const std::size_t length = axis == 0 ? values.rows : values.cols;
  const std::size_t lines = axis == 0 ? values.cols : values.rows;
  std::vector<double> window(size);
  for (std::size_t line = 0; line < lines; ++line) {
    const auto at = [&](std::size_t i) { return axis == 0 ? values(i, line) : values(line, i); };
    for (std::size_t i = 0; i < length; ++i) {
      for (std::size_t w = 0; w < size; ++w) {
        const auto pos = static_cast<std::ptrdiff_t>(i + w) - static_cast<std::ptrdiff_t>(half);
        const auto clamped = std::clamp<std::ptrdiff_t>(pos, 0, static_cast<std::ptrdiff_t>(length) - 1);
        window[w] = at(static_cast<std::size_t>(clamped));
      }
      // Only the middle element has to be in its sorted place, so a partial selection is enough.
      // It reorders the window, which is harmless because the window is refilled for each
      // position.
      std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(half), window.end());
      (axis == 0 ? out(i, line) : out(line, i)) = window[half];
    }
  }
  return out;
}

// Keeps the part of the spectrum that behaves like hits. A median over time preserves steady tones
// and removes short bursts; a median over frequency preserves broadband bursts and removes narrow
// tones. Comparing the two tells which kind each cell belongs to.
Matrix _percussive_magnitude(const Matrix& magnitude) {
  const Matrix harmonic = _median_axis(magnitude, static_cast<std::size_t>(PARAMETERS.hpss_time_frames), 0);
  const Matrix percussive = _median_axis(magnitude, static_cast<std::size_t>(PARAMETERS.hpss_frequency_bins), 1);
  Matrix out{magnitude.rows, magnitude.cols, std::vector<double>(magnitude.values.size())};
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    const double h = harmonic.values[i], p = percussive.values[i];
    const double denominator = h * h + p * p;
    // A soft mask: h = 1 and p = 3 gives 9 / 10 = 0.9, and equal values give 0.5. Near-silent
    // cells get 0 instead of a division by almost nothing. As the mask cannot exceed 1, the
    // percussive power share in measure_window stays within 0 to 1.
    const double mask = denominator > 1e-24 ? p * p / denominator : 0.0;
    out.values[i] = magnitude.values[i] * mask;
  }
  return out;
}

// ---------------------------------------------------------------- window measurement

nlohmann::ordered_json WindowRecord::to_json() const {
  // Other code depends on these key names: summarize_curve reads raw_score and prior_raw_score,
  // and rescore_measured_profile reads percussive_power_share, attack_excess_p75 and the signals
  // map. Signals::from_json also rejects extra names inside that map.
  return nlohmann::ordered_json{
      {"signals",
       {{"density", signals.density},
        {"impact", signals.impact},
        {"level", signals.level},
        {"bass", signals.bass},
        {"audibility", signals.audibility}}},
      {"onsets_per_second", onsets_per_second},
      {"onset_count", onset_count},
      {"percussive_power_share", percussive_power_share},
      {"attack_excess_p75", attack_excess_p75},
      {"rms_dbfs_p75", rms_dbfs_p75},
      {"bass_power_share", bass_power_share},
      {"raw_score", raw_score},
      {"prior_raw_score", prior_raw_score}};
}

// Measures one window of interleaved samples. It builds a power spectrum, derives the bass share
// and the percussive part from it, finds onsets in the rise of the percussive part, then reads the
// level from the samples directly. The input must cover at least 0.4 seconds for the level frames
// and several spectral frames for the onset search.
WindowRecord measure_window(std::span<const double> samples, std::size_t channels, double sr) {
  const std::size_t n = samples.size() / channels;
  // Spectral analysis.
  const std::size_t frame = round_count(sr * 1024.0 / SAMPLE_RATE);
  const std::size_t hop = round_count(sr * 256.0 / SAMPLE_RATE);
  const Frames frames = _frames(samples, channels, frame, hop);
  const std::size_t T = frames.count, B = frame / 2 + 1;
  const auto window = hann(frame);
  std::vector<double> power(T * B, 0.0), tapered(frame);
  std::vector<std::complex<double>> spectrum(B);
  for (std::size_t t = 0; t < T; ++t) {
    // Power is averaged over the channels instead of mixing the samples first, so a sound in
    // opposite phase on left and right still counts; summing +1 and -1 would have cancelled it.
    for (std::size_t ch = 0; ch < channels; ++ch) {
      for (std::size_t k = 0; k < frame; ++k) tapered[k] = frames.at(t, ch, k) * window[k];
      fft::rfft(tapered, spectrum);
      for (std::size_t k = 0; k < B; ++k) {
        const double m = std::hypot(spectrum[k].real(), spectrum[k].imag());
        power[t * B + k] += m * m;
      }
    }
    for (std::size_t k = 0; k < B; ++k) power[t * B + k] /= static_cast<double>(channels);
  }
  // Lists the bins from 20 Hz to 8000 Hz, leaving out DC and rumble. Later matrices are indexed by
  // position in this list, not by FFT bin. Bass bins are a subset, with 150 Hz itself excluded.
  std::vector<std::size_t> full;
  std::vector<std::uint8_t> low(B, 0);
  for (std::size_t k = 0; k < B; ++k) {
    const double f = static_cast<double>(k) * sr / static_cast<double>(frame);
    if (20.0 <= f && f <= 8000.0) full.push_back(k);
    low[k] = 20.0 <= f && f < 150.0;
  }

  // Bass share.
  double total_power = 0.0, low_power = 0.0;
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t k : full) {
      total_power += power[t * B + k];
      if (low[k]) low_power += power[t * B + k];
    }
  }
  const double share = total_power > 1e-24 ? low_power / total_power : 0.0;
  const double half = PARAMETERS.bass_half_saturation;
  // A saturating curve that still maps 0 to 0 and 1 to 1 but lifts small shares: a share equal to
  // half gives (1 + half) / 2. A half above zero also keeps the division defined when share is 0.
  const double bass = (1.0 + half) * share / (share + half);

  // Percussive share.
  const std::size_t F = full.size();
  Matrix magnitude{T, F, std::vector<double>(T * F)};
  double reference = 0.0, mixture_power = 0.0;
  for (std::size_t t = 0; t < T; ++t) {
    double frame_sum = 0.0;
    for (std::size_t b = 0; b < F; ++b) {
      const double m = std::sqrt(power[t * B + full[b]]);
      magnitude(t, b) = m;
      frame_sum += m;
    }
    reference += frame_sum;
  }
  // The mean over frames of each frame's summed magnitude. Flux is divided by it, so a louder copy
  // of the same audio yields the same flux and the onset threshold does not depend on gain.
  reference /= static_cast<double>(T);
  for (double m : magnitude.values) mixture_power += m * m;
  const Matrix perc = _percussive_magnitude(magnitude);
  double perc_power = 0.0;
  for (double m : perc.values) perc_power += m * m;
  const double percussive_share = mixture_power > 1e-24 ? perc_power / mixture_power : 0.0;

  // Onsets.
  std::vector<double> flux(T - 1);
  for (std::size_t j = 0; j + 1 < T; ++j) {
    double sum = 0.0;
    for (std::size_t b = 0; b < F; ++b) {
      // Each bin is compared with the largest of itself and its two neighbours in the previous
      // frame. A tone sliding by one bin, from 0, 5, 0 to 0, 0, 5, therefore shows no rise, while
      // a real attack does. At the edges the bin stands in for its lacking neighbour.
      const double left = perc(j, b == 0 ? 0 : b - 1);
      const double right = perc(j, b + 1 == F ? F - 1 : b + 1);
      const double previous = std::max({left, perc(j, b), right});
      sum += std::max(perc(j + 1, b) - previous, 0.0);
    }
    flux[j] = sum / std::max(reference, 1e-24);
  }
  // Median and median deviation ignore the attacks themselves. For flux 1, 2, 3, 4, 20 the center
  // is 3 and the deviation 1, where the mean would be 6. On very even material the deviation can
  // be 0, and the floor then keeps tiny ripples from counting as onsets.
  const double center = median_of(flux);
  std::vector<double> deviation(flux.size());
  for (std::size_t j = 0; j < flux.size(); ++j) deviation[j] = std::abs(flux[j] - center);
  const double mad = median_of(deviation);
  const double raised = center + PARAMETERS.flux_mad_multiplier * mad;
  const double threshold = raised > PARAMETERS.flux_floor ? raised : PARAMETERS.flux_floor;
  std::vector<std::size_t> candidates;
  // The bound keeps flux[j + 1] inside the array, so the first and last entries cannot be peaks;
  // it is written as a sum because T - 3 could wrap. The mix of > and >= picks the first point of
  // a flat top: in 1, 4, 4, 1 only index 1 qualifies.
  for (std::size_t j = 1; j + 3 <= T; ++j) {
    if (flux[j] > flux[j - 1] && flux[j] >= flux[j + 1] && flux[j] > threshold) candidates.push_back(j);
  }
  // The refractory time counted in hops. At least 1 is needed so that an accepted peak blocks its
  // own position.
  const std::size_t gap =
      std::max<std::size_t>(1, round_count(PARAMETERS.refractory_seconds * sr / static_cast<double>(hop)));
  // Strongest first, so that within a refractory span the larger attack survives whatever its
  // position. The stable sort lets the earlier of two equal peaks win.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) { return flux[a] > flux[b]; });
  std::vector<std::uint8_t> blocked(flux.size(), 0);
  std::vector<std::size_t> peaks;
  for (std::size_t index : candidates) {
    if (blocked[index]) continue;
    peaks.push_back(index);
    // Blocks every position closer than gap on both sides. With gap 3 and index 10 that is 8 to
    // 12, leaving 7 and 13 free. The test before the subtraction prevents a wrap near the start.
    const std::size_t from = index + 1 >= gap ? index + 1 - gap : 0;
    for (std::size_t p = from; p < std::min(flux.size(), index + gap); ++p) blocked[p] = 1;
  }
  const double rate = static_cast<double>(peaks.size()) / (static_cast<double>(n) / sr);
  double excess = 0.0;
  if (!peaks.empty()) {
    std::vector<double> above;
    for (std::size_t p : peaks) above.push_back(flux[p] - center);
    // Uses the 75th percentile of the peak heights above the center, so one huge hit does not
    // decide the value alone. Peaks passed a threshold at or above the center, given a multiplier
    // that is not negative, so the excess is positive and impact cannot fall below 0.
    excess = percentile_of(above, 75.0);
  }
  // One minus a decaying exponential: no onsets give 0, a rate equal to the scale gives about
  // 0.632, and higher rates approach 1. expm1 keeps precision for small rates.
  const double density = -std::expm1(-rate / PARAMETERS.density_scale_per_second);
  // Attack strength counts only as far as the sound is percussive: a share of 0.25 with an excess
  // equal to the scale gives 0.5 * 0.632 = 0.316. rescore_measured_profile repeats this formula
  // from the stored share and excess, so the two must be changed together.
  const double impact = std::sqrt(percussive_share) * (-std::expm1(-excess / PARAMETERS.impact_scale));

  // Level.
  const Frames rms_frames = _frames(samples, channels, round_count(0.4 * sr), round_count(0.2 * sr));
  std::vector<double> rms(rms_frames.count);
  for (std::size_t t = 0; t < rms_frames.count; ++t) {
    double sq = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch)
      for (std::size_t k = 0; k < rms_frames.frame; ++k) sq += rms_frames.at(t, ch, k) * rms_frames.at(t, ch, k);
    rms[t] = std::sqrt(sq / static_cast<double>(channels * rms_frames.frame));
  }
  // The lower bound stops digital silence from reaching log10(0); it caps the result at -240 dB,
  // which then gives level and audibility of 0 or clips to it.
  const double rms_db = 20.0 * std::log10(std::max(percentile_of(rms, 75.0), 1e-12));
  const double level = clip01((rms_db - PARAMETERS.rms_db_low) / (PARAMETERS.rms_db_high - PARAMETERS.rms_db_low));
  // A fade between -80 and -60 dB: -80 gives 0, -70 gives 0.5, and -60 or louder gives 1.
  // Near-silent windows are thus scaled towards a zero score even if their spectrum looks busy.
  const double audibility = clip01((rms_db + 80.0) / 20.0);

  WindowRecord record;
  record.signals = Signals{density, impact, level, bass, audibility};
  record.onsets_per_second = rate;
  record.onset_count = static_cast<std::int64_t>(peaks.size());
  record.percussive_power_share = percussive_share;
  record.attack_excess_p75 = excess;
  record.rms_dbfs_p75 = rms_db;
  record.bass_power_share = share;
  record.raw_score = score_signals(record.signals);
  record.prior_raw_score = prior_proposal(record.signals);
  return record;
}

// ---------------------------------------------------------------- aggregation

double weighted_quantile(std::span<const double> values, std::span<const double> weights, double quantile) {
  // Returns an existing value, not an interpolated one: the first in ascending order whose running
  // weight reaches the cutoff. Values 3, 1, 2 with weights 1, 1, 2 and quantile 0.5 give running
  // weights 1, 3, 4 and a cutoff of 2, so the answer is 2.
  const std::size_t n = values.size();
  if (n == 0 || weights.size() != n) throw std::invalid_argument("weighted_quantile needs matching values");
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> running(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += weights[order[i]];
    running[i] = sum;
  }
  const double cutoff = sum * quantile;
  std::size_t index = static_cast<std::size_t>(std::lower_bound(running.begin(), running.end(), cutoff) - running.begin());
  // A quantile above 1 would put the cutoff past the last running weight and the search at the
  // end; this keeps the index valid.
  index = std::min(index, n - 1);
  return values[order[index]];
}

// Folds window scores in 0 to 1 and their durations in seconds into the 1 to 10 summary. Longer
// windows weigh more. Empty, mismatched, non-finite or out-of-range input is refused before any
// arithmetic, as are durations that are not positive.
AggregateRecord aggregate_windows(std::span<const double> values, std::span<const double> durations) {
  const auto invalid = [] { return KindError("ValueError", "invalid_window_scores_or_durations"); };
  const std::size_t n = values.size();
  if (n == 0 || durations.size() != n) throw invalid();
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i]) || !std::isfinite(durations[i])) throw invalid();
    if (values[i] < 0.0 || values[i] > 1.0 || durations[i] <= 0.0) throw invalid();
  }
  // edges[i] and edges[i + 1] bound window i. They come from the durations alone, so the windows
  // are taken as lying back to back in the order given.
  std::vector<double> edges{0.0};
  for (double d : durations) edges.push_back(edges.back() + d);
  const double total = edges.back();
  double weighted = 0.0, weight = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    weighted += values[i] * durations[i];
    weight += durations[i];
  }
  const double mean = weighted / weight;

  // Finds the best stretch of SUSTAIN_SECONDS. It stays empty for a shorter track, which then gets
  // no bonus.
  std::optional<double> sustained;
  if (total >= SUSTAIN_SECONDS) {
    std::vector<double> starts;
    const double latest = total - SUSTAIN_SECONDS;
    // Tries the spans that begin or end on a window edge, pushed back inside the track. If the
    // span were 15 seconds, three 10-second windows would give the starts 0, 5, 10 and 15 once
    // duplicates are removed.
    for (double e : edges) {
      starts.push_back(std::clamp(e, 0.0, latest));
      starts.push_back(std::clamp(e - SUSTAIN_SECONDS, 0.0, latest));
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (double s : starts) {
      std::vector<double> selected, overlaps;
      for (std::size_t i = 0; i < n; ++i) {
        const double overlap = std::max(0.0, std::min(edges[i + 1], s + SUSTAIN_SECONDS) - std::max(edges[i], s));
        // Drops windows that touch the span only through rounding error. Each span lies inside the
        // track, so some window still overlaps it and the quantile gets input.
        if (overlap > 1e-9) {
          selected.push_back(values[i]);
          overlaps.push_back(overlap);
        }
      }
      // The lower quartile asks for a level held through most of the span. In 15 seconds the
      // cutoff is 3.75: 0.8 with a 3-second dip to 0.2 still gives 0.8, while a 4-second dip gives
      // 0.2.
      const double value = weighted_quantile(selected, overlaps, 0.25);
      sustained = sustained ? std::max(*sustained, value) : value;
    }
  }
  // The bonus can raise the score but not lower it, because a sustained value below the mean is
  // treated as no difference.
  const double score = mean + PARAMETERS.sustained_bonus_weight * std::max(0.0, sustained.value_or(0.0) - mean);
  AggregateRecord record;
  // Maps 0 to 1 onto 1 to 10, so 0.5 becomes 5.5. The same mapping is used for window energies, so
  // both can be read on one scale.
  record.energy = 1.0 + 9.0 * score;
  record.mean_energy = 1.0 + 9.0 * mean;
  if (sustained) record.sustained_energy = 1.0 + 9.0 * *sustained;
  record.p10_energy = 1.0 + 9.0 * weighted_quantile(values, durations, 0.1);
  record.p90_energy = 1.0 + 9.0 * weighted_quantile(values, durations, 0.9);
  return record;
}

nlohmann::ordered_json CurveSummary::to_json() const {
  nlohmann::ordered_json out{{"energy", aggregate.energy}, {"mean_energy", aggregate.mean_energy}};
  // Written as null for a track shorter than the sustain span, so the key is present either way.
  out["sustained_energy"] =
      aggregate.sustained_energy ? nlohmann::ordered_json(*aggregate.sustained_energy) : nlohmann::ordered_json();
  out["p10_energy"] = aggregate.p10_energy;
  out["p90_energy"] = aggregate.p90_energy;
  out["prior_formula_same_features"] = prior_formula_same_features;
  return out;
}

// Works from the JSON curve so that fresh and replayed profiles are summarized by the same code.
// Entries must be in time order, since the sustained search relies on neighbours. An empty list is
// rejected inside aggregate_windows, before the quantiles below are taken.
CurveSummary summarize_curve(const nlohmann::ordered_json& curve) {
  if (!curve.is_array()) throw KindError("TypeError", "curve_must_be_a_list");
  std::vector<double> durations, raw, prior;
  for (const auto& entry : curve) {
    durations.push_back(need_number(entry, "end_seconds") - need_number(entry, "start_seconds"));
    raw.push_back(need_number(entry, "raw_score"));
    prior.push_back(need_number(entry, "prior_raw_score"));
  }
  CurveSummary summary;
  summary.aggregate = aggregate_windows(raw, durations);
  const double q50 = weighted_quantile(prior, durations, 0.5);
  const double q75 = weighted_quantile(prior, durations, 0.75);
  // The comparison formula has its own aggregation: medians and upper quartiles instead of a mean
  // with a bonus. With q50 = 0.4 and q75 = 0.6 it gives 0.46 * 9 + 1 = 5.14.
  summary.prior_formula_same_features = (0.7 * q50 + 0.3 * q75) * 9.0 + 1.0;
  return summary;
}

// ---------------------------------------------------------------- profile

std::optional<nlohmann::ordered_json> compute_profile(const audio::SampleView& y, double sr) {
  // Unusable input gives an empty result, not an exception; measure_track turns that into an
  // "unusable_pcm" error. The lower limit of 16000 also ensures that the 8000 Hz band used by
  // measure_window exists.
  if (!std::isfinite(sr) || sr < 16000.0 || sr > 192000.0) return std::nullopt;
  const std::size_t size = round_count(WINDOW_SECONDS * sr);
  const std::size_t tail_limit = round_count(4.0 * sr);
  const std::size_t n = y.rows();
  if (n < size) return std::nullopt;
  const std::size_t channels = y.two_dimensional() ? y.channels() : 1;
  // Checks every sample before measuring, because a single NaN or infinity would spread through
  // the FFT into all bins of its frames. Peaks above 1.0 are allowed, up to 16.
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < y.channels(); ++c) {
      const double v = y.at(r, c);
      if (!std::isfinite(v) || std::abs(v) > 16.0) return std::nullopt;
    }
  }
  if (channels != 1 && channels != 2) return std::nullopt;

  std::vector<std::size_t> starts;
  // Windows follow each other without overlap, and a tail shorter than 4 seconds joins the one
  // before it. If windows were 10 seconds long, 33 seconds would first give starts at 0, 10, 20
  // and 30; the 3-second tail is dropped as a start and the last window runs from 20 to 33.
  for (std::size_t s = 0; s < n; s += size) starts.push_back(s);
  if (starts.size() > 1 && n - starts.back() < tail_limit) starts.pop_back();
  nlohmann::ordered_json curve = nlohmann::ordered_json::array();
  std::int64_t without_onsets = 0, saturated = 0;
  std::vector<double> block;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    // Copies the window into an interleaved block, the layout measure_window reads. The vector is
    // reused, so it is resized for a longer last window.
    block.resize((end - starts[k]) * channels);
    for (std::size_t r = starts[k]; r < end; ++r)
      for (std::size_t c = 0; c < channels; ++c) block[(r - starts[k]) * channels + c] = y.at(r, c);
    const WindowRecord measured = measure_window(block, channels, sr);
    nlohmann::ordered_json entry{{"start_seconds", static_cast<double>(starts[k]) / sr},
                                 {"end_seconds", static_cast<double>(end) / sr},
                                 {"energy", 1.0 + 9.0 * measured.raw_score}};
    const nlohmann::ordered_json record = measured.to_json();
    for (const auto& [key, value] : record.items()) entry[key] = value;
    if (measured.onset_count == 0) ++without_onsets;
    // Comparing with exact 0.0 and 1.0 is sound here because clip01 returns precisely those values
    // at its limits.
    if (measured.signals.level == 0.0 || measured.signals.level == 1.0) ++saturated;
    curve.push_back(std::move(entry));
  }
  nlohmann::ordered_json profile{{"schema", std::string(SCHEMA)}, {"seconds", static_cast<double>(n) / sr}};
  // The summary and the window count must be taken before the curve is moved into the profile
  // below.
  profile["summary"] = summarize_curve(curve).to_json();
  profile["diagnostics"] = nlohmann::ordered_json{{"window_count", static_cast<std::int64_t>(curve.size())},
                                                  {"windows_without_onsets", without_onsets},
                                                  {"level_saturated_windows", saturated}};
  profile["curve"] = std::move(curve);
  return profile;
}

// Updates a stored profile in place and returns the same object. Only impact is computed anew;
// density, level, bass and audibility are reused, so no audio is needed. If an entry is malformed
// the exception leaves earlier entries already rescored, so the caller should discard the profile
// then.
nlohmann::ordered_json& rescore_measured_profile(nlohmann::ordered_json& profile) {
  const auto& schema = need(profile, "schema");
  if (!schema.is_string() || schema.get<std::string>() != SCHEMA_REVISION_2)
    throw KindError("ValueError", "replay_requires_revision_2_measurements");
  // Indexing an absent key inserts null, which the type check that follows turns into an error.
  // The same applies to "signals" below.
  auto& curve = profile["curve"];
  if (!curve.is_array()) throw KindError("TypeError", "curve_must_be_a_list");
  for (auto& entry : curve) {
    const double percussive = std::sqrt(need_number(entry, "percussive_power_share"));
    const double excess = need_number(entry, "attack_excess_p75");
    auto& signals = entry["signals"];
    if (!signals.is_object()) throw KindError("TypeError", "signals_must_be_a_map");
    signals["impact"] = percussive * (-std::expm1(-excess / PARAMETERS.impact_scale));
    const Signals s = Signals::from_json(signals);
    entry["raw_score"] = score_signals(s);
    entry["prior_raw_score"] = prior_proposal(s);
    entry["energy"] = 1.0 + 9.0 * entry["raw_score"].get<double>();
  }
  const auto summary = summarize_curve(curve).to_json();
  // The schema is changed after all entries and the summary have succeeded, so a profile that
  // failed halfway is not labelled as current.
  profile["schema"] = std::string(SCHEMA);
  profile["summary"] = summary;
  return profile;
}

// ---------------------------------------------------------------- comparison

std::optional<double> rank_correlation(std::span<const double> first, std::span<const double> second) {
  // Spearman correlation, computed as the ordinary correlation of ranks, so only the order of the
  // values matters. With fewer than two distinct values in either list the variance would be 0 and
  // the division undefined, so the result is empty; this also covers empty lists.
  if (first.size() != second.size()) throw std::invalid_argument("lists of different lengths");
  const auto distinct = [](std::span<const double> v) {
    std::vector<double> s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    return static_cast<std::size_t>(std::unique(s.begin(), s.end()) - s.begin());
  };
  if (distinct(first) < 2 || distinct(second) < 2) return std::nullopt;
  // Tied values share their average rank. In 1, 2, 2, 5 the value 2 has lo = 1 and hi = 3, giving
  // 3 - 1 / 2 = 2.5, while 1 and 5 get ranks 1 and 4.
  const auto ranks = [](std::span<const double> values) {
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto lo = std::lower_bound(sorted.begin(), sorted.end(), values[i]) - sorted.begin();
      const auto hi = std::upper_bound(sorted.begin(), sorted.end(), values[i]) - sorted.begin();
      // Running total through this value minus (count - 1) / 2.
      out[i] = static_cast<double>(hi) - static_cast<double>(hi - lo - 1) / 2.0;
    }
    return out;
  };
  const auto a = ranks(first), b = ranks(second);
  const double n = static_cast<double>(a.size());
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double cov = 0.0, va = 0.0, vb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cov += (a[i] - ma) * (b[i] - mb);
    va += (a[i] - ma) * (a[i] - ma);
    vb += (b[i] - mb) * (b[i] - mb);
  }
  return cov / std::sqrt(va * vb);
}

// Gets the energy of the older estimator for comparison. The segment loader is tried first, and
// the audio is loaded by the other route when it yields nothing. An empty result means that
// estimator gave no value.
std::optional<double> _current_energy(const std::filesystem::path& path) {
  std::optional<zelto_energy::V4EnergyResult> result;
  if (const auto segments = pcmgate::load_key_segments(path, {.segment_seconds = 30.0})) {
    result = zelto_energy::compute_zelto_energy_segments(segments->segments, segments->sample_rate);
  } else {
    const auto mono = pcmgate::load_audio(path);
    result = zelto_energy::compute_zelto_energy_v4(audio::SampleView(mono.samples), mono.sample_rate);
  }
  if (!result) return std::nullopt;
  return result->energy;
}

}  // namespace zelto_energy_v5

// ====================================================================== evaluation tool

namespace zelto_energy_v5 {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "zelto_energy_eval";
constexpr const char* kUsage =
    "usage: zelto_energy_eval [-h] (--file FILE | --folder FOLDER | --manifest MANIFEST | --replay-report "
    "REPLAY_REPORT) --output OUTPUT [--ffmpeg FFMPEG] [--limit LIMIT] [--gain-check]\n";
constexpr const char* kDescription =
    "Zelto Energy v5 acoustic estimator and its read-only evaluation CLI.\n\n"
    "RMS is not LUFS; detected spectral attacks are not a beatgrid. The 1\u201310 scale\n"
    "remains a Zelto DJ-energy convention, not a calibrated perceptual measurement.\n";
constexpr const char* kEvaluation = "development diagnostics; not blind DJ validation; no coefficient fitting";

// Marks mistakes in how the tool was called. main prints the usage text and exits with 2 for
// these, while other failures exit with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::optional<std::vector<std::string>> file;
  std::optional<std::string> folder, manifest, replay_report, output, ffmpeg;
  std::int64_t limit = 0;
  bool gain_check = false;
  bool help = false;
};

// Reads the options by hand, accepting both "--name value" and "--name=value". Repeated --file
// options add up, whereas for the others the last one wins. Ranges and the state of the output
// path are checked later, in main.
Arguments parse_arguments(int argc, const char* const* argv) {
  Arguments a;
  std::vector<std::string> inputs;  // input options seen, for the exclusive group
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      // A following word that starts with two dashes is taken as the next option, so such a value
      // must be given with "=". One leading dash is accepted, which lets a negative number through
      // to later checks.
      if (i + 1 >= argc || (std::string(argv[i + 1]).rfind("--", 0) == 0))
        throw UsageError("argument " + arg + ": expected one argument");
      return argv[++i];
    };
    // Input options exclude each other, but the same one may be repeated. Comparing with the last
    // entry is enough, since every earlier one was forced to have the same name.
    const auto input = [&](const std::string& name) {
      if (!inputs.empty() && inputs.back() != name)
        throw UsageError("argument " + name + ": not allowed with argument " + inputs.back());
      inputs.push_back(name);
    };
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--file") {
      input(arg);
      if (!a.file) a.file.emplace();
      a.file->push_back(value());
    } else if (arg == "--folder") {
      input(arg);
      a.folder = value();
    } else if (arg == "--manifest") {
      input(arg);
      a.manifest = value();
    } else if (arg == "--replay-report") {
      input(arg);
      a.replay_report = value();
    } else if (arg == "--output") {
      a.output = value();
    } else if (arg == "--ffmpeg") {
      a.ffmpeg = value();
    } else if (arg == "--limit") {
      const std::string text = value();
      const auto parsed = textfmt::parse_int(text);
      if (!parsed) throw UsageError("argument --limit: invalid int value: '" + text + "'");
      a.limit = *parsed;
    } else if (arg == "--gain-check") {
      if (inline_value) throw UsageError("argument --gain-check: ignored explicit argument '" + *inline_value + "'");
      a.gain_check = true;
    } else {
      throw UsageError("unrecognized arguments: " + std::string(argv[i]));
    }
  }
  // Help skips the checks for required options, so it works alone; an invalid option on the same
  // line still raises an error first.
  if (a.help) return a;
  if (!a.output) throw UsageError("the following arguments are required: --output");
  if (inputs.empty())
    throw UsageError("one of the arguments --file --folder --manifest --replay-report is required");
  return a;
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative char values,
  // which bytes of UTF-8 text can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Python's == between JSON numbers and flags: 2 == 2.0, true == 1.
bool loosely_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  const auto numeric = [](const nlohmann::ordered_json& v) -> std::optional<double> {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  };
  const auto x = numeric(a), y = numeric(b);
  if (x && y) return *x == *y;
  return a == b;
}

bool parameters_match_revision_2(const nlohmann::ordered_json& stored) {
  const auto expected = PARAMETERS.revision_2_json();
  // Equal sizes plus every expected key being present rule out extra keys, so a one-way loop is
  // enough.
  if (!stored.is_object() || stored.size() != expected.size()) return false;
  for (const auto& [key, value] : expected.items()) {
    const auto it = stored.find(key);
    if (it == stored.end() || !loosely_equal(*it, value)) return false;
  }
  return true;
}

// Full Unicode folding, so that paths differing only in case give the same text and hence the same
// row id. It can change the length, as when the German sharp s becomes "ss".
std::string case_folded(const std::string& utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Size and modification time in nanoseconds, used by measure_track to notice a file changing while
// it is read. stat follows symbolic links, so the stamp belongs to the target.
std::pair<std::uintmax_t, std::int64_t> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Walks nested lists and records, because JSON has no way to write NaN or infinity. main calls it
// before anything is written.
bool has_non_finite(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v) {
      if (has_non_finite(item)) return true;
    }
  return false;
}

// Both lists must have the same length and order. With no pairs the error and the correlation are
// null and the count is 0, so the keys stay the same in every report.
nlohmann::ordered_json metrics(const std::vector<double>& predictions, const std::vector<double>& references) {
  nlohmann::ordered_json m;
  if (predictions.empty()) {
    m["mae_vs_mik"] = nullptr;
  } else {
    double sum = 0.0;
    for (std::size_t i = 0; i < predictions.size(); ++i) sum += std::abs(predictions[i] - references[i]);
    m["mae_vs_mik"] = sum / static_cast<double>(predictions.size());
  }
  std::int64_t within = 0;
  for (std::size_t i = 0; i < predictions.size(); ++i)
    if (std::abs(predictions[i] - references[i]) <= 1.0) ++within;
  m["within_one"] = within;
  const auto rho = rank_correlation(predictions, references);
  m["spearman_vs_mik"] = rho ? nlohmann::ordered_json(*rho) : nlohmann::ordered_json();
  return m;
}

// Writes the whole text under a temporary name in the same folder, then
// links it into place: the report appears complete or not at all, and an
// existing file at `output` is never replaced.
void publish_report(const fs::path& output, const std::string& text) {
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
  std::string templ = (output.parent_path() / ("." + output.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X characters in the string itself, so the path object can be built only
  // afterwards.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) throw fs::filesystem_error("create", templ, std::error_code(errno, std::generic_category()));
  const fs::path temp(templ);
  try {
    std::size_t written = 0;
    // write may accept fewer bytes than asked or be interrupted by a signal, so the loop continues
    // from what was written.
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fs::filesystem_error("write", temp, std::error_code(errno, std::generic_category()));
      }
      written += static_cast<std::size_t>(n);
    }
    // Flushed before the final name exists, so that the name does not appear ahead of the data it
    // stands for.
    if (::fsync(fd) != 0) throw fs::filesystem_error("fsync", temp, std::error_code(errno, std::generic_category()));
    if (::close(fd) != 0) throw fs::filesystem_error("close", temp, std::error_code(errno, std::generic_category()));
    // mkstemp creates the file readable by its owner alone; this makes the report readable to
    // others as well.
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    // link fails if the name is already taken, whereas rename would replace the file. This also
    // covers an output that appeared after main checked for it. The temporary name has to be in
    // the same folder because hard links cannot cross file systems.
    if (::link(temp.c_str(), output.c_str()) != 0)
      throw fs::filesystem_error("publish", output, std::error_code(errno, std::generic_category()));
  } catch (...) {
    // Cleanup errors are swallowed so that the original exception is the one passed on.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  std::error_code ignored;
  // Once linked, the temporary name is just a second name for the same file, so removing it leaves
  // the report intact.
  fs::remove(temp, ignored);
}

std::string progress_number(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "None";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return textfmt::format_double(v.get<double>());
}

// Builds the report row for one track. Any failure is thrown and main replaces the whole row with
// an error row, so no half-filled row is reported.
nlohmann::ordered_json measure_track(const fs::path& path, const Arguments& args, const ToolBindings& bindings,
                                     const std::string& identifier) {
  nlohmann::ordered_json row{{"id", identifier}};
  const auto before = file_stamp(path);
  const auto decoded = load_audio_stereo(
      path, args.ffmpeg ? std::optional<fs::path>(*args.ffmpeg) : std::nullopt);
  const audio::SampleView view(decoded.samples);
  auto profile = compute_profile(view, SAMPLE_RATE);
  if (!profile) throw KindError("ValueError", "unusable_pcm");
  row["profile"] = std::move(*profile);
  row["truncated"] = decoded.truncated;
  row["scope"] = decoded.truncated ? "decoded_prefix" : "full_track";
  const auto current = bindings.current_energy(path);
  row["current_v4"] = current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json();
  if (args.gain_check) {
    nlohmann::ordered_json gains;
    // Recomputes the energy at three gains to show how much it depends on loudness. A change of 6
    // dB is a factor of about 1.995, and -6 dB about 0.501; "0" multiplies by 1 and so repeats the
    // normal result as a control.
    for (const auto& [name, db] : {std::pair{"-6", -6.0}, std::pair{"0", 0.0}, std::pair{"6", 6.0}}) {
      const auto factor = static_cast<float>(std::pow(10.0, db / 20.0));
      // Stored as a real matrix because the view needs samples that stay alive while the profile
      // is computed.
      StereoMatrix scaled = decoded.samples * factor;
      const auto gained = compute_profile(audio::SampleView(scaled), SAMPLE_RATE);
      if (!gained) throw KindError("ValueError", "unusable_pcm");
      gains[name] = (*gained)["summary"]["energy"];
    }
    row["gain_check"] = gains;
  }
  const auto reference = bindings.reference(path);
  row["mik_reference"] = reference ? nlohmann::ordered_json(*reference) : nlohmann::ordered_json();
  // Checked last, after the decoder, the older estimator and the tag reader have all used the
  // file, so a change during any of them rejects the row.
  if (file_stamp(path) != before) throw KindError("RuntimeError", "source_changed_during_read");
  return row;
}

// Counts the rows and compares four predictors with the reference. started must come from the
// steady clock in seconds, as main supplies it. The paired list holds pointers into rows, which
// must not change meanwhile.
nlohmann::ordered_json summarize_rows(const nlohmann::ordered_json& rows, double started) {
  std::int64_t complete = 0, errors_count = 0;
  std::vector<const nlohmann::ordered_json*> paired;
  for (const auto& row : rows) {
    if (row.contains("error")) ++errors_count;
    if (!row.contains("profile")) continue;
    const auto& truncated = need(row, "truncated");
    if (truncated.is_boolean() && !truncated.get<bool>()) {
      ++complete;
      // Only full tracks with both a reference and an older-estimator value are paired, so all
      // predictors are judged on the same tracks.
      if (!need(row, "mik_reference").is_null() && !need(row, "current_v4").is_null()) paired.push_back(&row);
    }
  }
  nlohmann::ordered_json summary{{"processed", static_cast<std::int64_t>(rows.size())},
                                 {"complete", complete},
                                 {"errors", errors_count},
                                 {"paired_mik", static_cast<std::int64_t>(paired.size())}};
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  summary["elapsed_seconds"] = textfmt::round_to(now - started, 2);
  std::vector<double> references;
  for (const auto* row : paired) references.push_back(need_number(*row, "mik_reference"));
  const auto predictions = [&](const std::function<double(const nlohmann::ordered_json&)>& pick) {
    std::vector<double> out;
    for (const auto* row : paired) out.push_back(pick(*row));
    return out;
  };
  summary["candidate"] =
      metrics(predictions([](const auto& r) { return need_number(need(r, "profile")["summary"], "energy"); }),
              references);
  summary["current_v4"] = metrics(predictions([](const auto& r) { return need_number(r, "current_v4"); }), references);
  summary["prior_formula_same_features"] = metrics(
      predictions([](const auto& r) { return need_number(need(r, "profile")["summary"], "prior_formula_same_features"); }),
      references);
  // A baseline that gives every track 6, showing what error is reached without listening. Its
  // correlation is null because rank_correlation needs two distinct values.
  summary["constant_6"] = metrics(predictions([](const auto&) { return 6.0; }), references);
  return summary;
}

}  // namespace

// Accepts the level only when the tag reading names ENERGY_SOURCE_MIXEDINKEY as its source; energy
// from another source counts as no reference.
std::optional<double> explicit_mik(const std::optional<tagreader::TagFile>& tags) {
  if (!tags) return std::nullopt;
  const auto reading = tagscope::extract_energy_from_tag_file(tags);
  if (!reading.level || reading.source != tagscope::ENERGY_SOURCE_MIXEDINKEY) return std::nullopt;
  return reading.level;
}

std::optional<double> reference_energy(const std::filesystem::path& path) {
  return explicit_mik(tagreader::read_file(path));
}

// Runs the tool in two stages: options are checked first, then inputs are gathered, measured or
// replayed, and published. Returns 0 on success, 2 for a usage mistake, and 1 for a failure or
// when any row holds an error.
int main(int argc, const char* const* argv, const ToolBindings& bindings) {
  Arguments args;
  try {
    args = parse_arguments(argc, argv);
    if (args.help) {
      std::cout << kUsage << "\n" << kDescription << "\noptions:\n"
                << "  -h, --help            show this help message and exit\n"
                << "  --file FILE\n  --folder FOLDER\n  --manifest MANIFEST\n"
                << "  --replay-report REPLAY_REPORT\n"
                << "                        Rescore revision-2 acoustic measurements; not a new audio evaluation\n"
                << "  --output OUTPUT\n  --ffmpeg FFMPEG\n  --limit LIMIT\n  --gain-check\n";
      return 0;
    }
    if (args.limit < 0) throw UsageError("--limit must be nonnegative");
    const fs::path output(*args.output);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as existing. This early
    // check saves a long run; publish_report makes the binding one.
    const bool exists = fs::symlink_status(output, ec).type() != fs::file_type::not_found && !ec;
    if (exists || lower_ascii(output.extension().string()) != ".json")
      throw UsageError("--output must be a new .json report");
  } catch (const UsageError& e) {
    std::cerr << kUsage << kProgram << ": error: " << e.what() << "\n";
    return 2;
  }

  try {
    const fs::path output(*args.output);
    std::vector<fs::path> paths;
    std::optional<nlohmann::ordered_json> previous;
    std::optional<std::string> replay_hash;
    // The inner try catches usage mistakes alone. Read, parse and record errors pass on to the
    // outer handler and exit with 1.
    try {
      if (args.replay_report) {
        const std::string bytes = read_file_bytes(*args.replay_report);
        previous = nlohmann::ordered_json::parse(bytes);
        const auto& schema = need(*previous, "schema");
        // The stored shares and attack values depend on the parameters they were measured with, so
        // a report with different ones cannot be rescored meaningfully.
        if (!schema.is_string() || schema.get<std::string>() != SCHEMA_REVISION_2 ||
            !parameters_match_revision_2(need(*previous, "parameters")))
          throw UsageError("replay requires exactly the revision-2 measurement parameters");
        if (args.gain_check || args.limit != 0)
          throw UsageError("replay cannot rerun gain checks or change the evaluated sample");
        // Hashes the bytes exactly as read, not the parsed document, so the value identifies the
        // source file itself.
        replay_hash = digest::sha256_hex(bytes);
      } else {
        std::vector<fs::path> gathered;
        if (args.folder) {
          static const std::set<std::string> kExtensions{".wav", ".mp3", ".flac", ".m4a", ".aif", ".aiff", ".ogg"};
          // Looks at the folder itself, not its subfolders. The iteration order is unspecified, so
          // the list is sorted to make --limit pick the same tracks each time.
          for (const auto& entry : fs::directory_iterator(*args.folder)) {
            if (entry.is_regular_file() && kExtensions.count(lower_ascii(entry.path().extension().string())))
              gathered.push_back(entry.path());
          }
          std::sort(gathered.begin(), gathered.end());
        } else if (args.manifest) {
          const auto doc = nlohmann::ordered_json::parse(read_file_bytes(*args.manifest));
          const auto& tracks = need(doc, "tracks");
          if (!tracks.is_array()) throw KindError("TypeError", "tracks_must_be_a_list");
          for (const auto& track : tracks) {
            const auto& p = need(track, "path");
            if (!p.is_string()) throw KindError("TypeError", "path_must_be_text");
            gathered.emplace_back(p.get<std::string>());
          }
        } else {
          for (const auto& f : *args.file) gathered.emplace_back(f);
        }
        std::set<fs::path> seen;
        for (const auto& p : gathered) {
          // Resolves relative parts and links so that "a.wav" and "./a.wav" count as one track,
          // with the first mention setting the order. The file need not exist: a missing one
          // becomes an error row later and does not stop the run.
          const fs::path resolved = fs::weakly_canonical(fs::absolute(p));
          if (seen.insert(resolved).second) paths.push_back(resolved);
        }
        // Applied after duplicates are gone, so the limit counts distinct tracks. 0 means no
        // limit.
        if (args.limit > 0 && paths.size() > static_cast<std::size_t>(args.limit))
          paths.resize(static_cast<std::size_t>(args.limit));
        if (paths.empty()) throw UsageError("no audio inputs");
      }
    } catch (const UsageError& e) {
      std::cerr << kUsage << kProgram << ": error: " << e.what() << "\n";
      return 2;
    }

    // Hashes the running executable through the Linux /proc link, tying the report to the program
    // that produced it.
    const std::string code_sha256 = digest::sha256_file(fs::read_symlink("/proc/self/exe"));
    const double started =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    if (previous) {
      const auto& stored = need(*previous, "rows");
      if (!stored.is_array()) throw KindError("TypeError", "rows_must_be_a_list");
      // Each row is copied, so the parsed source report is left as it was. Error rows have no
      // profile and pass through unscored.
      for (auto row : stored) {
        if (!row.is_object()) throw KindError("TypeError", "row_must_be_a_record");
        if (row.contains("profile")) rescore_measured_profile(row["profile"]);
        // Stored gain results came from the earlier formula and cannot be recomputed without
        // audio, so they are dropped.
        row.erase("gain_check");
        rows.push_back(std::move(row));
      }
    }
    // In a replay the path list is empty and this loop does nothing.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Rows carry a hash of the folded path instead of the path itself, and the same path gives
      // the same id in every report.
      const std::string identifier = digest::sha256_hex(case_folded(paths[i].string()));
      nlohmann::ordered_json row;
      try {
        row = measure_track(paths[i], args, bindings, identifier);
      } catch (const std::exception& e) {
        row = nlohmann::ordered_json{{"id", identifier}, {"error", error_kind_name(e)}};
      }
      std::cout << (i + 1) << "/" << paths.size() << " ";
      if (row.contains("error")) {
        std::cout << "error\n";
      } else {
        char energy[64];
        std::snprintf(energy, sizeof energy, "%.2f", row["profile"]["summary"]["energy"].get<double>());
        std::cout << "candidate=" << energy << " v4=" << progress_number(row["current_v4"]) << "\n";
      }
      std::cout.flush();
      rows.push_back(std::move(row));
    }

    // The summary reads the rows, so it has to be computed before they are moved into the report
    // below.
    const auto summary = summarize_rows(rows, started);
    nlohmann::ordered_json report{{"schema", std::string(SCHEMA)},
                                  {"parameters", PARAMETERS.to_json()},
                                  {"window_seconds", WINDOW_SECONDS},
                                  {"sustain_seconds", SUSTAIN_SECONDS},
                                  {"code_sha256", code_sha256}};
    report["replay_source_sha256"] = replay_hash ? nlohmann::ordered_json(*replay_hash) : nlohmann::ordered_json();
    report["evaluation"] = kEvaluation;
    report["summary"] = summary;
    report["rows"] = std::move(rows);
    if (has_non_finite(report)) throw std::runtime_error("report holds a value that is not finite");
    publish_report(output, textfmt::dump_json(report, textfmt::kIndentedStyle));
    constexpr textfmt::JsonStyle kSummaryLine{", ", ": ", false, false, -1};
    std::cout << textfmt::dump_json(summary, kSummaryLine) << "\n";
    // Exits with 1 if any row has an error, although the report has been written by then. In a
    // replay this includes error rows carried over from the source report.
    return summary["errors"].get<std::int64_t>() != 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": error: " << errors::describe(e) << "\n";
    return 1;
  }
}

}  // namespace zelto_energy_v5
