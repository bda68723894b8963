// The analysis facade: one table through which the engine's command line and
// the track analysis reach their analysis collaborators. The table offers the
// functions, tables and constants of thirteen analysis modules under their
// own names, in the order below, and, in a second part, the operations of
// the modules that the analysis reaches by module name when it runs (the
// decoder, the second engine, the categorical runtime, the connector session
// layer).
//
// Every entry is a replaceable binding. Callers take a copy of the table at
// each call (`keyhub::bindings()`, read under a lock), so a replacement
// installed while the engine runs is what the next call uses; tests replace
// entries for their own length with `ScopedBindings`. Tables and constants
// are bound as pointers to their owner's object, so both names see the same
// object.
//
// `load()` is the start-up check: the engine calls it before any command and
// stops when an entry is not bound. Modules that are not part of this build
// yet are bound to functions that fail with that module's "unavailable"
// error (see `pending_bindings()`), so the check passes and a caller gets a
// clear error rather than a fake result.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analyze.hpp"
#include "analysis/analyze_phases.hpp"
#include "audio/pcmgate.hpp"
#include "audio/sample_view.hpp"
#include "categorical/zelto_categorical_model.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"
#include "connectors/deckshelf_queries.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "connectors/deckshelf_virtualdj.hpp"
#include "core/errors.hpp"
#include "key/camelot.hpp"
#include "key/soundprobe.hpp"
#include "sets/catalog.hpp"
#include "sets/dedup.hpp"
#include "sets/mixsmith.hpp"
#include "tags/tagscope.hpp"
#include "writers/exports.hpp"

namespace keyhub {

using Record = nlohmann::ordered_json;

// Operations of modules that have not landed in this build take and give
// JSON records; the module that lands binds its own typed function in place.
using RecordFn = std::function<Record(const Record& arguments)>;

// A pair answered by the source-choice functions: (value, source token).
struct SourcePick {
  Record value;  // null when the choice found nothing
  Record token;  // text, or null
  bool operator==(const SourcePick&) const = default;
};

// The categorical runtime's shared model: the session of the model now in
// `model_directory` and its identity record.
using CategoricalModel = std::pair<std::shared_ptr<const zelto_categorical_model::CategoricalModel>, Record>;
using CategoricalModelFn =
    std::function<CategoricalModel(const std::string& model_directory, const analyze::CancelledFn& cancelled)>;
// The categorical runtime's file analysis: the "zelto.categorical-analysis@1" object.
using CategoricalFileFn =
    std::function<Record(const std::string& file_path, const std::string& model_directory,
                         const analyze::ProgressFn& progress, const analyze::CancelledFn& cancelled)>;

struct Bindings {
  // ---- 1. camelot ----
  std::function<camelot::CompatibleKeys(std::string_view camelot)> get_compatible_keys;
  std::function<long long(std::string_view camelot)> camelot_sort_value;
  std::function<camelot::OutlierSplit(std::span<const double> bpms, double threshold)> detect_bpm_outliers;
  std::function<std::optional<std::string>(std::string_view key_str)> note_name_to_camelot;
  const camelot::CamelotMap* CAMELOT_MAP = nullptr;
  const camelot::Table<camelot::Text>* CAMELOT_TO_KEY = nullptr;
  const camelot::CodeSet* VALID_CAMELOT = nullptr;
  const camelot::Table<camelot::Text>* CAMELOT_TO_OPENKEY = nullptr;
  const camelot::Table<camelot::Text>* CAMELOT_TO_MUSICAL = nullptr;
  const camelot::Table<camelot::Text>* CAMELOT_TO_MODE = nullptr;

  // ---- 2. mixsmith ----
  std::function<mixsmith::HarmonicSet(std::span<const Record> tracks, std::optional<std::size_t> first_track,
                                      const mixsmith::SetType& set_type, const mixsmith::RunConfig& config)>
      build_harmonic_set;
  std::function<mixsmith::RunResult(std::span<const Record> tracks, const mixsmith::SetType& set_type,
                                    double bpm_flex, const mixsmith::RunConfig& config,
                                    std::optional<std::size_t> first_track)>
      _build_harmonic_core;
  std::function<double(const mixsmith::SetType& set_type, double pct)> _energy_arc;
  std::function<double(std::optional<std::string_view> cur_cam, std::optional<std::string_view> cand_cam,
                       const mixsmith::SetType& set_type, double pct)>
      _camelot_direction_score;
  std::function<std::vector<mixsmith::RejectedTrack>(std::span<const Record> tracks,
                                                     std::span<const std::size_t> rejected,
                                                     std::span<const std::size_t> ordered,
                                                     const mixsmith::SetType& set_type)>
      _annotate_rejection_reasons;
  std::function<std::string(const Record& track, const mixsmith::SetContext& set, const mixsmith::SetType& set_type)>
      _classify_rejection;
  std::function<mixsmith::TempoPair(const Record& track)> tempo_entry_exit;

