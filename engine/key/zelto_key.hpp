// The profile key estimator (key field version 4): a harmonic/percussive
// separated, tuning-corrected chroma of three positions of the track's body,
// scored against the Krumhansl and Temperley key profiles; plus the estimate
// from separate excerpts and the late relative-mode consensus.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"

namespace zelto_key {

inline constexpr int KEY_FIELD_VERSION = 4;
inline constexpr double SKIP_INTRO_SEC = 15.0;
inline constexpr double BODY_WINDOW_SEC = 45.0;
inline constexpr double FALLBACK_START_SEC = 3.0;
inline constexpr double MIN_BODY_SEC = 8.0;
inline constexpr int N_SEGMENTS = 3;
inline constexpr int HPSS_KERNEL = 31;

inline constexpr std::array<std::string_view, 12> KEY_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                               "F#", "G",  "G#", "A",  "A#", "B"};

using Profile = std::array<double, 12>;
inline constexpr Profile MAJOR_PROFILE = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr Profile MINOR_PROFILE = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
inline constexpr Profile TEMPERLEY_MAJOR = {5.0, 2.0, 3.5, 2.0, 4.5, 4.0, 2.0, 4.5, 2.0, 3.5, 1.5, 4.0};
inline constexpr Profile TEMPERLEY_MINOR = {5.0, 2.0, 3.5, 4.5, 2.0, 4.0, 2.0, 4.5, 3.5, 2.0, 1.5, 4.0};

struct ProfilePair {
  std::string_view name;
  Profile major;
  Profile minor;
};
inline constexpr std::array<ProfilePair, 2> PROFILE_SET = {{
    {"krumhansl", MAJOR_PROFILE, MINOR_PROFILE},
    {"temperley", TEMPERLEY_MAJOR, TEMPERLEY_MINOR},
}};

inline constexpr double TUNING_NO_SHIFT_CENTS = 12.0;
inline constexpr double BASS_MIN_HZ = 50.0;
inline constexpr double BASS_MAX_HZ = 250.0;
inline constexpr double FULL_BAND_VOTE_WEIGHT = 1.0;
inline constexpr double BASS_VOTE_WEIGHT = 0.5;
inline constexpr double RELATIVE_MODE_RATIO = 0.7;

// Transform defaults.
inline constexpr int DEFAULT_N_FFT = 4096;
inline constexpr int DEFAULT_HOP = 2048;
// Band of the tuning estimate and of the full-band chroma.
inline constexpr double CHROMA_MIN_HZ = 50.0;
inline constexpr double CHROMA_MAX_HZ = 5000.0;
// Confidence limits.
inline constexpr double MIN_CONFIDENCE = 0.25;
inline constexpr double MAX_CONFIDENCE = 0.7;

inline constexpr std::string_view MAJOR = "major";
inline constexpr std::string_view MINOR = "minor";

// The key result record shared by both estimators. Written out as JSON in
// the field order below; "origin" (v6 only) and "camelot_alt" only when set.
struct KeyOrigin {
  std::string kind;
  std::string engine;
  std::string model_sha256;
  bool operator==(const KeyOrigin&) const = default;
};

struct KeyResult {
  std::string key;   // "F# minor"
  std::string mode;  // "major" / "minor"
  std::string camelot;
  std::string key_source = "audio";
  double key_conf = 0.0;
  int key_ver = KEY_FIELD_VERSION;
  std::optional<KeyOrigin> origin;
  std::optional<std::string> camelot_alt;

  nlohmann::ordered_json to_json() const;
  bool operator==(const KeyResult&) const = default;
};

// Spectrogram: rows are frequency bins, columns are frames.
using Spectrogram = Eigen::MatrixXd;
using Chroma = std::array<double, 12>;

// A candidate key: tonic pitch class (0 = C) and mode word.
struct Candidate {
  int pc = 0;
  std::string_view mode;
  bool operator==(const Candidate&) const = default;
};

// A map that remembers the order of first insertion; the largest entry is the
// first inserted among equals.
template <class Key>
class OrderedWeights {
 public:
  using Entry = std::pair<Key, double>;

