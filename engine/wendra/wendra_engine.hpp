// The tempo side of the second analysis engine. The BPM estimator's tempo
// (candidate A) is weighed against its 3/4 relative (candidate B, the same
// track read in the other metre) by which pulse train stands out more above
// the track's average onset strength, and the winner is folded by octaves
// into [78, 156). A stand-alone file entry adds the beat and bar grid.
//
// Refusals are values (no tempo with a reason, or an error record), never
// errors; errors are kept for broken input the caller must not pass (an
// infinite tempo).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pulsemesh.hpp"
#include "audio/sample_view.hpp"
#include "core/errors.hpp"

namespace wendra_engine {

inline constexpr std::string_view VERSION = "1.0.0";
inline constexpr std::string_view ENGINE = "zelto-wendra/1.0.0";
inline constexpr std::string_view BPM_ENGINE = "zelto-wendra-1";
inline constexpr int BPM_FIELD_VERSION = 20;
inline constexpr int POLICY_REVISION = 1;
inline constexpr double TEMPO_LO = 78.0;
inline constexpr double TEMPO_HI = 156.0;
inline constexpr std::string_view ONSET_BACKEND = pulsemesh::BACKEND_BUILTIN;
inline constexpr double RATIO_43 = 4.0 / 3.0;
inline constexpr int PROBES = pulsemesh::PROBES;
inline constexpr int MIN_HITS = 8;
inline constexpr int FOLD_STEPS = 8;
inline constexpr double LOW_BAND_WEIGHT = 0.75;
inline constexpr double MIN_DEVIATION = 1e-12;
inline constexpr double B_MIN_BPM = 30.0;
inline constexpr double B_MAX_BPM = 260.0;

// A tempo as callers hand it over: a number, text that may read as one, or
// nothing. Text that does not read as a number holds no value.
class TempoValue {
 public:
  TempoValue() = default;
  TempoValue(std::nullopt_t) {}
  TempoValue(double v) : value_(v), given_(true) {}
  TempoValue(int v) : value_(static_cast<double>(v)), given_(true) {}
  TempoValue(std::string_view text);
  TempoValue(const char* text) : TempoValue(std::string_view(text)) {}
  TempoValue(std::optional<double> v) : value_(v), given_(v.has_value()) {}

  // The number, or no value when nothing was given or the text is no number.
  const std::optional<double>& number() const { return value_; }
  bool given() const { return given_; }

 private:
  std::optional<double> value_;
  bool given_ = false;
};

// The division of a period by an infinite tempo: the metre decision cannot
// weigh a pulse train of period 0. Code "division_by_zero".
class DivisionByZero : public errors::Error {
 public:
  explicit DivisionByZero(const std::string& what) : errors::Error("division_by_zero", what) {}
};

// (tempo or no value, reason).
struct TempoDecision {
  std::optional<double> tempo;
  std::string reason;
  bool operator==(const TempoDecision&) const = default;
};

struct BpmOrigin {
  std::string kind = "audio";
  std::string engine{BPM_ENGINE};
  int policy_revision = POLICY_REVISION;
};
nlohmann::ordered_json to_json(const BpmOrigin& origin);
BpmOrigin bpm_origin();

// ---- Tempo policy and fold ----------------------------------------------------------

// Octave fold into [lo, hi) in at most 8 doublings or halvings; no value for
// junk, a non-finite value or one at most 0.
std::optional<double> fold_tempo(const TempoValue& bpm, double lo = TEMPO_LO, double hi = TEMPO_HI);

struct PolicyEnvelopes {
  std::vector<double> env;  // full band
  std::vector<double> low;  // below 200 Hz
};

// Both onset envelopes of mono samples with the engine's own onset backend.
PolicyEnvelopes _policy_envelopes(std::span<const float> y, double sr);

// The engine's tempo: (no value, "unsupported_rate") unless sr is 22,050 Hz,
// (no value, "empty") without samples, else the metre decision. A 2-D view
// is averaged over its channels first. Throws DivisionByZero for an
// infinite bpm_in.
TempoDecision policy_tempo(const TempoValue& bpm_in, const audio::SampleView& y, double sr);

// ---- Comb salience and metre decision ----------------------------------------------------------

// Mean of `env` (linear interpolation) on the pulses offset + FRAME_CENTER +
// k * period inside the frame range; no value for too few pulses.
std::optional<double> _comb_mean(std::span<const double> env, double fps, double offset, double period,
                                 int min_hits = MIN_HITS);

// Best-phase comb of `period` over both envelopes, in standard deviations of env.
std::optional<double> salience(std::span<const double> env, std::span<const double> low, double period);

// A against B = A's tempo x 3/4 (through the periods), folded.
TempoDecision choose_metre(const TempoValue& bpm_in, std::span<const double> env, std::span<const double> low,
                           double ratio = RATIO_43);

// ---- File entry ------------------------------------------------------------------------------

// Where the file entry takes its grid from: how many seconds it analyses and
// the beat grid itself (pulsemesh by default).
struct GridProvider {
  double max_seconds = pulsemesh::MAX_SECONDS;
  std::function<std::optional<pulsemesh::GridRecord>(const audio::SampleView& y, double sr, double bpm,
                                                     std::optional<double> engine_first_beat,
                                                     std::string_view backend)>
      apply_grid;
};
GridProvider default_grid_provider();

struct EngineResult {
  double bpm = 0.0;
  std::string tempo_reason;
  double first_beat = 0.0;
  double beat_phase = 0.0;
  int bar_phase = 0;
  std::string engine{ENGINE};
};

// {"error"}, {"error", "reason"} or {"error", "bpm", "tempo_reason"}.
struct EngineError {
  std::string error;
  std::optional<std::string> reason;
  std::optional<double> bpm;
  std::optional<std::string> tempo_reason;
};

using AnalyzeAnswer = std::variant<EngineResult, EngineError>;
nlohmann::ordered_json to_json(const EngineResult& r);
nlohmann::ordered_json to_json(const EngineError& r);
nlohmann::ordered_json to_json(const AnalyzeAnswer& r);

// The first max_seconds of the standard decode, mono, and its rate.
std::pair<std::vector<float>, double> _load_audio(const std::filesystem::path& path, double max_seconds);

// Decode, metre decision and grid for one file; decode failures become the
// record {"error": "<type>: <message>"}.
AnalyzeAnswer analyze(const std::filesystem::path& path, const TempoValue& bpm_in = {},
                      std::optional<double> bar_anchor = std::nullopt,
                      const GridProvider& grid_module = default_grid_provider());

}  // namespace wendra_engine
