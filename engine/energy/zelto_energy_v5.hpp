// Energy v5: the full-length stereo loader that production energy analysis
// rests on, the earlier acoustic energy estimator (onset density, percussive
// impact, RMS level and bass share of 8 s windows, combined into a 1..10
// curve) and its read-only evaluation tool. RMS is not LUFS; detected
// spectral attacks are not a beat grid; the 1..10 scale is the product's
// DJ-energy convention, not a calibrated perceptual measurement.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"
#include "tags/tag_reader.hpp"

namespace zelto_energy_v5 {

// Sample rate in Hz of every decode of this module (not returned: callers
// take it from here).
inline constexpr int SAMPLE_RATE = 22050;

// Default length limit of `load_audio_stereo`, in whole seconds.
inline constexpr int DEFAULT_MAX_SECONDS = 900;

// Time-out of the loader's decoder child, in seconds.
inline constexpr int LOADER_TIMEOUT_SECONDS = 180;

// n rows (sample instants) by 2 columns (first channel, second channel) of
// 32-bit floats, row-major: the memory is the interleaved L, R, L, R, ...
// stream exactly as the decoder wrote it.
using StereoMatrix = Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor>;

struct StereoAudio {
  StereoMatrix samples;    // at most max_seconds x SAMPLE_RATE rows
  bool truncated = false;  // the decoder delivered more rows than that
};

// A failed decode reported by a bare code text: "ffmpeg_unavailable" or
// "ffmpeg_decode_failed" (code() == what()). Reports name its kind
// "RuntimeError".
class LoaderError : public errors::Error {
 public:
  explicit LoaderError(const std::string& code) : errors::Error(code, code) {}
  static constexpr const char* kKind = "RuntimeError";
};

// The decoder child ran past its time-out and was killed (code "timeout").
// Distinct from LoaderError.
class LoaderTimeout : public errors::Error {
 public:
  LoaderTimeout();
  static constexpr const char* kKind = "TimeoutExpired";
};

// Decodes `path` to two-channel 32-bit floats at 22,050 Hz with one `ffmpeg`
// run (`-t` max_seconds + 1, `-ac 2`, `-f f32le pipe:1`) and returns its
// first max_seconds x SAMPLE_RATE rows with the truncation flag. `ffmpeg`
// absent or empty means pcmgate::find_ffmpeg(). Sample values are not checked.
// Throws:
//   LoaderError "ffmpeg_unavailable"   no decoder given or found (nothing started);
//   subprocess::SpawnError             the decoder could not be started (unchanged);
//   LoaderTimeout                      the child ran past LOADER_TIMEOUT_SECONDS
//                                      (or pcmgate::ScopedDecoderTimeout);
//   LoaderError "ffmpeg_decode_failed" non-zero exit, no output, or a byte count
//                                      that is not a multiple of 8;
//   std::invalid_argument              a negative max_seconds.
StereoAudio load_audio_stereo(const std::filesystem::path& path,
                              const std::optional<std::filesystem::path>& ffmpeg = std::nullopt,
                              int max_seconds = DEFAULT_MAX_SECONDS);

// ---- Estimator constants ----

// Revision tag of every profile and report written now; revision-2 profiles
// and reports are accepted only as the input of a replay.
inline constexpr std::string_view SCHEMA = "zelto.lab-energy-formula@3";
inline constexpr std::string_view SCHEMA_REVISION_2 = "zelto.lab-energy-formula@2";
inline constexpr double WINDOW_SECONDS = 8.0;
inline constexpr double SUSTAIN_SECONDS = 24.0;

// The measurement and scoring table, written whole into every report.
struct Parameters {
  double density_scale_per_second = 3.0;
  double impact_scale = 0.5;
  bool impact_relative_power = true;
  double flux_floor = 0.04;
  double flux_mad_multiplier = 3.0;
  double refractory_seconds = 0.08;
  std::int64_t hpss_time_frames = 31;
  std::int64_t hpss_frequency_bins = 17;
  double rms_db_low = -30.0;
  double rms_db_high = -6.0;
  double bass_half_saturation = 0.2;
  double rhythm_weight = 0.55;
  double level_weight = 0.25;
  double bass_rhythm_weight = 0.2;
  double sustained_bonus_weight = 0.2;