  // ---- 3. catalog ----
  std::function<catalog::CatalogStats(const std::vector<Record>& tracks)> analyze_catalog;

  // ---- 4. tagscope ----
  std::function<tagscope::MetadataTriple(std::string_view stem)> extract_from_filename;
  std::function<tagscope::MetadataTriple(const std::filesystem::path& file_path)> extract_from_tags;
  std::function<std::optional<double>(const std::filesystem::path& file_path)> extract_energy_from_tags;

  // ---- 5. soundprobe ----
  std::function<soundprobe::KeyDetection(const audio::SampleView& y, double sr)> detect_key_ks;
  std::function<long long(double bpm)> _correct_bpm;
  std::function<std::pair<long long, std::optional<double>>(double bpm)> _correct_bpm_with_sibling;
  const std::array<double, 12>* MAJOR_PROFILE = nullptr;
  const std::array<double, 12>* MINOR_PROFILE = nullptr;
  const std::array<std::string_view, 12>* KEY_NAMES = nullptr;

  // ---- 6. deckshelf ----
  // The value and source-choice rules as the track analysis applies them to
  // its JSON values (bound to the library readers' own rules).
  std::function<std::optional<double>(const Record& value)> finite_or_none;
  std::function<deckshelf::ReadonlyDb(const std::filesystem::path& db_path)> open_readonly_sqlite;
  std::function<std::string(const std::optional<std::string>& choice)> _normalize_metadata_source;
  std::function<std::string(const std::optional<std::string>& path)> _canonical_match_path;
  std::function<std::optional<double>(const deckshelf::Value& value)> _valid_bpm;
  std::function<std::optional<std::string>(const deckshelf::Value& value)> _valid_camelot;
  std::function<std::vector<std::string>(const std::string& file_path)> _filename_match_variants;
  std::function<deckshelf::LibraryResult(const std::string& file_path)> _query_serato_library;
  std::function<std::optional<double>(const std::filesystem::path& anlz_path)> _read_rekordbox_gridfile_bpm;
  std::function<std::shared_ptr<const deckshelf::MasterMap>()> _load_rekordbox_master_cache;
  std::function<deckshelf::LibraryResult(const std::string& file_path)> _query_rekordbox_master_db;
  std::function<deckshelf::LibraryResult(const std::string& file_path)> _query_rekordbox_library;
  std::function<std::vector<std::filesystem::path>(const std::optional<std::string>& file_path)>
      _virtualdj_database_candidates;
  std::function<deckshelf::LibraryResult(const std::string& file_path)> _query_virtualdj_library;
  // Brand token -> that library's record for the file, for the brands among
  // the (normalised) choices.
  std::function<Record(const std::filesystem::path& file_path, const std::vector<std::string>& choices)>
      _resolve_external_metadata;
  std::function<SourcePick(std::string_view source, const Record& external, const Record& tag_bpm,
                           const Record& filename_bpm, const Record& audio_bpm, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source)>
      _choose_bpm_for_source;
  std::function<SourcePick(std::string_view source, const Record& external, const Record& tag_camelot,
                           const Record& filename_camelot, const Record& audio_camelot, const Record& tag_source,
                           const Record& filename_source, const Record& audio_source)>
      _choose_key_for_source;
  std::function<SourcePick(std::string_view source, const Record& external, const Record& tag_energy,
                           const Record& audio_energy)>
      _choose_energy_for_source;
  std::function<nlohmann::ordered_json(const deckshelf::Value& brand)> probe;
  std::function<nlohmann::ordered_json()> probe_serato;
  std::function<nlohmann::ordered_json()> probe_rekordbox;
  std::function<nlohmann::ordered_json(const std::optional<std::string>& file_path)> probe_virtualdj;
  std::function<deckshelf::Capabilities(const deckshelf::Value& brand)> dj_capabilities;
  const std::vector<std::pair<std::string, deckshelf::Capabilities>>* DJ_CAPABILITIES = nullptr;
  // The reader's process-wide map as it stands (null before the first load).
  std::function<std::shared_ptr<const deckshelf::MasterMap>()> _REKORDBOX_MASTER_CACHE;

  // ---- 7. zelto_energy ----
  analyze::EnergyFn compute_zelto_energy;
  const int* ENERGY_FIELD_VERSION = nullptr;

