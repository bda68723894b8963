// The learned BPM ranker: onset envelopes in five frequency bands, tempo
// candidates from their autocorrelation peaks and from fixed ratios of the
// estimator's tempo, a fixed 182-value feature row per candidate, a tree model
// read from `bpm-v6.json` (checked against its digest), and the conservative
// pulse checks that decide whether a candidate may replace the estimator's
// tempo.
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

#include <Eigen/Core>

#include "core/errors.hpp"
#include "tempo/zelto_bpm.hpp"

namespace zelto_bpm_rank {

inline constexpr double MINIMUM_RANK_SCORE = 0.9;
inline constexpr double SPARSE_RANK_SCORE = 0.8;
inline constexpr double MAXIMUM_SPARSE_DENSITY = 0.08;
inline constexpr double ESTABLISHED_PULSE_STABILITY = 0.2;
inline constexpr double MINIMUM_RELATIVE_STABILITY = 0.75;

// SHA-256 of the shipped `models/bpm-v6.json`.
inline constexpr std::string_view MODEL_SHA256 = "e576de4153daf08b3ee75b823e91c8266ebde39d0f6479a8a72fe0bc21281672";
inline constexpr std::string_view MODEL_FILE_NAME = "bpm-v6.json";
inline constexpr std::string_view MODEL_FORMAT = "zelto-bpm-rank-forest@1";  // the file's "format"

// The ranker's tuning table.
struct Parameters {
  std::array<std::array<int, 2>, 5> bands{{{30, 110}, {110, 250}, {250, 1000}, {1000, 4000}, {4000, 10000}}};
  double frame_seconds = 0.046;
  double hop_seconds = 0.01;
  double low_bpm = 60.0;
  double high_bpm = 190.0;
  double minimum_band_power = 0.0001;
  double peak_floor = 0.05;
  int max_free_peaks = 8;
  std::array<double, 7> ratios{0.5, 2.0 / 3.0, 0.75, 1.0, 4.0 / 3.0, 1.5, 2.0};
  int phase_bins = 24;
  std::array<double, 10> probe_ratios{1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 1.0, 4.0 / 3.0, 1.5, 2.0, 3.0, 4.0};
};
inline constexpr Parameters PARAMETERS{};

inline constexpr int kFeatureCount = 182;

// Failures of the model file and of the feature rows. Codes: "value_error"
// (checksum mismatch, changed schema or "format", non-finite features, a
// model without trees, a probability or score outside 0 to 1, a threshold
// that is not finite), "lookup_error" (a key, node or feature index the
// model lacks), "type_error" (a model value of the wrong kind),
// "parse_error" (not JSON, or a number JSON cannot hold).
class RankError : public errors::Error {
 public:
  using errors::Error::Error;
};

// Row-major matrix: rows are bands, columns are envelope frames or lags.
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// ---- Multiband onset envelopes ----

struct EnvelopeSet {
  Matrix env;                             // 5 × T, values in [0, 3]
  double rate = 0.0;                      // envelope frames per second
  std::vector<double> global_features;    // 29 summary values
  std::vector<std::string> global_names;  // their names
};

// Throws std::invalid_argument when `body` is shorter than one frame.
EnvelopeSet _envelopes(std::span<const double> body, double sr);

// Unbiased autocorrelation of every row over all lags, lag 0 normalised to 1.
Matrix _acf(const Matrix& env);

// ---- Tempo peak candidates ----

// Local maxima of `corr` between the lags of 190 and 60 BPM, strongest first,
// refined by a parabola, without near duplicates; at most `limit` of them.
std::vector<double> _peak_tempos(std::span<const double> corr, double rate, int limit);

// ---- Candidate features ----

// The value of `row` at a fractional lag: linear between neighbours, clamped
// to the first and last lag; NaN for an empty row or a NaN lag.
double read_at_lag(std::span<const double> row, double lag);

// What every candidate row reads, prepared once per track.
struct CandidateContext {
  Matrix env;
  double rate = 0.0;
  Matrix corr;
  std::array<Matrix, 3> window_corr;
  double primary = 0.0;
};

// The largest value of each row within ±35 ms of every frame.
Matrix local_max_envelope(const Matrix& env, double rate);

struct FeatureRow {
  std::vector<double> values;
  std::vector<std::string> names;
};

// The 93 candidate-level features of one candidate tempo.
FeatureRow candidate_row(const CandidateContext& ctx, const Matrix& nearby, double tempo);

// The full 182-name schema, in order.
const std::vector<std::string>& feature_schema();

struct Evidence {
  zelto_bpm::TempoRecord baseline;
  std::vector<double> candidates_bpm;           // ascending, never empty
  std::vector<std::vector<double>> features;    // one 182-value row per candidate
  std::vector<std::string> feature_names;       // the schema
  std::array<double, 2> analysis_interval_seconds{};
};

// The ranker's evidence for one track, or nothing when the estimator finds
// no tempo. Throws RankError "Nonfinite features" for a non-finite row.
std::optional<Evidence> extract(const zelto_bpm::SampleView& y, double sr);

// ---- Attack grid ----

struct AttackGrid {
  double bpm = 0.0;
  double uniform_intervals = 0.0;
  double interval_cv = 0.0;
  double span_coverage = 0.0;
  std::int64_t attack_count = 0;

