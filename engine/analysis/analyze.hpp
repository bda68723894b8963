// The analysis of one track: `analyze_track` turns an audio file into a track
// record from its file name, its tags, the DJ programs' libraries and the
// chosen audio engine ("auto", "wendra", "categorical") under the caller's
// source policy, stamping each value with its field version and origin. Below
// it sit the field functions that the two-phase analysis also uses: the one
// shared decode of a track (mono, 22,050 Hz), the BPM of the categorical and
// the second engine, the key with its fallback, energy and danceability, the
// first-beat refinement and the checks that decide whether a cached value may
// be reused.
//
// `analyze_track` takes its collaborators from the facade `keyhub` at the
// start of every call, so a replacement installed there is used by the next
// analysis. The module keeps no mutable state: every function may run on
// several threads at once, each on its own track. A cancellation
// (AnalysisInterrupted) and a decode failure (pcmgate::PcmgateError) always
// reach the caller unchanged; they are never turned into a failure record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"
#include "energy/zelto_energy.hpp"
#include "key/zelto_key.hpp"
#include "tempo/zelto_bpm.hpp"

namespace analyze {

// Text-keyed records exchanged by the analysis functions (key order kept).
using Record = nlohmann::ordered_json;

// ---- Constants ---------------------------------------------------------------

inline constexpr int CATEGORICAL_BPM_FIELD_VERSION = 12;
inline constexpr std::string_view WENDRA_AUDIO_ENGINE = "wendra";
inline constexpr std::array<std::string_view, 3> AUDIO_ENGINES{"auto", "categorical", "wendra"};
inline constexpr int WENDRA_BPM_SECONDS = 90;  // s of the decode the second engine's policy reads
inline constexpr std::string_view WENDRA_BPM_UNRESOLVED = "wendra_bpm_unresolved";
inline constexpr double CATEGORICAL_ALTERNATE_RATIO = 0.33;
inline constexpr std::array<std::string_view, 4> KEY_FALLBACK_REASONS{"model_missing", "model_unavailable",
                                                                      "unsupported", "error"};
inline constexpr std::array<std::string_view, 3> PHASE_A_FIELDS{"bpm", "key", "energy"};
inline constexpr std::array<std::string_view, 4> _CONNECTOR_SOURCES{"serato", "rekordbox", "virtualdj", "djay"};

// Fixed values of the stages.
inline constexpr double METADATA_BPM_MIN = 20.0;   // BPM range accepted from metadata and engines
inline constexpr double METADATA_BPM_MAX = 300.0;
inline constexpr double KEY_EXCERPT_MIN_SECONDS = 89.0;  // shared buffer needed for the excerpt estimate
inline constexpr double LATE_GUARD_SEGMENT_SECONDS = 45.0;
inline constexpr std::array<double, 2> LATE_GUARD_FRACTIONS{0.5, 0.8};
inline constexpr double KEY_NET_MIN_CONF = 0.25;
inline constexpr double KEY_NET_MAX_CONF = 0.7;
inline constexpr double SILENCE_TOP_DB = 20.0;          // dB, bar anchor of the first beat
inline constexpr double WENDRA_ALT_MIN_DISTANCE = 0.5;  // BPM
inline constexpr int CATEGORICAL_FEATURE_REVISION = 2;
inline constexpr std::string_view CATEGORICAL_ENGINE = "zelto-categorical-v1";
inline constexpr double KEY_AUDIO_TRUST_LOW = 0.55;   // below: the metadata key wins
inline constexpr double KEY_AUDIO_TRUST_HIGH = 0.75;  // above: the audio key wins outright
inline constexpr double BPM_CONFLICT_DISTANCE = 4.0;  // BPM

// ---- Errors ------------------------------------------------------------------

// A cancellation asked for by the caller's `cancelled` callback. Never a
// failure: it passes through every analysis function unchanged.
class AnalysisInterrupted : public errors::Error {
 public:
  explicit AnalysisInterrupted(std::string message = "categorical_analysis_cancelled")
      : errors::Error(message, message) {}
};

// A refused request or a failed check of this module; the message is exactly
// the code ("unsupported_audio_engine", "zelto_categorical_model_identity_mismatch", ...).
class AnalysisError : public errors::Error {
 public:
  explicit AnalysisError(const std::string& code) : errors::Error(code, code) {}
};

// ---- Records of the two-phase analysis ----------------------------------------

// One prepared job of phase B.
struct PreparedWorkItem {
  std::int64_t index = 0;
  Record prepared_track;
  std::vector<std::string> needed_fields;
};

// Work counters of phase B; never any track data.
class AnalysisPerformanceCounters {
 public:
  std::int64_t pcmgates = 0;
  std::int64_t bpm_plugin_runs = 0;
  std::int64_t key_plugin_runs = 0;
  std::int64_t energy_plugin_runs = 0;