  // ---- 8. zelto_bpm ----
  analyze::BpmEstimateFn compute_zelto_bpm;

  // ---- 9. zelto_key ----
  analyze::KeyFn compute_zelto_key;
  analyze::MultisegmentKeyFn compute_zelto_key_multisegment;
  analyze::LateGuardFn apply_late_relative_consensus;

  // ---- 10. zelto_key_v6 ----
  // The file's key; `whole_track`, when not empty, is the file's whole-track
  // decode that the caller already holds, used in place of a decode of its own.
  std::function<std::optional<zelto_key::KeyResult>(const std::filesystem::path& file_path,
                                                    std::span<const float> whole_track)>
      compute_zelto_key_v6;

  // ---- 11. analyze ----
  std::function<analyze::PreparedWorkItem(std::int64_t index, const Record& prepared_track,
                                          const std::vector<std::string>& needed_fields)>
      PreparedWorkItem;
  std::function<Record(const analyze::PreparedWorkItem& item, const analyze::PreparedOptions& options)>
      analyze_prepared_track;
  std::function<analyze::PhaseAManifest(const Record& request, const analyze::ConnectorPlans& connector_plans,
                                        const analyze::TagReader& tag_reader, std::string_view platform)>
      prepare_phase_a;
  std::function<Record(const std::string& file_path, const analyze::TrackOptions& options)> analyze_track;
  std::function<analyze::PhaseATrackResult(const std::string& file_path, const analyze::SourceOptions& options,
                                           const analyze::LogFn& log_fn)>
      phase_a_track;
  std::function<analyze::SetPhasesResult(const std::vector<std::string>& files, const Record& opts,
                                         const analyze::EventFn& emit, const analyze::LogFn& log_fn)>
      analyze_set_phases;
  const std::array<std::string_view, 3>* PHASE_A_FIELDS = nullptr;
  std::function<analyze::DestinationHoleCount(const std::vector<std::string>& files, const Record& opts,
                                              const analyze::HoleProgressFn& emit)>
      count_destination_holes;

  // ---- 12. dedup ----
  std::function<std::string(std::string_view title)> clean_title_for_dedup;
  std::function<double(std::string_view a, std::string_view b)> _fuzzy_similarity;
  std::function<dedup::DedupResult(const std::vector<Record>& tracks, const dedup::LogFn& log_fn)> deduplicate;
  const int* DEDUP_BPM_TOLERANCE = nullptr;
  const double* FUZZY_HIGH_THRESHOLD = nullptr;

  // ---- 13. exports ----
  // Each returns the published file's path.
  std::function<std::string(const std::vector<Record>& tracks, const std::string& folder,
                            const std::string& playlist_name)>
      export_rekordbox_xml;
  std::function<exports::SettingsUpdate(const std::string& xml_path)> _update_rekordbox_settings;
  std::function<std::string(const std::vector<Record>& tracks, const std::string& folder,
                            const std::string& playlist_name)>
      export_m3u8;
  std::function<std::optional<std::string>(const std::vector<Record>& tracks)> find_serato_subcrates;
  std::function<std::string(const std::vector<Record>& tracks, const std::string& playlist_name,
                            const std::string& subcrates_dir)>
      export_serato_crate;
  std::function<void(pugi::xml_node elem, int level)> indent_xml;
  std::function<void(const std::string& path)> open_folder;

  // ==== Reached by module name when the analysis runs ====

  // pcmgate: the decodes (each fails with pcmgate::PcmgateError).
  std::function<pcmgate::MonoAudio(const std::filesystem::path& file_path)> load_audio;
  std::function<pcmgate::RhythmAudio(const std::filesystem::path& file_path)> load_rhythm_audio;
  std::function<std::optional<pcmgate::KeySegments>(const std::filesystem::path& file_path,
                                                    const pcmgate::KeySegmentOptions& options)>
      load_key_segments;
  std::function<pcmgate::EnergyAudio(const std::filesystem::path& file_path)> load_energy_audio;
  // pulsemesh: the beat phase of a tempo's grid in seconds, or no value.
  std::function<std::optional<double>(const audio::SampleView& y, double sr, double bpm)> refine_phase;

  // wendra_engine: the tempo policy (tempo or no value, reason) and its origin record.
  std::function<std::pair<std::optional<double>, std::string>(double bpm_in, const audio::SampleView& y, double sr)>
      policy_tempo;
  std::function<Record()> wendra_bpm_origin;
  // wendra_tempo_change: [entry, exit] or null.
  std::function<Record(const audio::SampleView& y, double sr)> entry_exit;
  // wendra_keynet: the default ensemble's answer record, the identity of its
  // files and the origin record of its answers.
  std::function<Record(const audio::SampleView& pcm, double sr)> keynet_classify_waveform;
  std::function<std::string()> keynet_model_identity;
  std::function<Record()> keynet_model_origin;

