// The two-phase analysis. Phase A (`prepare_phase_a`) turns one checked
// prepare request into a manifest without decoding any audio: every BPM, key
// and energy value that the analysis cache, the DJ programs' libraries or the
// files' tags and names supply, and a hole with its reason for every value
// still missing. Phase B (`analyze_prepared_track`) completes one manifest
// track from one decode, computing only the holes it is asked to fill.
// Beside them: the per-track phase A of the single-command analysis
// (`phase_a_track`), the hole count over a list of files
// (`count_destination_holes`) and the set-wide run of both phases
// (`analyze_set_phases`).
//
// Manifests, prepared tracks and field entries are JSON records, because the
// prepared file carries them unchanged to the desktop program and back to
// phase B. Units: analyze_manifest.cpp (phase A manifest and its field
// rules), analyze_phases.cpp (phase B, finalisation, per-track phase A, hole
// count, set-wide run).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/analyze.hpp"
#include "connectors/deckbridge.hpp"
#include "tags/tagscope.hpp"

namespace analyze {

// ---- Records ---------------------------------------------------------------------

// {"tracks", "connectors", "metrics"}; see prepare_phase_a.
using PhaseAManifest = Record;
// {"path", "title", "is_extended", "identity", "fields", "fallback_candidates", "matches"}, and
// CACHED_FIELDS when some of its fields were taken from the analysis cache.
using PreparedTrack = Record;

// The prepared track's member that lists, by name, the fields phase A took
// from the analysis cache; absent when it took none. A track whose three
// fields all came from the cache is reported as such when it is finished.
inline constexpr const char* CACHED_FIELDS = "cached_fields";

// Whether every one of the prepared track's fields came from the analysis cache.
bool all_fields_cached(const PreparedTrack& track);

// A library load for a plan whose adapter is not one of the connector
// layer's own (tests build their libraries with it): the plan's lease, the
// platform and, for djay, the paths of all tracks.
using PlanLoadFn = std::function<deckbridge::ConnectorSnapshot(
    const std::any& lease, std::string_view platform, const std::vector<std::string>& file_paths)>;

// One planned DJ program, built by the command line before phase A.
struct ConnectorPlan {
  std::string brand;
  Record status;                 // "zelto.connector-status@1" record
  std::any adapter;              // deckbridge::SeratoAdapter, RekordboxAdapter, VirtualDjAdapter, DjayAdapter, or a PlanLoadFn
  std::any lease;                // deckbridge::Lease; empty: no store found
  std::optional<Record> revision;  // {"schema", "store_id", "catalog_revision"}; only with a "ready" status
};

// Plans in the order the policy first named their brands.
using ConnectorPlans = std::vector<std::pair<std::string, ConnectorPlan>>;

// Reads a file's tags once for phase A (duration only when asked).
using TagReader = std::function<tagscope::TagSnapshot(const std::string& path, bool include_duration)>;

// The options of one phase B call.
struct PreparedOptions {
  AnalysisPerformanceCounters* counters = nullptr;  // added to when given
  std::string audio_engine = "auto";                // one of AUDIO_ENGINES, exactly
  std::optional<std::string> model_directory;       // categorical engine
  Record model_identity = nullptr;
  ProgressFn progress;
  CancelledFn cancelled;
  Record runtime_revision = nullptr;
};

// The five source options shared by the per-track operations.
struct SourceOptions {
  bool trust_tags = false;
  std::optional<std::string> analysis_policy = std::string("smart");
  std::optional<std::string> bpm_source = std::string("audio");
  std::optional<std::string> key_source = std::string("audio");
  std::optional<std::string> energy_source = std::string("audio");
};

// The five options of an option record ("trust_tags", "analysis_policy",
// "bpm_source", "key_source", "energy_source"), each with its default when
// missing; other keys are ignored.
SourceOptions source_options(const Record& opts);

// The result of the per-track phase A.
struct PhaseATrackResult {
  std::string path;
  std::string title;
  bool is_extended = false;
  bool complete = false;
  std::vector<std::string> holes;  // among "bpm", "key", "energy", in that order
  std::optional<Record> payload;   // the finished track when complete
  // {"path", "title", "is_extended", "complete", "holes", "payload"}.
  Record to_json() const;
};

// A track that an operation over many files could not serve.
struct TrackFailure {
  std::string path;
  std::string stage;   // "phase_a" or "phase_b"
  std::string reason;  // the error's message, or why the track was left out
  bool operator==(const TrackFailure&) const = default;
  Record to_json() const;  // {"path", "stage", "reason"}
};

// The holes of a list of files per field.
struct DestinationHoleCount {
  std::int64_t total = 0;
  std::int64_t bpm = 0;
  std::int64_t key = 0;
  std::int64_t energy = 0;
  // Files whose phase A failed (each counted in all three fields).
  std::vector<TrackFailure> failures;
  // {"total", "bpm", "key", "energy"}, then "failed" and "failures" only
  // when some file failed.
  Record to_json() const;
};

using HoleProgressFn = std::function<void(std::size_t current, std::size_t total, const std::string& path)>;
using EventFn = std::function<void(const Record& event)>;

// The finished tracks of a set-wide run, in input order, and the tracks it
// could not finish (phase A failures, phase B failures, tracks left out
// because a missing field may not be filled from audio or nothing was left
// to fill), in the order they happened.
struct SetPhasesResult {
  std::vector<Record> tracks;
  std::vector<TrackFailure> failures;
};

// ---- Phase A ---------------------------------------------------------------------

// A track's title: the last piece of the path (split at "/" and "\\")
// without its extension; leading dots of the name start no extension.
std::string _phase_title(std::string_view path);

// The phase A manifest of a checked prepare request. Loads each planned DJ
// library at most once, reads each file's tags at most once (through
// `tag_reader`, else tagscope::read_tag_snapshot), decodes nothing. A
// library that fails to load or changed since its plan becomes an error
// status; its fields fall to holes and fallback candidates. Throws
// AnalysisError "zelto_categorical_runtime_revision_mismatch" for a stale
// categorical runtime revision.
PhaseAManifest prepare_phase_a(const Record& request, const ConnectorPlans& connector_plans = {},
                               const TagReader& tag_reader = {}, std::string_view platform = {});

// Field rules of phase A.
bool _cache_origin_valid(const Record& candidate, std::string_view source, const ConnectorPlan* plan,
                         const Record& match_policy);
bool _audio_fill_awaits_connector(const Record& candidate, std::string_view source, const ConnectorPlan* plan);
std::optional<Record> _connector_value(std::string_view name, const deckbridge::ConnectorRecord& record,
                                       const ConnectorPlan& plan, const Record& version, const Record& match_policy);
// {"bpm": [value, source], "key": [...], "energy": [...]}, nulls for none.
Record _tag_candidates(const tagscope::TagSnapshot& snapshot, const std::string& stem);
Record _prepared_field(std::string_view name, const Record& candidate, const Record& version);

// ---- Phase B ---------------------------------------------------------------------

// The finished track of one work item: only the holes named in
// `needed_fields` are computed, from one decode. A failing field lands in
// `plugin_errors`; cancellation, a decode failure, a bad engine or a stale
// categorical revision end the call.
Record analyze_prepared_track(const PreparedWorkItem& item, const PreparedOptions& options = {});

std::optional<Record> _audio_field(std::string_view name, const Record& payload,
                                   const Record& first_beat = nullptr);
Record _finalize_prepared(const Record& track, const Record& plugin_errors = nullptr);

// ---- Per-track operations ---------------------------------------------------------

// What tags, file name and (for DJ-program sources) libraries settle for one
// file without decoding it. Errors of the readers pass to the caller.
PhaseATrackResult phase_a_track(const std::string& file_path, const SourceOptions& options = {},
                                const LogFn& log_fn = {});

// The holes of every file per field; `emit` (current, total, path) before
// each file's phase A.
DestinationHoleCount count_destination_holes(const std::vector<std::string>& files, const Record& opts = nullptr,
                                             const HoleProgressFn& emit = {});

// Phase A over the set, one "phase_a" event, then one `analyze_track` per
// incomplete track for only its missing fields.
SetPhasesResult analyze_set_phases(const std::vector<std::string>& files, const Record& opts = nullptr,
                                   const EventFn& emit = {}, const LogFn& log_fn = {});

}  // namespace analyze
