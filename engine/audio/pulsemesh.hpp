// Beat grid phase and bar choice from onset envelopes. The tempo and first
// beat that the estimators deliver carry no beat phase of their own, so the
// phase is measured from the audio: combs of pulses across one beat period
// over a full-band and a low-band onset envelope, then the bar start among
// the four beats of the grid.
//
// Time conventions:
//  1. Envelope time: audio time t is read from an envelope at frame position
//     (t + center) * fps; `center` travels with the envelope (0.0 for the
//     built-in onset module, FRAME_CENTER for the outboard backend).
//  2. Audio time: every phase and first beat returned is in seconds from the
//     first sample given; beat k lies at first_beat + k * 60 / bpm.
//
// Unusable input (unreadable or out-of-range tempo, too short or silent
// audio) gives no value (std::nullopt), never an error.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"

namespace pulsemesh {

inline constexpr int SAMPLE_RATE = 22050;   // Hz of the audio the grid works on
inline constexpr int HOP = 512;             // default hop between onset frames
inline constexpr int N_FFT = 1024;          // window of every onset transform
inline constexpr double FRAME_CENTER = N_FFT / 2.0 / SAMPLE_RATE;  // 0.023219954648526078 s
inline constexpr double MAX_SECONDS = 60.0;  // longest stretch analysed, from the first sample
inline constexpr double MIN_SECONDS = 8.0;   // shortest prepared signal that gives an estimate
inline constexpr int PROBES = 96;            // default phase probes per beat period
inline constexpr double LOW_BAND_HZ = 200.0;  // cut-off of the low band

// Backend selector values ("auto" is the default; any other text works as
// "builtin" with correction 0.0 and never takes the joint path).
inline constexpr std::string_view BACKEND_AUTO = "auto";
inline constexpr std::string_view BACKEND_BUILTIN = "builtin";
inline constexpr std::string_view BACKEND_OUTBOARD = "outboard";

// ---- Outboard onset backend --------------------------------------------------
// An optional alternative onset-strength implementation. The product ships
// none: the default loader reports it missing, so "auto" is the built-in
// path. Tests install one with ScopedOutboardLoader.

// Onset strength of a signal: one value per frame at sr / hop frames per
// second, an event at time t showing at frame (t + FRAME_CENTER) * fps.
using OutboardOnset = std::function<std::vector<double>(std::span<const double> y, double sr, int hop, int n_fft)>;

// The backend is not there (code "outboard_unavailable"). Thrown by a
// loader (or by the backend itself when a part of it cannot be loaded).
class OutboardUnavailable : public errors::Error {
 public:
  OutboardUnavailable() : errors::Error("outboard_unavailable") {}
};

// Loads the backend; throws OutboardUnavailable when it is absent, anything
// else for another failure while loading.
using OutboardLoader = std::function<OutboardOnset()>;

// Installs `loader` process-wide while it lives (tests only); nests.
class ScopedOutboardLoader {
 public:
  explicit ScopedOutboardLoader(OutboardLoader loader);
  ~ScopedOutboardLoader();
  ScopedOutboardLoader(const ScopedOutboardLoader&) = delete;
  ScopedOutboardLoader& operator=(const ScopedOutboardLoader&) = delete;

