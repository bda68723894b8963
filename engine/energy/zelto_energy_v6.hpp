// Energy v6: whole-track spectral statistics (log-mel bands, brightness,
// high-frequency share, spectral flux, loudness spread) fed to gradient-boosted
// regression trees shipped as JSON in `models/energy-v6.json`. The feature
// arithmetic is the model's input contract: the trees were fitted on exactly it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "audio/sample_view.hpp"

namespace zelto_energy_v6 {

inline constexpr int SAMPLE_RATE = 22050;
inline constexpr std::size_t N_FFT = 2048;
inline constexpr std::size_t HOP = 1024;
inline constexpr std::size_t N_MELS = 48;
inline constexpr int MIN_SECONDS = 8;
inline constexpr std::string_view ENERGY_ENGINE = "zelto-energy-v6";
inline constexpr std::string_view MODEL_SCHEMA = "zelto-energy-v6-trees@1";
inline constexpr std::size_t N_FEATURES = 139;
// Largest |baseline| + the sum of every tree's largest |leaf| a model may
// have: raw values live on the 1-10 energy scale, so a model reaching this
// far is broken (and one reaching infinity would make no number at all).
inline constexpr double MAX_PREDICTION_REACH = 1e6;

// `<models dir>/energy-v6.json`.
std::filesystem::path MODEL_FILE();

// The model file is missing or invalid. Message "model_unavailable" or "model_schema".
// Invalid includes a model without trees, a feature name the engine does not
// compute, a leaf or baseline that is not finite, and predictions that could
// reach past MAX_PREDICTION_REACH.
class EnergyV6Unavailable : public errors::Error {
 public:
  static constexpr std::string_view kDescription = "The model file is missing or invalid.";
  explicit EnergyV6Unavailable(std::string code, std::exception_ptr cause = nullptr)
      : errors::Error(code, code, std::move(cause)) {}
};

// ---- Filterbank and statistics ----

struct MelFilterbank {
  std::vector<double> bank;  // n_mels rows x (n_fft / 2 + 1) columns, row-major
  std::vector<double> freqs;  // n_fft / 2 + 1 bin frequencies in Hz
  std::size_t n_mels = 0;
  std::size_t n_bins = 0;
  double weight(std::size_t band, std::size_t bin) const { return bank[band * n_bins + bin]; }
};

// Triangular mel bands on a linear frequency axis, unnormalised.
MelFilterbank _mel_filterbank(double sr, std::size_t n_fft = N_FFT, std::size_t n_mels = N_MELS,
                              double fmin = 30.0, double fmax = 11000.0);

struct NamedValue {
  std::string name;
  double value;
};

// prefix_mean, prefix_std, prefix_p10, prefix_p50, prefix_p90 of a series.
// Throws std::invalid_argument for an empty series.
std::array<NamedValue, 5> _stats(std::span<const double> values, std::string_view prefix);

// Percentile q (0..100) with linear interpolation between closest ranks;
// `sorted` ascending and non-empty.
double percentile_sorted(std::span<const double> sorted, double q);

// The symmetric Hann window of m points, 0.5 - 0.5 cos(2 pi k / (m - 1));
// the single value 1.0 for m = 1.
std::vector<double> symmetric_hann(std::size_t m);

// ---- Features ----

// The 139 feature values in the fixed key order of `feature_names()`.
struct FeatureRecord {
  std::array<double, N_FEATURES> values{};
  // The value under `name`; throws std::out_of_range (a missing key) when the record has none.
  double at(std::string_view name) const;
  nlohmann::ordered_json to_json() const;
};

// "mel00_mean", "mel00_std", ..., "onset_rate", the 40 summaries, "crest_db", "section_db_range".
const std::array<std::string, N_FEATURES>& feature_names();
// Index of a feature name, or -1.
int feature_index(std::string_view name);

// Features of mono [n] or frames x channels audio at `sr` (a 2-D view is mixed
// to the mean of its channels in its own element type). The frames are
// transformed one at a time, so memory stays linear in the number of frames,
// not in frames x frame length. Throws std::invalid_argument when fewer than
// two frames fit.
FeatureRecord spectral_features(const audio::SampleView& samples, double sr);
// The same over rows [first, first + count) of `samples`.
FeatureRecord spectral_features(const audio::SampleView& samples, std::size_t first, std::size_t count, double sr);

// ---- Model ----

struct Tree {
  std::vector<std::int64_t> feature, left, right;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> missing_left, leaf;
};

struct Model {
  std::vector<std::string> feature_names;
  double baseline = 0.0;
  std::vector<Tree> trees;
  // Position in the feature record of each model feature, -1 when the record has no such key.
  std::vector<int> record_index;
};

// Parses and checks model bytes: schema tag ("model_schema"), then the layout
// and every tree (lists of equal length, indices in range, every walk from the
// root ending at a leaf). Any failure other than the schema tag is
// EnergyV6Unavailable "model_unavailable" with the failure attached.
std::shared_ptr<const Model> parse_model(std::string_view bytes);

// The process-wide model of MODEL_FILE, loaded on first use; the file is read
// once and the digest and the trees come from the same bytes. A failed load is
// not remembered.
std::shared_ptr<const Model> _model();
// SHA-256 of MODEL_FILE's bytes (64 lower-case hex digits), remembered after
// the first success. Throws EnergyV6Unavailable "model_unavailable".
std::string model_sha256();

struct ModelOrigin {
  std::string kind = "audio";
  std::string engine{ENERGY_ENGINE};
  std::string model_sha256;
  nlohmann::ordered_json to_json() const;
};
ModelOrigin model_origin();

// Tree walk over a feature record. A model feature that the record lacks
// throws std::out_of_range.
double raw_prediction(const Model& model, const FeatureRecord& features);
double raw_prediction(const FeatureRecord& features);

// Raw rounded to a whole number (ties to even), clamped to 1..10. Throws
// std::domain_error for a non-finite raw.
double energy_level(double raw);
// Raw clamped to 1..10 (NaN gives 1.0), then rounded to one decimal.
double energy_value(double raw);

struct V6ModelResult {
  double energy = 0.0;
  double level = 0.0;
  double raw = 0.0;
  std::optional<std::array<double, 3>> profile;  // early, middle, late
  nlohmann::ordered_json to_json() const;
};

// The three consecutive row ranges (start, count) of the early, middle and
// late profile parts: as equal as possible, the first rows % 3 one row longer.
std::array<std::pair<std::size_t, std::size_t>, 3> profile_parts(std::size_t rows);

// The v6 energy of one track, or no value when the audio cannot be scored
// (another rate, fewer than MIN_SECONDS of rows, a non-finite sample). With
// `profile` and at least 90 s, also the energies of the three thirds.
std::optional<V6ModelResult> compute_energy_v6(const audio::SampleView& samples, double sr, bool profile = true);

// For tests: points MODEL_FILE elsewhere and empties the memos for as long as
// the object lives.
class ScopedModelFile {
 public:
  explicit ScopedModelFile(std::filesystem::path path);
  ~ScopedModelFile();
  ScopedModelFile(const ScopedModelFile&) = delete;
  ScopedModelFile& operator=(const ScopedModelFile&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace zelto_energy_v6
