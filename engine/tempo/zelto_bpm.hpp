// Audio-only BPM estimation: the analysed body of a track, its onset
// envelope, the pulse evidence gate, the autocorrelation tempo estimator with
// its refinements, octave folding with a rational alternative, and the public
// entry that lets the learned ranker pick the final tempo.
#pragma once

#include "core/binding_slot.hpp"
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"

namespace zelto_bpm {

inline constexpr double MIN_BPM = 60.0;
inline constexpr double MAX_BPM = 190.0;
inline constexpr double SKIP_INTRO_SEC = 15.0;
inline constexpr double BODY_WINDOW_SEC = 45.0;
inline constexpr double FALLBACK_START_SEC = 3.0;
inline constexpr double MIN_BODY_SEC = 8.0;
inline constexpr std::array<double, 5> RATIONAL_ALT_RATIOS{2.0, 1.5, 4.0 / 3.0, 2.0 / 3.0, 0.75};
inline constexpr double RATIONAL_ALT_FLOOR = 0.25;
inline constexpr double RATIONAL_WIN_MARGIN = 1.05;
// Field version of every BPM value this estimator hands out.
inline constexpr int BPM_FIELD_VERSION = 7;

// Samples as a caller holds them: mono, or samples × channels.
using SampleView = audio::SampleView;

// A mono signal in double precision (a sub-range shares its storage).
class MonoSignal {
 public:
  MonoSignal() = default;
  explicit MonoSignal(std::vector<double> samples);

  std::span<const double> samples() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const double& operator[](std::size_t i) const { return view_[i]; }
  MonoSignal sub(std::size_t offset, std::size_t count) const;

 private:
  std::shared_ptr<const std::vector<double>> storage_;
  std::span<const double> view_;
};

// Rows `begin` up to `end` (clipped to the length) of a view, copied with the
// view's element type and dimensionality.
class RowCut {
 public:
  RowCut(const SampleView& y, std::size_t begin, std::size_t end);
  RowCut(const RowCut&) = delete;
  RowCut& operator=(const RowCut&) = delete;
  const SampleView& view() const { return view_; }

 private:
  std::vector<float> f32_;
  std::vector<double> f64_;
  SampleView view_;
};

// The tempo record. Keys leave the engine in this order: "bpm", "bpm_alt",
// "bpm_source", "bpm_conf", "bpm_ver", "first_beat", then "research" (the
// ranker's decision detail) and "rhythm" (the beat tracker's record) when
// present.
struct TempoRecord {
  double bpm = 0.0;
  std::optional<double> bpm_alt;  // null when nothing qualifies
  std::string bpm_source = "audio";
  double bpm_conf = 0.0;
  int bpm_ver = 5;
  double first_beat = 0.0;
  std::optional<nlohmann::ordered_json> research;
  std::optional<nlohmann::ordered_json> rhythm;