 private:
  OutboardLoader previous_;
};

// ---- Envelopes (first half) -------------------------------------------------------

struct Envelope {
  std::vector<double> values;
  double fps = 0.0;  // sr / hop
};

// The envelope set: both bands, their frame rate and time correction.
struct EnvelopeSet {
  std::vector<double> full;
  std::vector<double> low;  // below LOW_BAND_HZ
  double fps = 0.0;
  double center = 0.0;  // 0.0 or FRAME_CENTER
};

// Mono (2-D: mean of the channels, in 64-bit), cut to the first
// round(MAX_SECONDS * sr) samples, divided by its largest magnitude. No
// value when empty, shorter than MIN_SECONDS after the cut, peak < 1e-8, or
// sr not finite and positive.
std::optional<std::vector<double>> _prepare(const audio::SampleView& y, double sr);

// Zero-phase brick-wall low-pass over the whole signal's spectrum: bins
// strictly above cutoff_hz zeroed. Returns the input unchanged for fewer
// than 8 samples or cutoff_hz <= 0.
std::vector<double> _low_pass(std::span<const double> y, double sr, double cutoff_hz);

// (envelope, sr / hop) from the outboard backend ("auto" when present,
// "outboard") or the built-in onset module. "outboard" while absent throws
// OutboardUnavailable.
Envelope _onset_envelope(std::span<const double> y, double sr, bool low_band = false, int hop = HOP,
                         std::string_view backend = BACKEND_AUTO);

// True when the outboard backend can be loaded.
bool _has_outboard();

// FRAME_CENTER for "auto"/"outboard" when the outboard backend is present, else 0.0.
double _onset_center(std::string_view backend);

// Both envelopes of prepared samples (separate path; or one transform when
// `joint` and the built-in backend is in use). No value on any failure
// except running out of memory (std::bad_alloc passes), or when an envelope
// has fewer than 16 frames.
std::optional<EnvelopeSet> _envelopes(std::span<const double> samples, double sr, int hop = HOP,
                                      std::string_view backend = BACKEND_AUTO, bool joint = false);

// (values - min) / (max - min) when that span is above 0, else values * 0.0
// (IEEE rules: infinities and NaN propagate). Throws std::invalid_argument
// for an empty input.
std::vector<double> _normalise(std::span<const double> values);

// ---- Phase and bar (second half) -----------------------------------------------------

// Mean envelope value (linear interpolation) on the pulses offset_sec +
// k * period_sec (at most 4000, read at frame (t + center) * fps, inside
// [0, n - 1)); -infinity for fewer than 4 frames or pulses, or period <= 0.
double _comb_score(std::span<const double> env, double fps, double offset_sec, double period_sec,
                   double center = FRAME_CENTER);

struct PhaseOptions {
  int probes = PROBES;  // at least 1
  int hop = HOP;
  std::string_view backend = BACKEND_AUTO;
  const std::vector<double>* _samples = nullptr;  // prepared samples, when already made
  const EnvelopeSet* _envs = nullptr;              // envelope set, when already made
  bool joint = false;
};

// Beat phase in seconds, in [0, 60 / bpm); no value for a bpm or sr that is
// not finite (NaN stands for a value that cannot be read as a number), a bpm
// outside 20.0 .. 300.0, or missing samples or envelopes.
// Use as refine_phase(y, sr, bpm) or refine_phase(y, sr, bpm, {.probes = 48}).
std::optional<double> refine_phase(const audio::SampleView& y, double sr, double bpm,
                                   const PhaseOptions& options = {});

struct BarOptions {
  std::optional<double> engine_first_beat{};  // anchor in seconds; NaN or infinite is ignored
  int hop = HOP;
  std::string_view backend = BACKEND_AUTO;
  const std::vector<double>* _samples = nullptr;
  const EnvelopeSet* _envs = nullptr;
  bool joint = false;
};

// Bar class 0..3: the beat, counted from `phase`, that starts the bar. An
// anchor decides by snapping to the nearest grid beat (ties to even, modulo
// 4); otherwise the low-band comb over whole bars, 0 when samples or
// envelopes are missing. Throws std::domain_error for a bpm of 0, and for
// an infinite bpm with an anchor (a beat period of 0). Callers validate the
// tempo first (apply_grid does, through refine_phase).
int choose_bar_phase(const audio::SampleView& y, double sr, double phase, double bpm, const BarOptions& options = {});

// The grid record, keys in this order.
struct GridRecord {
  double first_beat = 0.0;  // beat_phase + bar_phase * 60 / tempo_bpm
  double beat_phase = 0.0;  // in [0, 60 / tempo_bpm)
  int bar_phase = 0;        // 0..3
  double tempo_bpm = 0.0;
};

// {"first_beat", "beat_phase", "bar_phase", "tempo_bpm"} in that order.
nlohmann::ordered_json to_json(const GridRecord& grid);

struct GridOptions {
  std::optional<double> engine_first_beat{};
  int hop = HOP;
  std::string_view backend = BACKEND_AUTO;
  bool joint = false;
};

// Phase and bar for one track from one preparation and one envelope set; no
// value where refine_phase gives none.
std::optional<GridRecord> apply_grid(const audio::SampleView& y, double sr, double bpm,
                                     const GridOptions& options = {});

}  // namespace pulsemesh