  // Adds one to "<name>_plugin_runs"; AnalysisError "unsupported analysis
  // field" for any other name, changing nothing.
  void record_plugin(std::string_view name);
  // {"pcmgates": n, "plugin_runs": {"bpm": n, "key": n, "energy": n}}.
  Record as_dict() const;
};

// ---- Collaborator signatures (bound in the facade `keyhub`) ---------------------

using LogFn = std::function<void(const std::string&)>;
using CancelledFn = std::function<bool()>;
using ProgressFn = std::function<void(const Record&)>;

using BpmEstimateFn = std::function<std::optional<zelto_bpm::TempoRecord>(
    const audio::SampleView& y, double sr, std::optional<double> hint_bpm, bool include_grid)>;
using KeyFn = std::function<std::optional<zelto_key::KeyResult>(const audio::SampleView& y, double sr)>;
using MultisegmentKeyFn =
    std::function<std::optional<zelto_key::KeyResult>(std::span<const std::vector<float>> segments, double sr)>;
using LateGuardFn = std::function<std::optional<zelto_key::KeyResult>(
    const std::optional<zelto_key::KeyResult>& answer, std::span<const std::optional<zelto_key::KeyResult>> later)>;
using FileKeyFn = std::function<std::optional<zelto_key::KeyResult>(const std::filesystem::path& file_path)>;
using EnergyFn =
    std::function<std::optional<zelto_energy::V6EnergyResult>(const audio::SampleView& y, double sr)>;

// ---- Entry -------------------------------------------------------------------

// Parameters 2 to 14 of the analysis, with their defaults.
struct TrackOptions {
  LogFn log_fn;                       // receives each log line; empty: no log
  bool trust_tags = false;
  std::optional<std::string> analysis_policy = std::string("smart");  // empty or "smart": smart policy
  std::string audio_engine = "auto";  // one of AUDIO_ENGINES, exactly
  std::optional<std::string> bpm_source = std::string("audio");
  std::optional<std::string> key_source = std::string("audio");
  std::optional<std::string> energy_source = std::string("audio");
  std::optional<std::vector<std::string>> needed;  // "bpm", "key", "energy"; absent or empty: all
  std::optional<std::string> model_directory;      // categorical model folder
  Record model_identity = nullptr;                 // categorical model expected by the caller
  ProgressFn progress;
  CancelledFn cancelled;
  Record runtime_revision = nullptr;  // categorical runtime revision expected by the caller
};

// The track record of one file (or the early record, or the failure record;
// see the module's notes on each). Throws AnalysisError
// "unsupported_audio_engine", the categorical revision mismatch and
// AnalysisInterrupted before reading the file; afterwards lets PcmgateError
// and AnalysisInterrupted pass, and every error while the categorical engine
// must deliver the BPM; any other failure becomes the failure record.
Record analyze_track(const std::string& file_path, const TrackOptions& options = {});

// ---- Frame -------------------------------------------------------------------

// Raises AnalysisInterrupted when `cancelled` is set and answers true.
void _check_analysis_cancelled(const CancelledFn& cancelled);

// The plugin error code of a field function's failure: the message up to its
// first ":" for categorical messages, else the name of the error's kind.
std::string _analysis_plugin_error(const std::exception& error);

// The fixed name of an error's kind ("PcmgateError", "KeyV6Unavailable", ...).
std::string error_kind_name(const std::exception& error);

// True when any of the three normalised choices, in order, is not "audio".
bool source_choice_test(std::string_view bpm, std::string_view key, std::string_view energy);

// ---- Cache origin and model identity --------------------------------------------

// Digest of the shipped v6 model of "key" or "energy"; null for another name
// or when the model cannot be read. Digests are computed once per file
// identity (device, inode, size, modification time).
std::optional<std::string> _current_audio_model_sha256(std::string_view name);
// Identity of the second engine's key network files; null when unavailable.
std::optional<std::string> _current_keynet_identity();
bool _audio_model_origin_matches(std::string_view name, const Record& candidate,
                                 std::string_view audio_engine = "auto");
// The same with the model files located by the caller (`key_model`,
// `energy_model`; null when they could not be located): a preparation
// locates them once, and still reads each file's digest by its identity.
bool _audio_model_origin_matches(std::string_view name, const Record& candidate, std::string_view audio_engine,
                                 const std::optional<std::filesystem::path>& key_model,
                                 const std::optional<std::filesystem::path>& energy_model);
bool _bpm_engine_origin_matches(const Record& candidate, std::string_view audio_engine, const Record& model_identity);

// SHA-256 of a file, computed once per file identity and served from memory
// while the identity stays the same. Throws what digest::sha256_file throws.
std::string file_sha256_by_identity(const std::filesystem::path& file);

// ---- Categorical BPM ------------------------------------------------------------

// RUNTIME_REVISION, after checking a given revision (an integer, not a
// boolean) against it; AnalysisError "zelto_categorical_runtime_revision_mismatch".
std::int64_t _current_categorical_revision(const Record& runtime_revision = nullptr);

Record _categorical_bpm(const std::string& file_path, const std::optional<std::string>& model_directory,
                        const Record& model_identity = nullptr, const ProgressFn& progress = {},
                        const CancelledFn& cancelled = {}, const Record& runtime_revision = nullptr);

std::optional<double> _categorical_bpm_alternate(const Record& bpm, const Record& result);

// ---- Second-engine BPM -----------------------------------------------------------

std::optional<Record> _wendra_bpm(const audio::SampleView& y, double sr, const BpmEstimateFn& estimate_fn,
                                  std::optional<double> hint_bpm = std::nullopt, bool whole_track = false);
// [entry, exit] or no value; never fails.
std::optional<Record> _wendra_tempo_change(const audio::SampleView& y, double sr);

// ---- Shared decode and first beat ---------------------------------------------------

struct AnalysisAudio {
  std::vector<float> samples;  // mono, from the start of the file
  int sample_rate = 22050;     // Hz
  bool covered = false;        // the whole track was asked for and is all here
};

AnalysisAudio _load_analysis_audio(const std::string& file_path, bool full_rhythm = false);

// The anchor moved to the nearest beat of the onset phase of `bpm`, or the
// anchor unchanged when it cannot be refined.
Record _refine_first_beat(const audio::SampleView& y, double sr, const Record& bpm, const Record& anchor);

// ---- Key ----------------------------------------------------------------------------

std::optional<Record> _compute_audio_key(const std::string& file_path, const audio::SampleView& y, double sr,
                                         const KeyFn& legacy_key_fn, const MultisegmentKeyFn& multisegment_key_fn,
                                         const LateGuardFn& late_guard_fn = {}, const FileKeyFn& v5_key_fn = {});
std::optional<Record> _wendra_audio_key(const std::string& file_path, const audio::SampleView& y, double sr,
                                        const KeyFn& legacy_key_fn, const MultisegmentKeyFn& multisegment_key_fn,
                                        const LateGuardFn& late_guard_fn, const FileKeyFn& v6_key_fn);
std::optional<Record> _wendra_key(const audio::SampleView& y, double sr);
std::string _key_fallback_reason(const std::exception& error);
std::optional<Record> _tag_key_fallback(const std::optional<Record>& result, const std::optional<std::string>& reason);

// ---- Energy and danceability ----------------------------------------------------------

std::optional<Record> _energy_without_profile(const audio::SampleView& y, double sr);
std::optional<Record> _wendra_danceability(const audio::SampleView& y, double sr);

}  // namespace analyze