  // zelto_categorical_runtime.
  CategoricalModelFn get_categorical_model;
  CategoricalFileFn analyze_categorical_file;

  // deckbridge: the adapters (each call makes a new one), the status
  // records and the revision of a lease's store files.
  std::function<deckbridge::RekordboxAdapter()> RekordboxAdapter;
  std::function<deckbridge::SeratoAdapter()> SeratoAdapter;
  std::function<deckbridge::VirtualDjAdapter()> VirtualDjAdapter;
  std::function<deckbridge::DjayAdapter()> DjayAdapter;
  std::function<nlohmann::ordered_json(std::string_view brand, const std::exception_ptr& error)>
      connector_error_status;
  std::function<deckbridge::ConnectorRevision(const deckbridge::Lease& lease)> connector_revision_for_lease;
  std::function<nlohmann::ordered_json(std::string_view brand, const std::vector<std::string>& file_paths,
                                       const deckbridge::Candidates& candidates)>
      connector_status;
  std::function<std::optional<std::string>(const std::exception_ptr& error)> missing_dependency_module;
};

// Interface constants of modules that are reached by name (their values are
// part of those modules' documented interface and of stored origins).
inline constexpr std::int64_t RUNTIME_REVISION = 7;                // zelto_categorical_runtime
inline constexpr std::string_view WENDRA_BPM_ENGINE = "zelto-wendra-1";  // wendra_engine BPM_ENGINE
inline constexpr std::int64_t WENDRA_POLICY_REVISION = 1;          // wendra_engine POLICY_REVISION
inline constexpr int WENDRA_BPM_FIELD_VERSION = 20;                // wendra_engine BPM_FIELD_VERSION
inline constexpr std::string_view KEYNET_KEY_ENGINE = "zelto-keynet-1";  // wendra_keynet KEY_ENGINE
inline constexpr int KEYNET_KEY_FIELD_VERSION = 20;                // wendra_keynet KEY_FIELD_VERSION

// ---- The bindings ------------------------------------------------------------

// A copy of the bindings in force, taken under a lock.
Bindings bindings();

// The bindings the engine starts with: every module of this build bound to
// its real function, the pending names to their "unavailable" failures.
Bindings default_bindings();

// Replaces the bindings for its lifetime (tests). The second form edits a
// copy of the bindings in force: ScopedBindings guard([](Bindings& b) { ... }).
class ScopedBindings {
 public:
  explicit ScopedBindings(Bindings replacement);
  explicit ScopedBindings(const std::function<void(Bindings&)>& edit);
  ~ScopedBindings();
  ScopedBindings(const ScopedBindings&) = delete;
  ScopedBindings& operator=(const ScopedBindings&) = delete;

 private:
  Bindings saved_;
};

// ---- Names -------------------------------------------------------------------

struct NameEntry {
  std::string_view module;
  std::string_view name;
  bool (*bound)(const Bindings&);
};

// The 79 names the facade offers, in binding order (module after module).
std::span<const NameEntry> facade_names();
// The operations reached by module name, in the order of the struct.
std::span<const NameEntry> module_names();

// A module that is not part of this build yet.
struct PendingBinding {
  std::string_view module;
  std::string_view name;
};
// Every name still bound to an "unavailable" failure, in one list.
std::span<const PendingBinding> pending_bindings();

// The failure of a module that is not available in this build: code
// "module_unavailable", message "module_unavailable: <module> is not
// available in this build".
class ModuleUnavailable : public errors::Error {
 public:
  explicit ModuleUnavailable(std::string_view module, std::string_view code = "module_unavailable");
  const std::string& module() const noexcept { return module_; }

 private:
  std::string module_;
};

// The facade could not be loaded: code "keyhub_load_failed", message naming
// the first missing entry ("missing name: <module>.<name>").
class LoadError : public errors::Error {
 public:
  explicit LoadError(const std::string& message) : errors::Error("keyhub_load_failed", message) {}
};

// Throws LoadError at the first entry of `b` (facade names, then module
// names, in order) that is not bound.
void check(const Bindings& b);

// Throws LoadError for the first of `names` (facade or module names) that
// is not bound in `b`, or that is not a name of the facade at all.
void require(const Bindings& b, std::span<const std::string_view> names);

// The start-up check: checks the bindings in force once per process; a
// success is remembered, a failure is not (the next call checks again).
void load();

}  // namespace keyhub