  void add(const Key& key, double w) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second += w;
        return;
      }
    }
    entries_.emplace_back(key, w);
  }
  const double* find(const Key& key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  const Entry* max_entry() const {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      if (best == nullptr || e.second > best->second) best = &e;
    }
    return best;
  }
  double sum() const {
    double s = 0.0;
    for (const auto& e : entries_) s += e.second;
    return s;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

using WeightMap = OrderedWeights<Candidate>;
using VoteMap = OrderedWeights<std::string>;

// ---- Spectral front end --------------------------------------------------

// Mono samples as doubles: a mono view converted, samples x channels mixed
// to the mean of each sample's channels.
std::vector<double> as_mono(const audio::SampleView& y);

// The analysed body: 45 s after the first 15 s, else everything from 3 s on,
// else the whole signal; no value when `sr` <= 0 or the body is shorter than
// 8 s. Mixes to mono first.
std::optional<std::vector<double>> select_body_window(const audio::SampleView& y, double sr);

struct Stft {
  Spectrogram magnitudes;            // (n_fft/2 + 1) x frames, magnitudes
  std::vector<double> freqs;  // Hz per bin
};

// Magnitude spectrogram of Hann-windowed, uncentred frames.
Stft stft_mag(std::span<const double> y, double sr, int n_fft = DEFAULT_N_FFT, int hop = DEFAULT_HOP);

// Running median of odd length along `axis` (0: down each column, 1: along
// each row), edges replicated; a window that covers a whole line gives that
// line's median everywhere.
Eigen::MatrixXd median_filter(const Eigen::MatrixXd& arr, int size, int axis);
// One-dimensional form.
std::vector<double> median_filter(std::span<const double> arr, int size);

// Harmonic part of a spectrogram by the soft median-filter mask.
Spectrogram fitzgerald_harmonic(const Spectrogram& mag);

// Global detune in cents (0.0 below 12 cents).
double estimate_tuning_cents(const Spectrogram& magnitudes, std::span<const double> freqs);
// Form over one magnitude per bin.
double estimate_tuning_cents(std::span<const double> mag, std::span<const double> freqs);

// ---- Chroma and segments -------------------------------------------------

// Chroma of a spectrogram (summed over frames) or of per-bin magnitudes; no
// value when nothing lies in the band, the band is silent or the result is flat.
std::optional<Chroma> spec_to_chroma(const Spectrogram& mag, std::span<const double> freqs, double shift_cents = 0.0,
                                     double lo_hz = CHROMA_MIN_HZ, double hi_hz = CHROMA_MAX_HZ);
std::optional<Chroma> spec_to_chroma(std::span<const double> mag, std::span<const double> freqs,
                                     double shift_cents = 0.0, double lo_hz = CHROMA_MIN_HZ,
                                     double hi_hz = CHROMA_MAX_HZ);

// Chroma of the 50-250 Hz band.
std::optional<Chroma> bass_chroma(const Spectrogram& magnitudes, std::span<const double> freqs, double shift_cents = 0.0);

struct ChromaResult {
  std::optional<Chroma> chroma;  // of the harmonic part, else of the raw spectrogram
  Spectrogram magnitudes;              // raw magnitudes
  std::vector<double> freqs;
};
ChromaResult chroma(std::span<const double> y, double sr, double shift_cents = 0.0, int n_fft = DEFAULT_N_FFT,
                    int hop = DEFAULT_HOP);

// `n` contiguous segments (the last holds the remainder), or the whole body
// when it is shorter than `n` samples. Views into `body`.
std::vector<std::span<const double>> nonoverlap_segments(std::span<const double> body, int n = N_SEGMENTS);

// ---- Profile scoring -----------------------------------------------------

// Pearson correlation of two 12-vectors, limited to [-1, 1]; NaN when either
// has no variance.
double pearson(const Chroma& a, const Profile& b);

WeightMap profile_weights(const Chroma& chroma);
WeightMap combined_candidate_weights(const std::optional<Chroma>& chroma_full, const std::optional<Chroma>& chroma_bass);
WeightMap ks_only_weights(const std::optional<Chroma>& chroma);

// ---- Decision ------------------------------------------------------------

// The votes that the positions of one track cast.
struct Votes {
  VoteMap vote;       // combined profile set, best candidate per position
  VoteMap ks_vote;    // Krumhansl profiles alone
  std::vector<std::pair<std::string, Candidate>> vote_meta;  // code -> candidate, first entry kept
  WeightMap all_weights;  // every position's combined weights summed
};

// Adds one position's vote (its combined weights and full-band chroma).
void cast_position_vote(Votes& votes, const WeightMap& weights, const std::optional<Chroma>& chroma_full);

// The record from the votes of all positions; no value when nothing voted.
std::optional<KeyResult> key_from_votes(const Votes& votes);

// numerator / total limited to [0.25, 0.7]; a ratio that is not a number
// gives the lowest confidence.
double bounded_confidence(double numerator, double total);

std::optional<std::string> stabilize_primary(const VoteMap& combined_vote, const VoteMap& ks_vote);
std::optional<std::string> choose_camelot_alt(const VoteMap& vote, std::string_view primary);
std::optional<std::string> relative_camelot(std::optional<std::string_view> camelot);

// ---- Public estimators ---------------------------------------------------

// The key of decoded samples (mono, or samples x channels).
std::optional<KeyResult> compute_zelto_key(const audio::SampleView& y, double sr);

// The key from separate mono excerpts (each at least 8 s, all finite).
std::optional<KeyResult> compute_zelto_key_multisegment(std::span<const std::vector<float>> segments, double sr);

// Switches `primary` to its relative alternative when both late windows name
// it; otherwise returns `primary` unchanged. Empty texts count as missing.
std::optional<KeyResult> apply_late_relative_consensus(const std::optional<KeyResult>& primary,
                                                       std::span<const std::optional<KeyResult>> late_results);

}  // namespace zelto_key