  nlohmann::ordered_json to_json() const;
};

// Small statistics shared by the tempo modules (arithmetic as the tempo
// rules state it: medians of even counts average the two middle values,
// standard deviations divide by the count, percentiles interpolate linearly
// between closest ranks).
namespace stats {
double mean(std::span<const double> x);
double pstd(std::span<const double> x);
double median(std::span<const double> x);
double percentile(std::span<const double> x, double p);
// Index of the first maximum; 0 for an empty range. NaN never wins.
std::size_t argmax(std::span<const double> x);
// Nearest integer, exact halves to even.
long long round_even(double x);
// Symmetric Hann window of n points (zero at both ends; 1.0 for n = 1).
std::vector<double> hann(std::size_t n);
// Smallest power of two that is at least 2n (2 for n <= 1): the zero-padded
// transform size of a linear autocorrelation of n values.
std::size_t acf_size(std::size_t n);
}  // namespace stats

// ---- Analysis window and onset envelope ----

// `y` as one channel of doubles: the mean over channels for 2-D input.
MonoSignal _as_mono(const SampleView& y);

// Rows `offset` .. `offset + count - 1` of `y` as mono doubles, every value
// divided by `divisor` before the channels are averaged.
std::vector<double> mono_rows(const SampleView& y, std::size_t offset, std::size_t count, double divisor = 1.0);

// Where the body window of a track of `rows` samples lies: its first row and
// row count, and its start in seconds. `present` is false when there is no
// usable body (the start still says where it would begin). Throws
// std::invalid_argument for a rate that is not finite.
struct BodyRange {
  bool present = false;
  std::size_t offset = 0;
  std::size_t count = 0;
  double start = 0.0;
};
BodyRange body_range(std::size_t rows, double sr);

struct BodyWindow {
  std::optional<MonoSignal> body;  // absent when the track is too short
  double start = 0.0;              // where the body begins, in seconds
};

// The analysed stretch: 45 s after a 15-s intro, else from 3 s to the end,
// else the whole track; absent when shorter than 8 s. Throws
// std::invalid_argument for a rate that is not finite.
BodyWindow select_body_window(const SampleView& y, double sr);

struct SpectralFlux {
  std::vector<double> flux;  // one value per transition between frames
  int hop = 256;
  double relative_change = 0.0;
};

// Half-wave rectified spectral flux of Hann-windowed frames (no padding),
// with the mean flux relative to the mean frame magnitude. `sr` is unused.
SpectralFlux _spectral_flux(std::span<const double> y, double sr, int n_fft = 1024, int hop = 256);

struct OnsetEnvelope {
  std::vector<double> flux;
  int hop = 256;
};

OnsetEnvelope _onset_envelope(std::span<const double> y, double sr, int n_fft = 1024, int hop = 256);

// ---- Pulse evidence gate ----

// Linear (not circular) autocorrelation, not normalised: r[k] = sum of x[i]·x[i+k].
std::vector<double> _linear_acf(std::span<const double> envelope);

// The normalised autocorrelation of the detrended envelope (1.0 at lag 0),
// or absent when the body is stationary or has no periodicity in the tempo range.
std::optional<std::vector<double>> _pulse_evidence(std::span<const double> body, double sr,
                                                   std::span<const double> envelope, int hop);

// ---- Lag interpolation, harmonic confidence and period refinement ----

double _parabolic_lag(std::span<const double> acf, double peak_index);
double _harmonic_lag_conf(std::span<const double> acf, double lag, double peak, std::span<const double> search);
double _refine_period(std::span<const double> acf, double lag, double peak);

// ---- Folding, rational alternative and hint ----

// (folded BPM rounded to two decimals, fold sibling or null).
std::pair<double, std::optional<double>> _fold_bpm(double raw, std::optional<double> family_raw = std::nullopt);
std::optional<double> _rational_bpm_alt(std::span<const double> acf, double lag, double peak, double primary,
                                        std::optional<double> fold_alt);
// (primary unchanged, alternative): a hint twice or half the primary fills the alternative.
std::pair<double, std::optional<double>> _apply_hint(double primary, std::optional<double> alt,
                                                     std::optional<double> hint_bpm);

// ---- Autocorrelation tempo estimator ----

// The audio-only tempo record ("bpm_ver" 5), or null for unusable, short,
// silent, stationary or aperiodic input.
std::optional<TempoRecord> _compute_bpm_v5(const SampleView& y, double sr,
                                           std::optional<double> hint_bpm = std::nullopt);

// ---- Entry ----

// The beat tracker's answer for a signal, its rate and an anchor tempo: a
// "zelto.rhythm@1" record whose "beats" hold at least one beat with "time",
// or null when no beat path is found.
using AnalyzeRhythmFn =
    std::function<std::optional<nlohmann::ordered_json>(const SampleView& y, double sr, double anchor_bpm)>;
using ComputeRankedBpmFn = std::function<std::optional<TempoRecord>(const SampleView& y, double sr)>;

// The two collaborators the entry binds at each call. An empty function is
// a collaborator that is not available: the entry then fails before any work.
struct Collaborators {
  ComputeRankedBpmFn compute_ranked_bpm;
  AnalyzeRhythmFn analyze_rhythm;
};

// The bindings in force (a copy, taken under a lock).
Collaborators collaborators();

// The slot holding the bindings; ScopedCollaborators replaces them for its
// lifetime (tests).
binding_slot::Slot<Collaborators>& collaborator_slot();
using ScopedCollaborators = binding_slot::Scoped<Collaborators, &collaborator_slot>;

// The track's tempo record at field version 7: the ranker's choice over the
// first 90 s (or up to three 45-s windows of a longer track when that gives
// nothing), the hint applied to the alternative, and with `include_grid` the
// beat tracker's record under "rhythm" with its first beat. Null when no
// tempo is found. Throws errors::Error "module_unavailable" when a
// collaborator is not bound.
std::optional<TempoRecord> compute_zelto_bpm(const SampleView& y, double sr,
                                             std::optional<double> hint_bpm = std::nullopt,
                                             bool include_grid = true);

}  // namespace zelto_bpm