  // The fifteen entries in order (integers as integers, the flag as true).
  nlohmann::ordered_json to_json() const;
  // The fourteen entries of revision 2 (without "impact_relative_power").
  nlohmann::ordered_json revision_2_json() const;
};
inline constexpr Parameters PARAMETERS{};

// A failure of a kind the evaluation report names ("ValueError",
// "TypeError", "RuntimeError"); the message is the bare code text.
class KindError : public errors::Error {
 public:
  KindError(std::string kind, const std::string& message) : errors::Error(message, message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The kind name under which the evaluation report records a failure.
std::string error_kind_name(const std::exception& e);

// ---- Formulas ----

struct Signals {
  double density = 0.0;
  double impact = 0.0;
  double level = 0.0;
  double bass = 0.0;
  double audibility = 1.0;
  // Reads a stored "signals" map: the four required keys, "audibility"
  // optional (1.0); another key or a non-number is a "TypeError".
  static Signals from_json(const nlohmann::ordered_json& map);
};

// The v5 formula; "ValueError" "signals_must_be_finite_in_0_1" for a signal
// outside 0..1 or not finite.
double score_signals(const Signals& s);
// The earlier proposed formula over the same signals; checks nothing.
double prior_proposal(const Signals& s);

// ---- Frames and percussive separation ----

// Frames of `frame` samples every `hop` samples of a rows x channels block
// (a view, nothing copied). Element (t, ch, k) is sample (t * hop + k, ch).
struct Frames {
  const double* data = nullptr;
  std::size_t channels = 1;
  std::size_t frame = 0;
  std::size_t hop = 0;
  std::size_t count = 0;
  double at(std::size_t t, std::size_t ch, std::size_t k) const { return data[(t * hop + k) * channels + ch]; }
};
// Throws std::invalid_argument when `frame` is 0 or longer than the block, or `hop` is 0.
Frames _frames(std::span<const double> samples, std::size_t channels, std::size_t frame, std::size_t hop);

// A rows x cols row-major matrix of doubles.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
  double& operator()(std::size_t r, std::size_t c) { return values[r * cols + c]; }
  double operator()(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

// Running median of odd length `size` along axis 0 or 1, ends extended by
// repeating the end values.
Matrix _median_axis(const Matrix& values, std::size_t size, int axis);
// The percussive part of a magnitude spectrogram (frames x bins) under a
// power-2 soft mask from medians along time and along frequency.
Matrix _percussive_magnitude(const Matrix& magnitude);

// ---- Window measurement ----

struct WindowRecord {
  Signals signals;
  double onsets_per_second = 0.0;
  std::int64_t onset_count = 0;
  double percussive_power_share = 0.0;
  double attack_excess_p75 = 0.0;
  double rms_dbfs_p75 = 0.0;
  double bass_power_share = 0.0;
  double raw_score = 0.0;
  double prior_raw_score = 0.0;
  nlohmann::ordered_json to_json() const;
};

// Measures one window of rows x channels (1 or 2) finite samples.
WindowRecord measure_window(std::span<const double> samples, std::size_t channels, double sr);

// ---- Aggregation ----

// Step quantile: one of the values, weighted; ties of the cumulative weight
// select the value at which it is reached.
double weighted_quantile(std::span<const double> values, std::span<const double> weights, double quantile);

struct AggregateRecord {
  double energy = 0.0;
  double mean_energy = 0.0;
  std::optional<double> sustained_energy;
  double p10_energy = 0.0;
  double p90_energy = 0.0;
};
// Window scores (0..1) weighted by their durations (> 0) on the 1..10 scale;
// "ValueError" "invalid_window_scores_or_durations" for invalid input.
AggregateRecord aggregate_windows(std::span<const double> values, std::span<const double> durations);

struct CurveSummary {
  AggregateRecord aggregate;
  double prior_formula_same_features = 0.0;
  nlohmann::ordered_json to_json() const;
};
// The summary of a curve (entries with "start_seconds", "end_seconds",
// "raw_score", "prior_raw_score").
CurveSummary summarize_curve(const nlohmann::ordered_json& curve);

// ---- Profile ----

// The profile record ("schema", "seconds", "summary", "diagnostics",
// "curve") of a track cut into 8 s windows, or no value for unusable input
// (rate outside 16,000..192,000, under 8 s, more than two channels, a
// non-finite sample, a peak above 16).
std::optional<nlohmann::ordered_json> compute_profile(const audio::SampleView& y, double sr);

// Rescores a revision-2 profile in place from its stored measurements and
// returns it; "ValueError" "replay_requires_revision_2_measurements" for
// another revision (nothing changed).
nlohmann::ordered_json& rescore_measured_profile(nlohmann::ordered_json& profile);

// ---- Comparison ----

// Spearman's rank correlation (ties share their mean rank), or no value when
// either list has fewer than two distinct values. Throws
// std::invalid_argument for lists of different lengths.
std::optional<double> rank_correlation(std::span<const double> first, std::span<const double> second);

// The v4 scorer's energy of a file: over 30 s excerpts at 20/50/80 % when
// the length is known and 30..900 s, else over the first 90 s.
std::optional<double> _current_energy(const std::filesystem::path& path);

// ---- Evaluation tool ----

// The reference energy level of a track: the explicit energy that Mixed In
// Key wrote into its tags (tag container as the tag reader gives it, or
// absent), or no value when there is none.
std::optional<double> explicit_mik(const std::optional<tagreader::TagFile>& tags);

// Opens the file with the tag reader (its failures pass out) and returns
// explicit_mik of its tags.
using ReferenceReader = std::function<std::optional<double>(const std::filesystem::path&)>;
std::optional<double> reference_energy(const std::filesystem::path& path);

struct ToolBindings {
  ReferenceReader reference = reference_energy;
  std::function<std::optional<double>(const std::filesystem::path&)> current_energy = _current_energy;
};

// The evaluation command line: measures files (or replays a revision-2
// report) and writes a new JSON report. Exit status 0, 1 or 2.
int main(int argc, const char* const* argv, const ToolBindings& bindings = {});

}  // namespace zelto_energy_v5
