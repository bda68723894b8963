// Phase B of the two-phase analysis with its finalisation, the per-track
// phase A, the hole count and the set-wide run.
#include "analysis/analyze_phases.hpp"

#include <cmath>
#include <set>

#include "analysis/analyze_detail.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "key/camelot.hpp"
#include "connectors/deckshelf.hpp"
#include "core/textfmt.hpp"
#include "wendra/wendra_engine.hpp"

namespace analyze {

namespace {

// The value of `key` in an option record, or `fallback` when it is missing.
Record option(const Record& opts, const char* key, Record fallback) {
  // `opts` may be null, the default of count_destination_holes and analyze_set_phases; a null or
  // other non-object record then reads as if each option were missing.
  if (!opts.is_object()) return fallback;
  auto it = opts.find(key);
  // A member that is present but null comes back as null, not as `fallback`; text_option relies on
  // this difference.
  return it == opts.end() ? fallback : *it;
}

// A missing key gives the fallback text and an explicit null gives nullopt, which callers read as
// "no setting". A value of another type becomes its JSON text, so the number 5 turns into "5".
std::optional<std::string> text_option(const Record& opts, const char* key, const char* fallback) {
  const Record v = option(opts, key, fallback);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

SourceOptions source_options(const Record& opts) {
  SourceOptions o;
  o.trust_tags = detail::truthy(option(opts, "trust_tags", false));
  o.analysis_policy = text_option(opts, "analysis_policy", "smart");
  o.bpm_source = text_option(opts, "bpm_source", "audio");
  o.key_source = text_option(opts, "key_source", "audio");
  o.energy_source = text_option(opts, "energy_source", "audio");
  return o;
}

Record PhaseATrackResult::to_json() const {
  Record out = Record::object();
  out["path"] = path;
  out["title"] = title;
  out["is_extended"] = is_extended;
  out["complete"] = complete;
  out["holes"] = holes;
  // An incomplete track writes an explicit null here, so the member exists in both cases.
  out["payload"] = payload ? *payload : Record(nullptr);
  return out;
}

Record TrackFailure::to_json() const {
  Record out = Record::object();
  out["path"] = path;
  out["stage"] = stage;
  out["reason"] = reason;
  return out;
}

Record DestinationHoleCount::to_json() const {
  Record out = Record::object();
  out["total"] = total;
  out["bpm"] = bpm;
  out["key"] = key;
  out["energy"] = energy;
  if (!failures.empty()) {
    out["failed"] = failures.size();
    Record list = Record::array();
    for (const auto& f : failures) list.push_back(f.to_json());
    out["failures"] = std::move(list);
  }
  return out;
}


// ---- Prepared audio fields and finalisation ------------------------------------------

namespace {

using detail::is_text;
using detail::member;
using detail::opt;

// One copy rule: the member `from` of the source record is written to the target under the name
// `to`. The kAudio tables lead from an estimator's payload to a field entry, the kFinal tables
// from a field entry to the flat track.
struct TableRow {
  const char* from;
  const char* to;
};

constexpr TableRow kAudioBpm[] = {{"bpm_conf", "confidence"}, {"bpm_alt", "alternate"},   {"first_beat", "first_beat"},
                                  {"rhythm", "rhythm"},       {"categorical", "categorical"}, {"tempo_change", "tempo_change"}};
constexpr TableRow kAudioKey[] = {{"key_conf", "confidence"},
                                  {"camelot_alt", "alternate"},
                                  {"key", "display"},
                                  {"key_fallback", "fallback"},
                                  {"key_fallback_reason", "fallback_reason"}};
constexpr TableRow kAudioEnergy[] = {{"energy_conf", "confidence"}};

// Reverses kAudioBpm and adds value, source and version. "categorical" has no row because
// _finalize_prepared copies it itself, also for a BPM that stayed unresolved.
constexpr TableRow kFinalBpm[] = {{"value", "bpm"},         {"source", "bpm_source"}, {"version", "bpm_ver"},
                                  {"alternate", "bpm_alt"}, {"confidence", "bpm_conf"}, {"first_beat", "first_beat"},
                                  {"rhythm", "rhythm"},     {"tempo_change", "tempo_change"}};
constexpr TableRow kFinalKey[] = {{"value", "camelot"},         {"display", "key"},
                                  {"source", "key_source"},     {"version", "key_ver"},
                                  {"alternate", "camelot_alt"}, {"confidence", "key_conf"},
                                  {"fallback", "key_fallback"}, {"fallback_reason", "key_fallback_reason"}};
constexpr TableRow kFinalEnergy[] = {{"value", "energy"}, {"source", "energy_src"}, {"version", "energy_ver"},
                                     {"confidence", "energy_conf"}};


// A number from a record value: numbers, booleans and numeric text.
std::optional<double> number_of(const Record& v) {
  // Null, arrays and objects fall through to nullopt, which _audio_field treats as no result. Text
  // is stripped before parsing, so " 128 " can count as 128.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return textfmt::parse_double(textfmt::strip(v.get_ref<const std::string&>()));
  return std::nullopt;
}

Record or_default(const Record& v, const char* fallback) { return detail::truthy(v) ? v : Record(fallback); }

}  // namespace

// Turns an estimator's payload into a "resolved" field entry, or returns nullopt when it holds no
// usable value. On nullopt, analyze_prepared_track keeps the field as a hole, so nothing unusable
// may get past the checks here.
std::optional<Record> _audio_field(std::string_view name, const Record& payload, const Record& first_beat) {
  const char* value_key = nullptr;
  const char* source_key = nullptr;
  const char* version_key = nullptr;
  std::span<const TableRow> table;
  if (name == "bpm") {
    value_key = "bpm", source_key = "bpm_source", version_key = "bpm_ver", table = kAudioBpm;
  } else if (name == "key") {
    value_key = "camelot", source_key = "key_source", version_key = "key_ver", table = kAudioKey;
  } else if (name == "energy") {
    value_key = "energy", source_key = "energy_src", version_key = "energy_ver", table = kAudioEnergy;
  } else {
    // Thrown before the null key pointers above could be used to read the payload.
    throw std::out_of_range("unknown analysis field: " + std::string(name));
  }
  const Record raw = member(payload, value_key);
  Record value;
  if (name == "key") {
    // "?", empty text and empty containers count as no key. Whether the text is a known Camelot
    // code is not checked here.
    if (raw.is_null() || is_text(raw, "?") || is_text(raw, "") || ((raw.is_object() || raw.is_array()) && raw.empty())) {
      return std::nullopt;
    }
    value = raw;
  } else {
    const std::optional<double> x = number_of(raw);
    // The finite test must come first: NaN makes both range comparisons below false and would pass
    // as a valid BPM.
    if (!x || !std::isfinite(*x)) return std::nullopt;
    // Both limits are inclusive. Energy gets no range check, just the finite test.
    if (name == "bpm" && (*x < METADATA_BPM_MIN || *x > METADATA_BPM_MAX)) return std::nullopt;
    // Stored as a double whatever the payload's type was, so the text "128" becomes the number
    // 128.0.
    value = *x;
  }
  Record entry = Record::object();
  entry["state"] = "resolved";
  entry["value"] = std::move(value);
  entry["source"] = or_default(member(payload, source_key), "audio");
  entry["version"] = member(payload, version_key);
  const Record origin = member(payload, "origin");
  entry["origin"] = detail::truthy(origin) ? origin : Record{{"kind", "audio"}};
  // Null members are skipped rather than copied, so an absent detail stays absent in the entry.
  // The `first_beat` test after the loop depends on that.
  for (const TableRow& row : table) {
    const Record v = member(payload, row.from);
    if (!v.is_null()) entry[row.to] = v;
  }
  // The caller's `first_beat` is a fallback: one supplied by the payload was already copied by the
  // table and wins.
  if (name == "bpm" && !entry.contains("first_beat") && !first_beat.is_null()) entry["first_beat"] = first_beat;
  return entry;
}

// Flattens the field entries into top-level members of the track and lists the fields still
// unresolved. analyze_prepared_track ends here both when nothing had to be computed and after
// computing, so the output has one shape. The nested "fields" member stays in the result.
Record _finalize_prepared(const Record& track, const Record& plugin_errors) {
  static const Record empty = Record::object();
  Record out = track;
  // Room for every member added below, so that no addition copies the
  // members already there.
  textfmt::reserve_members(out, out.size() + std::size(kFinalBpm) + std::size(kFinalKey) + std::size(kFinalEnergy) + 8);
  // Read from `track`, not `out`: new keys of `out` may move its members.
  const Record& fields = detail::truthy(member(track, "fields")) ? member(track, "fields") : empty;
  std::vector<std::string> remaining;
  // The order of PHASE_A_FIELDS also sets the order of `remaining_holes`.
  for (std::string_view name : PHASE_A_FIELDS) {
    const Record& entry = detail::truthy(member(fields, name)) ? member(fields, name) : empty;
    const bool resolved = is_text(member(entry, "state"), "resolved");
    // Runs for resolved and unresolved BPM alike, so an inconclusive categorical result still
    // reaches the track with its origin and version.
    if (name == "bpm" && !member(entry, "categorical").is_null()) {
      out["categorical"] = entry["categorical"];
      out["bpm_origin"] = member(entry, "origin");
      // The constant replaces just an absent version; a version stored as null is passed on as
      // null.
      out["bpm_ver"] = entry.contains("version") ? entry["version"] : Record(CATEGORICAL_BPM_FIELD_VERSION);
      // An inconclusive result overwrites any BPM the track already had at top level with null. A
      // resolved one gets its value from the kFinalBpm loop below.
      if (!resolved) {
        out["bpm"] = nullptr;
        out["bpm_source"] = "audio";
      }
    } else if (name == "bpm" && is_text(member(entry, "state"), "hole") &&
               is_text(member(entry, "reason"), WENDRA_BPM_UNRESOLVED)) {
      // This reason is the one analyze_prepared_track writes when the wendra engine finds no
      // usable BPM. The track then says so with an explicit null, while a BPM hole with another
      // reason and no categorical data leaves the top-level BPM members untouched.
      out["bpm"] = nullptr;
      out["bpm_source"] = "audio";
      out["bpm_ver"] = member(entry, "version");
      out["bpm_origin"] = member(entry, "origin");
    }
    // A field without any entry lands here too, because `empty` has no state, and is reported as
    // remaining.
    if (!resolved) {
      remaining.emplace_back(name);
      continue;
    }
    std::span<const TableRow> table = name == "bpm" ? std::span<const TableRow>(kFinalBpm)
                                      : name == "key" ? std::span<const TableRow>(kFinalKey)
                                                      : std::span<const TableRow>(kFinalEnergy);
    for (const TableRow& row : table) {
      // A null in the entry does not erase a member of the same name that the track already has.
      const Record& v = member(entry, row.from);
      if (!v.is_null()) out[row.to] = v;
    }
  }
  // A resolved key may come without a display name. The name is then looked up from the Camelot
  // code: for "8A" the table's name is used if there is one, else "8A" itself is shown.
  const Record& key_entry = member(fields, "key");
  if (is_text(member(key_entry, "state"), "resolved") && !detail::truthy(member(out, "key"))) {
    const Record cam = member(out, "camelot");
    std::optional<std::string_view> name;
    // The type is tested first because get_ref throws on a value that is not a string.
    if (cam.is_string()) name = camelot::CAMELOT_TO_KEY.find(cam.get_ref<const std::string&>());
    out["key"] = name ? Record(std::string(*name)) : cam;
  }
  if (!out.contains("conflict")) out["conflict"] = false;
  if (!remaining.empty()) {
    out["remaining_holes"] = remaining;
  } else {
    // The incoming track may already carry this list, so it has to be removed once no hole is
    // left.
    out.erase("remaining_holes");
  }
  if (plugin_errors.is_object() && !plugin_errors.empty()) out["plugin_errors"] = plugin_errors;
  return out;
}

// ---- Phase B ---------------------------------------------------------------------------

Record analyze_prepared_track(const PreparedWorkItem& item, const PreparedOptions& options) {
  const Record& given = item.prepared_track;
  const std::string& engine = options.audio_engine;
  // Checked before any other work. The match is exact, so a different letter case is refused as
  // well.
  if (std::find(AUDIO_ENGINES.begin(), AUDIO_ENGINES.end(), engine) == AUDIO_ENGINES.end()) {
    throw AnalysisError("unsupported_audio_engine");
  }
  const bool categorical = engine == "categorical";
  const bool wendra = engine == WENDRA_AUDIO_ENGINE;
  // The return value is dropped; the call is made for its check, so that a stale revision ends the
  // work before any audio is decoded.
  if (categorical) _current_categorical_revision(options.runtime_revision);
  _check_analysis_cancelled(options.cancelled);

  static const Record no_fields = Record::object();
  const Record& given_fields = member(given, "fields").is_object() ? member(given, "fields") : no_fields;
  const Record& bpm_entry = member(given_fields, "bpm");
  // With the categorical engine, a BPM already resolved from audio is accepted only if its origin
  // names that same engine and carries a revision that passes the check. This keeps values of
  // different engines or revisions out of one result. A BPM with another source, such as a tag, is
  // exempt.
  if (categorical && is_text(member(bpm_entry, "state"), "resolved") && is_text(member(bpm_entry, "source"), "audio")) {
    const Record& origin = member(bpm_entry, "origin");
    if (!is_text(member(origin, "engine"), CATEGORICAL_ENGINE)) {
      throw AnalysisError("zelto_categorical_runtime_revision_mismatch");
    }
    const Record& revision = member(origin, "runtime_revision");
    if (revision.is_null()) throw AnalysisError("zelto_categorical_runtime_revision_mismatch");
    _current_categorical_revision(revision);
  }

  const std::set<std::string> needed(item.needed_fields.begin(), item.needed_fields.end());
  std::vector<std::string> requested;
  // A field is computed when it is both asked for and still a hole. With `needed_fields` {key,
  // bpm}, a resolved BPM and a key hole, `requested` is just {key}. The order follows
  // PHASE_A_FIELDS, not the caller, and duplicate names collapse in the set.
  for (std::string_view name : PHASE_A_FIELDS) {
    if (needed.count(std::string(name)) && is_text(member(member(given_fields, name), "state"), "hole")) {
      requested.emplace_back(name);
    }
  }
  // Nothing to compute (every value came from the cache or a library): the
  // record is finished without copying it first.
  if (requested.empty()) return _finalize_prepared(given);

  const keyhub::Bindings hub = keyhub::bindings();
  // From here on the work is done on copies; the caller's prepared track stays unchanged even if a
  // later step throws.
  Record track = given;
  Record fields = given_fields;

  const auto wants = [&](std::string_view f) { return std::find(requested.begin(), requested.end(), f) != requested.end(); };
  const bool categorical_bpm = categorical && wants("bpm");
  AnalysisAudio decoded;
  // _categorical_bpm works from the file path, so a request for that BPM alone needs no decode
  // here. `decoded` then stays empty, and so do the views built from it.
  if (!(categorical_bpm && requested.size() == 1)) {
    if (options.counters) ++options.counters->pcmgates;
    // Full audio is asked for when a BPM other than the categorical one is wanted, or a wendra
    // key. With engine "auto" and just key and energy requested, `full` is false, since those two
    // work on the first 90 seconds.
    const bool full = (wants("bpm") && !categorical_bpm) || (wendra && wants("key"));
    // This stands outside the per-field try below, so a decode failure ends the call instead of
    // landing in `plugin_errors`.
    decoded = _load_analysis_audio(track.at("path").get<std::string>(), full);
    if (wendra) {
      if (auto dance = _wendra_danceability(audio::SampleView(decoded.samples), decoded.sample_rate)) {
        // These values go straight onto the track, not into `fields`, and replace members of the
        // same name. They are computed whenever wendra decodes, even for a single field.
        for (const auto& [k, v] : dance->items()) track[k] = v;
      }
    }
  }
  const std::string path = track.at("path").get<std::string>();
  // `y`, `head` and `whole_track` point into `decoded.samples`, so `decoded` must not be changed
  // or moved while they are in use.
  const audio::SampleView y(decoded.samples);
  const double sr = decoded.sample_rate;
  // The first 90 seconds, which is 3969000 samples at 44100 Hz. Energy reads this part with each
  // engine, and key with the engines other than wendra.
  const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(90.0, sr));
  // Left empty unless the decode is marked as covered, so that a partial decode is not passed to
  // the key function as the whole track.
  const std::span<const float> whole_track =
      decoded.covered ? std::span<const float>(decoded.samples) : std::span<const float>();
  // Captures `hub` and `whole_track` by reference, so it must not outlive this call.
  const FileKeyFn v6_key_fn = [&](const std::filesystem::path& p) { return hub.compute_zelto_key_v6(p, whole_track); };

  Record plugin_errors = Record::object();
  for (const std::string& name : requested) {
    // Checked again before each field, so a cancellation takes effect between two estimators.
    _check_analysis_cancelled(options.cancelled);
    try {
      // Counted before the estimator runs, so a field that fails is counted too.
      if (options.counters) options.counters->record_plugin(name);
      Record first_beat = nullptr;
      // Only the "auto" engine gets a first beat guessed from the end of the leading silence; for
      // the others it stays null and the refinement below is skipped.
      if (name == "bpm" && engine == "auto") first_beat = pcmgate::silence_trim_start(y, sr, SILENCE_TOP_DB);
      Record payload = nullptr;
      if (name == "bpm") {
        if (categorical) {
          // The categorical estimator is counted as a decode of its own. Asking it for BPM
          // together with key therefore adds 2 to `pcmgates`: one above for the shared decode and
          // one here.
          if (options.counters) ++options.counters->pcmgates;
          payload = _categorical_bpm(path, options.model_directory, options.model_identity, options.progress,
                                     options.cancelled, options.runtime_revision);
        } else if (wendra) {
          // An estimator that returns nothing leaves `payload` null. _audio_field then finds no
          // value and the field remains a hole.
          if (auto p = _wendra_bpm(y, sr, hub.compute_zelto_bpm, std::nullopt, decoded.covered)) payload = *p;
        } else if (auto estimate = hub.compute_zelto_bpm(y, sr, std::nullopt, true)) {
          payload = estimate->to_json();
        }
      } else if (name == "key") {
        // Wendra reads all decoded samples for the key, the other engines just the 90-second head.
        // Both also get the path and the v6 function, which works per file.
        std::optional<Record> p =
            wendra ? _wendra_audio_key(path, y, sr, hub.compute_zelto_key, hub.compute_zelto_key_multisegment,
                                       hub.apply_late_relative_consensus, v6_key_fn)
                   : _compute_audio_key(path, head.view, sr, hub.compute_zelto_key, hub.compute_zelto_key_multisegment,
                                        hub.apply_late_relative_consensus, v6_key_fn);
        if (p) payload = *p;
      } else if (wendra) {
        if (auto p = _energy_without_profile(head.view, sr)) payload = *p;
      } else if (auto energy = hub.compute_zelto_energy(head.view, sr)) {
        payload = energy->to_json();
      }
      // The refinement needs a tempo, so the payload must hold a BPM first. It replaces the
      // silence-based guess before _audio_field uses it as the fallback.
      if (name == "bpm" && detail::truthy(payload) && detail::truthy(member(payload, "bpm")) && !first_beat.is_null()) {
        first_beat = _refine_first_beat(y, sr, payload["bpm"], first_beat);
      }
      if (name == "bpm" && detail::truthy(member(payload, "rhythm")) && payload["rhythm"].is_object()) {
        // The estimator's own claim is not enough: "complete" true with an uncovered decode
        // becomes false, and a missing claim is written as false.
        payload["rhythm"]["complete"] = decoded.covered && detail::truthy(member(payload["rhythm"], "complete"));
      }
      if (auto entry = _audio_field(name, payload, first_beat)) {
        fields[name] = std::move(*entry);
      } else if (name == "bpm" && wendra) {
        // Copying the old entry keeps its "hole" state, so _finalize_prepared lists the BPM as
        // remaining. The new reason is what makes the finaliser write a null BPM with this version
        // and origin.
        Record hole = fields[name];
        hole["reason"] = WENDRA_BPM_UNRESOLVED;
        hole["version"] = wendra_engine::BPM_FIELD_VERSION;
        hole["origin"] = hub.wendra_bpm_origin();
        fields[name] = std::move(hole);
      } else if (name == "bpm" && categorical && !member(payload, "categorical").is_null()) {
        // Keeps the evidence of an inconclusive result on the hole. A field that fits none of
        // these branches keeps its entry unchanged, including the reason phase A gave.
        Record hole = fields[name];
        hole["categorical"] = payload["categorical"];
        hole["origin"] = member(payload, "origin");
        hole["version"] = CATEGORICAL_BPM_FIELD_VERSION;
        const Record reason = member(member(payload["categorical"], "result"), "inconclusive_reason");
        hole["reason"] = detail::truthy(reason) ? reason : Record("categorical_bpm_unresolved");
        fields[name] = std::move(hole);
      }
    } catch (const AnalysisInterrupted&) {
      // This handler must stand before the general one, or a cancellation could be recorded as a
      // field error and the loop would go on.
      throw;
    } catch (const std::exception& e) {
      // The field's entry is left as it was and the remaining fields are still computed, so one
      // failing estimator does not cost the others.
      plugin_errors[name] = _analysis_plugin_error(e);
    }
  }
  track["fields"] = std::move(fields);
  return _finalize_prepared(track, plugin_errors);
}

// ---- Per-track phase A ------------------------------------------------------------------

namespace {

// The hub members that phase_a_track uses. They are required up front because it calls them, and
// dereferences the two tables, without further checks; a new use there needs its name added here.
constexpr std::string_view kPhaseACollaborators[] = {
    "extract_from_tags",      "extract_from_filename",  "extract_energy_from_tags", "_normalize_metadata_source",
    "_resolve_external_metadata", "_choose_bpm_for_source", "_choose_key_for_source", "_choose_energy_for_source",
    "CAMELOT_TO_KEY",         "VALID_CAMELOT",
};


// An absent value is not usable; the limits 20 and 300 are included.
bool usable_bpm(const std::optional<int>& v) { return v && *v != 0 && *v >= 20 && *v <= 300; }

}  // namespace

PhaseATrackResult phase_a_track(const std::string& file_path, const SourceOptions& options, const LogFn& /*log_fn*/) {
  const keyhub::Bindings hub = keyhub::bindings();
  keyhub::require(hub, kPhaseACollaborators);
  PhaseATrackResult result;
  result.path = file_path;
  result.title = _phase_title(file_path);
  result.is_extended = textfmt::to_lower(result.title).find("extended") != std::string::npos;

  // A missing or empty policy counts as "smart".
  const bool smart = !options.analysis_policy || options.analysis_policy->empty() || *options.analysis_policy == "smart";
  const std::string n_bpm = hub._normalize_metadata_source(options.bpm_source);
  const std::string n_key = hub._normalize_metadata_source(options.key_source);
  const std::string n_energy = hub._normalize_metadata_source(options.energy_source);
  const bool workflow = n_bpm != "audio" || n_key != "audio" || n_energy != "audio";
  // With another policy, untrusted tags and audio as the source of all three fields, nothing read
  // here could be used. The file is not touched, and all fields are returned as holes.
  if (!smart && !options.trust_tags && !workflow) {
    result.holes.assign(PHASE_A_FIELDS.begin(), PHASE_A_FIELDS.end());
    return result;
  }

  const tagscope::MetadataTriple tags = hub.extract_from_tags(file_path);
  const tagscope::MetadataTriple name = hub.extract_from_filename(result.title);
  const std::optional<double> energy_tag = hub.extract_energy_from_tags(file_path);

  Record bpm = nullptr, cam = nullptr, energy = nullptr, bpm_src = nullptr, key_src = nullptr, energy_src = nullptr;
  // When at least one field has a source other than audio, the hub's pickers choose all three
  // fields, including those still set to audio.
  if (workflow) {
    const Record external = hub._resolve_external_metadata(file_path, {n_bpm, n_key, n_energy});
    // An empty Camelot text counts as no value, so the picker gets a null source token for it.
    const bool cam_tg = tags.camelot && !tags.camelot->empty();
    const bool cam_fn = name.camelot && !name.camelot->empty();
    const keyhub::SourcePick b = hub._choose_bpm_for_source(n_bpm, external, opt(tags.bpm), opt(name.bpm), nullptr,
                                                          tags.bpm ? Record("tag") : Record(nullptr),
                                                          name.bpm ? opt(name.source) : Record(nullptr), nullptr);
    const keyhub::SourcePick k = hub._choose_key_for_source(n_key, external, opt(tags.camelot), opt(name.camelot), nullptr,
                                                          cam_tg ? Record("tag") : Record(nullptr),
                                                          cam_fn ? opt(name.source) : Record(nullptr), nullptr);
    const keyhub::SourcePick e = hub._choose_energy_for_source(n_energy, external, opt(energy_tag), nullptr);
    bpm = b.value, bpm_src = b.token, cam = k.value, key_src = k.token, energy = e.value, energy_src = e.token;
  } else {
    // For BPM the tag goes before the file name: a tag of 128 beats a name with 126, while a tag
    // of 400 is out of range and the 126 is taken.
    if (usable_bpm(tags.bpm)) {
      bpm = *tags.bpm, bpm_src = "tag";
    } else if (usable_bpm(name.bpm)) {
      bpm = *name.bpm, bpm_src = opt(name.source);
    }
    const auto valid = [&](const std::optional<std::string>& c) { return c && !c->empty() && hub.VALID_CAMELOT->contains(*c); };
    // For the key the order is the reverse of BPM: a valid code in the file name wins over the
    // tag.
    if (valid(name.camelot)) {
      cam = *name.camelot, key_src = opt(name.source);
    } else if (valid(tags.camelot)) {
      cam = *tags.camelot, key_src = "tag";
    }
    if (energy_tag) energy = *energy_tag, energy_src = "tag";
  }
  if (!bpm.is_null()) {
    const double x = detail::to_float(bpm);
    // The pickers' values have not been range-checked here before. Written as a negated range, the
    // test also rejects NaN. Value and source are cleared together, so no source is left without
    // its value.
    if (!(x >= 20.0 && x <= 300.0)) bpm = nullptr, bpm_src = nullptr;
    else bpm = x;
  }
  // The string test must come first, since get_ref throws on other types. A code outside
  // VALID_CAMELOT becomes a hole rather than an error.
  if (!cam.is_null() && !(cam.is_string() && hub.VALID_CAMELOT->contains(cam.get_ref<const std::string&>()))) {
    cam = nullptr, key_src = nullptr;
  }
  if (bpm.is_null()) result.holes.emplace_back("bpm");
  if (cam.is_null()) result.holes.emplace_back("key");
  if (energy.is_null()) result.holes.emplace_back("energy");
  result.complete = result.holes.empty();
  // Values found for an incomplete track are not returned, just the names of its holes.
  if (result.complete) {
    Record payload = Record::object();
    payload["path"] = result.path;
    payload["title"] = result.title;
    payload["is_extended"] = result.is_extended;
    payload["bpm"] = bpm;
    payload["camelot"] = cam;
    const auto key = hub.CAMELOT_TO_KEY->find(cam.get_ref<const std::string&>());
    // A code without a name in the table is shown as the code itself.
    payload["key"] = key ? Record(std::string(*key)) : cam;
    payload["energy"] = detail::to_float(energy);
    payload["bpm_source"] = or_default(bpm_src, "metadata");
    payload["key_source"] = or_default(key_src, "metadata");
    payload["energy_src"] = or_default(energy_src, "tag");
    payload["conflict"] = false;
    result.payload = std::move(payload);
  }
  return result;
}

// ---- Hole count and set-wide run ---------------------------------------------------------

DestinationHoleCount count_destination_holes(const std::vector<std::string>& files, const Record& opts,
                                             const HoleProgressFn& emit) {
  const SourceOptions common = source_options(opts);
  DestinationHoleCount count;
  count.total = static_cast<std::int64_t>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    // Called before the file is read, with a count that starts at 1. It stands outside the try, so
    // an exception from the callback ends the whole count.
    if (emit) emit(i + 1, files.size(), path);
    std::vector<std::string> holes;
    try {
      holes = phase_a_track(path, common).holes;
    } catch (const std::exception& e) {
      // The file will need audio for everything; the failure is reported.
      holes.assign(PHASE_A_FIELDS.begin(), PHASE_A_FIELDS.end());
      count.failures.push_back({path, "phase_a", e.what()});
    }
    const auto has = [&](std::string_view f) { return std::find(holes.begin(), holes.end(), f) != holes.end(); };
    // Each test adds 0 or 1. With one file missing just its key and another that failed, the
    // result is total 2, bpm 1, key 2, energy 1.
    count.bpm += has("bpm");
    count.key += has("key");
    count.energy += has("energy");
  }
  return count;
}

SetPhasesResult analyze_set_phases(const std::vector<std::string>& files, const Record& opts, const EventFn& emit,
                                   const LogFn& log_fn) {
  const keyhub::Bindings hub = keyhub::bindings();
  const std::string_view names[] = {"phase_a_track", "analyze_track"};
  keyhub::require(hub, names);
  const SourceOptions common = source_options(opts);
  std::set<std::string> allowed(PHASE_A_FIELDS.begin(), PHASE_A_FIELDS.end());
  const Record allowed_audio = member(opts, "allowed_audio");
  // Without this option all three fields may be filled from audio. An empty list allows none, so
  // each incomplete track then ends in `failures`.
  if (!allowed_audio.is_null()) {
    allowed.clear();
    for (const Record& f : allowed_audio) {
      if (f.is_string()) allowed.insert(f.get<std::string>());
    }
  }
  const Record engine = member(opts, "audio_engine");
  const std::string audio_engine = engine.is_null() ? std::string("auto") : detail::text(engine);

  SetPhasesResult out;
  std::vector<PhaseATrackResult> sketch, queue;
  for (const std::string& path : files) {
    PhaseATrackResult r;
    try {
      r = hub.phase_a_track(path, common, log_fn);
    } catch (const std::exception& e) {
      if (log_fn) log_fn("  Phase A fallo para " + path + ": " + e.what() + "\n");
      out.failures.push_back({path, "phase_a", e.what()});
      // The file is reported but still queued with all three holes, so phase B may yet finish it.
      // The same path can therefore appear in both `failures` and `tracks`.
      r = PhaseATrackResult{};
      r.path = path;
      r.holes.assign(PHASE_A_FIELDS.begin(), PHASE_A_FIELDS.end());
    }
    // A track marked complete but without a usable payload goes to the queue. If it has no holes,
    // it is later reported as "nothing_to_fill".
    if (r.complete && r.payload && detail::truthy(*r.payload)) {
      sketch.push_back(std::move(r));
    } else {
      queue.push_back(std::move(r));
    }
  }
  // Sent before phase B starts, so the receiver can show the finished tracks while the others are
  // analysed.
  if (emit) {
    Record event = Record::object();
    event["event"] = "phase_a";
    event["total"] = files.size();
    Record payloads = Record::array();
    for (const auto& r : sketch) payloads.push_back(*r.payload);
    event["sketch"] = std::move(payloads);
    Record holes = Record::array();
    for (const auto& r : queue) holes.push_back(Record{{"path", r.path}, {"missing", r.holes}});
    event["holes"] = std::move(holes);
    emit(event);
  }
  // Keyed by path, so a file listed twice shares one result; the last loop still returns it once
  // per listing.
  std::map<std::string, Record> results;
  for (const auto& r : sketch) results[r.path] = *r.payload;
  for (const auto& r : queue) {
    std::vector<std::string> fill, refused;
    // One refused hole drops the whole track. With holes {bpm, key} and just key allowed, nothing
    // is analysed and the reason reads "audio_not_allowed:bpm".
    for (const auto& f : r.holes) (allowed.count(f) ? fill : refused).push_back(f);
    if (!refused.empty() || fill.empty()) {
      // Left out without analysis; reported so that a drop is not taken for a success.
      std::string reason = "nothing_to_fill";
      if (!refused.empty()) {
        reason = "audio_not_allowed:";
        for (std::size_t i = 0; i < refused.size(); ++i) reason += (i ? "," : "") + refused[i];
      }
      out.failures.push_back({r.path, "phase_b", reason});
      continue;
    }
    TrackOptions o;
    o.log_fn = log_fn;
    o.audio_engine = audio_engine;
    o.needed = fill;
    // The same source options as in phase A are passed on, so both phases work under the same
    // settings.
    o.trust_tags = common.trust_tags;
    o.analysis_policy = common.analysis_policy;
    o.bpm_source = common.bpm_source;
    o.key_source = common.key_source;
    o.energy_source = common.energy_source;
    try {
      // The right side is evaluated before `results[r.path]`, so a throwing analysis leaves no
      // empty entry that the last loop would return as a track.
      results[r.path] = hub.analyze_track(r.path, o);
    } catch (const std::exception& e) {
      if (log_fn) log_fn("  Phase B no pudo cerrar " + r.path + ": " + e.what() + "\n");
      out.failures.push_back({r.path, "phase_b", e.what()});
    }
  }
  // Walking `files` again restores the input order, which the map and the split into two lists
  // have lost. Paths without a result are skipped.
  for (const std::string& path : files) {
    auto it = results.find(path);
    if (it != results.end()) out.tracks.push_back(it->second);
  }
  return out;
}

}  // namespace analyze