  nlohmann::ordered_json to_json() const;
};

// An evenly spaced train of low-frequency attacks over the body, or nothing.
// Throws std::invalid_argument when the body gives fewer than two frames.
std::optional<AttackGrid> attack_grid(std::span<const double> body, double sr);

// ---- Tree model ----

struct Tree {
  std::vector<std::int64_t> left;
  std::vector<std::int64_t> right;
  std::vector<std::int64_t> feature;
  std::vector<double> threshold;
  std::vector<double> positive_probability;
};

struct TreeModel {
  std::vector<std::string> feature_names;
  std::vector<Tree> trees;
  double minimum_score = 0.0;
  double minimum_margin = 0.0;
};

// `<models folder>/bpm-v6.json`.
std::filesystem::path model_path();

// Reads and checks one model file: digest first ("BPM model checksum
// mismatch"), then JSON, then the format and the trees (every index inside
// its array, every walk from the root reaching a leaf). No caching.
std::shared_ptr<const TreeModel> load_model(const std::filesystem::path& path, std::string_view expected_sha256);

// Parses and checks model JSON text (no digest check).
TreeModel parse_model(std::string_view json_text);

// The process-wide model: loaded from `model_path()` on first success and
// kept; a failed load is not remembered.
std::shared_ptr<const TreeModel> model();

// Points `model()` at another file and digest for its lifetime, with an
// empty cache on entry and exit (tests).
class ScopedModelSource {
 public:
  ScopedModelSource(std::filesystem::path path, std::string expected_sha256);
  ~ScopedModelSource();
  ScopedModelSource(const ScopedModelSource&) = delete;
  ScopedModelSource& operator=(const ScopedModelSource&) = delete;
};

// Mean leaf probability over the trees for every row (rows are compared in
// single precision; NaN goes right).
std::vector<double> forest_scores(const std::vector<std::vector<double>>& features, const TreeModel& model);

// The model's proposal: the baseline record (version 6) with the best
// candidate's tempo when it clears "minimum_score" and "minimum_margin".
struct Proposal {
  zelto_bpm::TempoRecord record;
  nlohmann::ordered_json research;
  std::vector<double> scores;
};

std::optional<Proposal> select(const std::optional<Evidence>& evidence, const TreeModel& model);

// ---- Evidence selection and entry ----

// The attack grid, the accepted proposal or the estimator's tempo, as the
// ranked record ("bpm_ver" 6 with its "research"), or nothing.
std::optional<zelto_bpm::TempoRecord> select_evidence(const std::optional<Evidence>& evidence,
                                                      const std::optional<AttackGrid>& grid,
                                                      const TreeModel& learned_model);

// The ranked BPM record of a track or stretch, or nothing. `hint_bpm` is
// accepted and never read.
std::optional<zelto_bpm::TempoRecord> compute_ranked_bpm(const zelto_bpm::SampleView& y, double sr,
                                                         std::optional<double> hint_bpm = std::nullopt);

}  // namespace zelto_bpm_rank
