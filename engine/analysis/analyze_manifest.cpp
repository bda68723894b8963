// Phase A of the prepared analysis: the manifest of one checked prepare
// request, built cache first, then from the planned DJ libraries (each loaded
// at most once), then from each file's tags (read at most once), without
// decoding any audio; and the field rules it applies to each candidate.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "analysis/analyze_detail.hpp"
#include "analysis/analyze_phases.hpp"
#include "analysis/keyhub.hpp"
#include "connectors/deckshelf.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_energy_v6.hpp"
#include "key/zelto_key_v6.hpp"
#include "tags/tagscope.hpp"

namespace analyze {

namespace {

// Envelope members that _prepared_field copies beside the value when the candidate carries them.
// The entry is filled in this order.
constexpr std::array<const char*, 7> kEnvelopeKeys{"confidence", "alternate", "display",     "first_beat",
                                                   "rhythm",     "categorical", "tempo_change"};
// Used by corroborate: durations 2000 ms apart still agree, 2001 ms apart do not.
constexpr std::int64_t kDurationToleranceMs = 2000;  // inclusive

// A named object with static lifetime, because revision_member returns a reference and needs
// something lasting to refer to when a plan has no revision.
const Record kNull = nullptr;

using detail::member;
using detail::origin_of;

// True also for a member that is present but null, which member() cannot tell from an absent one.
bool has_key(const Record& rec, std::string_view key) { return rec.is_object() && rec.find(key) != rec.end(); }

bool text_is(const Record& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

bool nonempty_text(const Record& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Absent, null and empty values all count as missing.
bool is_empty(const Record& v) {
  // Zero and false are real values here: only null, empty text, and empty objects or arrays count
  // as missing.
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// A request member, or `fallback` when it is absent, null or empty.
Record request_value(const Record& request, std::string_view key, Record fallback) {
  const Record& v = member(request, key);
  return is_empty(v) ? fallback : v;
}

bool is_connector_source(std::string_view source) {
  return std::find(_CONNECTOR_SOURCES.begin(), _CONNECTOR_SOURCES.end(), source) != _CONNECTOR_SOURCES.end();
}

const Record& plan_status_state(const ConnectorPlan& plan) { return member(plan.status, "state"); }

// Judges the status the plan came with. ManifestBuilder::status_ready instead reads the working
// copy, which turns to an error when a load fails.
bool plan_ready(const ConnectorPlan* plan) { return plan != nullptr && text_is(plan_status_state(*plan), "ready"); }

const Record& revision_member(const ConnectorPlan& plan, std::string_view key) {
  return plan.revision ? member(*plan.revision, key) : kNull;
}


// The field version of `field` in a version map, else 0.
Record version_of(const Record& versions, std::string_view field) {
  // The 0 keeps every prepared entry stamped with a version, even when the request names none for
  // the field.
  const Record& v = member(versions, field);
  return v.is_null() ? Record(0) : v;
}

Record optional_text(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }

Record lookup_match(const deckbridge::ConnectorLookup& lookup) {
  Record m = Record::object();
  m["kind"] = lookup.kind;
  m["reason"] = optional_text(lookup.reason);
  m["candidate_count"] = lookup.candidate_count;
  m["corroborated_by"] = lookup.corroborated_by;
  return m;
}

// Holding a record is not enough: the match must also be exact or a fallback. corroborate can turn
// a waiting lookup into one that serves, or into one of kind "none".
bool serves(const deckbridge::ConnectorLookup& lookup) {
  return lookup.record && (lookup.kind == "exact" || lookup.kind == "fallback");
}

// Whether a library record holds a value for the field (it holds no energy).
bool record_has(const deckbridge::ConnectorRecord* record, std::string_view field) {
  if (record == nullptr) return false;
  if (field == "bpm") return record->bpm.has_value();
  if (field == "key") return record->camelot.has_value();
  return false;
}

// Loads the plan's library: a test loader, or the connector layer's adapter
// for the plan's lease.
deckbridge::ConnectorSnapshot load_plan(const ConnectorPlan& plan, std::string_view platform,
                                        const std::vector<std::string>& all_paths) {
  // Only a djay plan is handed the inventory paths; for other brands the list stays empty.
  const std::vector<std::string> djay_paths = plan.brand == "djay" ? all_paths : std::vector<std::string>{};
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so each
  // adapter type can be tried in turn. The match is on the exact stored type: a bare lambda must
  // be wrapped in PlanLoadFn before it goes into the plan. This loader gets the lease as stored,
  // not unpacked.
  if (const auto* fn = std::any_cast<PlanLoadFn>(&plan.adapter)) return (*fn)(plan.lease, platform, djay_paths);
  // Stays empty when the plan holds no deckbridge lease; the adapters then receive an empty
  // optional.
  std::optional<deckbridge::Lease> lease;
  if (const auto* l = std::any_cast<deckbridge::Lease>(&plan.lease)) lease = *l;
  if (const auto* a = std::any_cast<deckbridge::SeratoAdapter>(&plan.adapter)) return a->load(lease, platform);
  if (const auto* a = std::any_cast<deckbridge::RekordboxAdapter>(&plan.adapter)) return a->load(lease, platform);
  if (const auto* a = std::any_cast<deckbridge::VirtualDjAdapter>(&plan.adapter)) return a->load(lease, platform);
  if (const auto* a = std::any_cast<deckbridge::DjayAdapter>(&plan.adapter)) return a->load(lease, platform, djay_paths);
  // Thrown inside the try block of pass_library, so a plan without a known adapter ends as an
  // error status of its brand and not as a failed manifest.
  throw std::invalid_argument("connector plan for " + plan.brand + " has no adapter");
}

Record optional_record(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }

}  // namespace

// Drops the last extension but keeps leading dots as part of the name: "Song.v2.mp3" gives
// "Song.v2", while ".hidden" has its only dot at 0, before the first other character at 1, and
// stays whole. A name made only of dots also stays whole.
std::string _phase_title(std::string_view path) {
  const std::string base = deckshelf::windows_safe_basename(std::string(path));
  const std::size_t first = base.find_first_not_of('.');
  if (first == std::string::npos) return base;
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot < first) return base;
  return base.substr(0, dot);
}

// ---- Field rules ------------------------------------------------------------------

bool _audio_fill_awaits_connector(const Record& candidate, std::string_view source, const ConnectorPlan* plan) {
  const Record origin = origin_of(candidate);
  const Record& cand_source = member(candidate, "source");
  // A value counts as measured from audio by its source or by its origin, but a "manual" source
  // overrides an audio origin, so a value set by hand is never held back for a library.
  const bool audio_fill =
      text_is(cand_source, "audio") || (text_is(member(origin, "kind"), "audio") && !text_is(cand_source, "manual"));
  return audio_fill && is_connector_source(source) && plan_ready(plan);
}

bool _cache_origin_valid(const Record& candidate, std::string_view source, const ConnectorPlan* plan,
                         const Record& match_policy) {
  const Record origin = origin_of(candidate);
  // Must come before the origin test below, which would accept an audio value for any library but
  // djay. Such a value is deferred by pass_cache instead, to give the ready library the first say.
  if (_audio_fill_awaits_connector(candidate, source, plan)) return false;
  // Values that came from no library carry no store or catalogue to compare, so they stand under
  // every selected source except djay, which accepts only its own library values from the cache.
  if (!text_is(member(origin, "kind"), "connector")) return source != "djay";
  if (!plan_ready(plan) || !text_is(member(origin, "brand"), source)) return false;
  // A library value is reusable only while the store, its catalogue revision and the matching
  // rules are those of the current plan. If the value was taken at one catalogue revision and the
  // plan names another, the field is looked up again.
  const bool same = member(origin, "store_id") == revision_member(*plan, "store_id") &&
                    member(origin, "catalog_revision") == revision_member(*plan, "catalog_revision") &&
                    member(origin, "match_policy") == match_policy;
  // A value that depends on further inputs is refused even when the revisions agree, since nothing
  // here checks whether those inputs changed.
  const Record& deps = member(origin, "dependencies");
  return same && (deps.is_null() || deps.empty());
}

Record _prepared_field(std::string_view name, const Record& candidate, const Record& version) {
  static const Record no_envelope = Record::object();
  const Record& value = member(candidate, "value");
  const Record& envelope = value.is_object() ? value : no_envelope;  // read in place, not copied
  Record entry = Record::object();
  // Room for state, value, source, version and origin, plus the seven optional envelope members.
  textfmt::reserve_members(entry, 5 + kEnvelopeKeys.size());
  entry["state"] = "resolved";
  // Key envelopes keep their main value under "camelot", the other fields under "value"; the
  // prepared entry uses "value" for both, so its readers need no such distinction.
  entry["value"] = member(envelope, name == "key" ? "camelot" : "value");
  const Record& source = member(candidate, "source");
  entry["source"] = nonempty_text(source) ? source : Record("metadata");
  entry["version"] = version;
  for (const char* key : kEnvelopeKeys) {
    if (has_key(envelope, key)) entry[key] = envelope.at(key);
  }
  const Record& origin = member(candidate, "origin");
  if (!origin.is_null()) entry["origin"] = origin;
  return entry;
}

// Wraps the library value in the same shape as a cached candidate and passes it through
// _prepared_field, so fresh and cached entries look alike. The origin written here is what
// _cache_origin_valid compares if the entry later returns as a cache candidate. Yields nothing
// when the record lacks the value.
std::optional<Record> _connector_value(std::string_view name, const deckbridge::ConnectorRecord& record,
                                       const ConnectorPlan& plan, const Record& version, const Record& match_policy) {
  const bool key = name == "key";
  Record value = key ? optional_record(record.camelot) : (record.bpm ? Record(*record.bpm) : Record(nullptr));
  if (value.is_null()) return std::nullopt;
  Record envelope = Record::object();
  envelope[key ? "camelot" : "value"] = value;
  if (!key && record.bpm_alt) envelope["alternate"] = *record.bpm_alt;
  Record origin = Record::object();
  origin["kind"] = "connector";
  origin["brand"] = plan.brand;
  origin["store_id"] = revision_member(plan, "store_id");
  origin["catalog_revision"] = revision_member(plan, "catalog_revision");
  origin["match_policy"] = match_policy;
  // Filled for a tempo only; a key gets an empty list. A tempo with even one dependency is
  // therefore not served from the cache later, because _cache_origin_valid wants this list empty
  // or absent.
  Record deps = Record::array();
  if (!key) {
    for (const auto& d : record.bpm_dependencies) deps.push_back(d.public_envelope());
  }
  origin["dependencies"] = std::move(deps);
  Record candidate = Record::object();
  candidate["value"] = std::move(envelope);
  candidate["source"] = optional_record(key ? record.key_source : record.bpm_source);
  candidate["origin"] = std::move(origin);
  return _prepared_field(name, candidate, version);
}

// Gives a [value, source] pair for each field. A tempo in the tags wins over one in the file name,
// a key in the file name wins over the tagged one, and energy comes from the tags alone. The
// source may be set while the value is null, so callers test the value first.
Record _tag_candidates(const tagscope::TagSnapshot& snapshot, const std::string& stem) {
  const tagscope::MetadataTriple name = tagscope::extract_from_filename(stem);
  auto pair = [](Record v, Record s) { return Record::array({std::move(v), std::move(s)}); };
  Record out = Record::object();
  if (snapshot.bpm) {
    out["bpm"] = pair(*snapshot.bpm, optional_record(snapshot.bpm_source));
  } else {
    out["bpm"] = pair(name.bpm ? Record(*name.bpm) : Record(nullptr), optional_record(name.source));
  }
  if (name.camelot) {
    out["key"] = pair(*name.camelot, optional_record(name.source));
  } else {
    out["key"] = pair(optional_record(snapshot.camelot), optional_record(snapshot.key_source));
  }
  out["energy"] = pair(snapshot.energy ? Record(*snapshot.energy) : Record(nullptr),
                       optional_record(snapshot.energy_source));
  return out;
}

// ---- The manifest -------------------------------------------------------------------

namespace {

// The working state of one prepare_phase_a call.
class ManifestBuilder {
 public:
  // Keeps references to the plans and the tag reader and pointers into the request, so all three
  // must outlive the builder. The order of the steps matters: the sources are chosen first,
  // because the brands, the statuses and the per-brand counters derive from them.
  ManifestBuilder(const Record& request, const ConnectorPlans& plans, const TagReader& tag_reader,
                  std::string_view platform)
      : plans_(plans), tag_reader_(tag_reader), platform_(platform) {
    inventory_ = request_value(request, "inventory", Record::array());
    policy_ = request_value(request, "policy", Record::object());
    if (text_is(member(policy_, "audio_engine"), "categorical")) {
      _current_categorical_revision(member(policy_, "runtime_revision"));
    }
    field_versions_ = request_value(request, "field_versions", Record::object());
    audio_field_versions_ = request_value(request, "audio_field_versions", Record::object());
    // Tested by presence and not through request_value: an explicit null stays null and is
    // compared as such with cached origins, and only an absent member becomes 1.
    match_policy_ = has_key(request, "match_policy") ? request["match_policy"] : Record(1);
    const Record engine = member(policy_, "audio_engine");
    audio_engine_ = nonempty_text(engine) ? engine.get<std::string>() : std::string("auto");
    model_identity_ = member(policy_, "model_identity");
    // The shipped model files, located once for all cached values (their
    // digests are still read by file identity at each check).
    try {
      // A model file that cannot be located leaves its path empty and does not stop the manifest,
      // which needs no model to run.
      key_model_ = zelto_key_v6::model_file();
    } catch (const std::exception&) {
    }
    try {
      energy_model_ = zelto_energy_v6::MODEL_FILE();
    } catch (const std::exception&) {
    }

    for (std::string_view field : PHASE_A_FIELDS) {
      const Record& choice = member(policy_, std::string(field) + "_source");
      // A choice that is absent or not text is read as "audio" before it is normalized.
      const deckshelf::Value v = choice.is_string() ? deckshelf::Value(choice.get<std::string>())
                                                    : deckshelf::Value(std::string("audio"));
      const std::string source = deckshelf::_normalize_metadata_source(v);
      selected_[std::string(field)] = source;
      // Each library is listed once however many fields choose it, in the order in which the
      // fields first name it. This list drives the loads, so a library shared by tempo and key is
      // still loaded once.
      if (is_connector_source(source) && std::find(brands_.begin(), brands_.end(), source) == brands_.end()) {
        brands_.push_back(source);
      }
    }
    for (const auto& [brand, plan] : plans_) {
      // Plans for libraries that no field selected are ignored throughout. The copied status is
      // the one that fail_brand may replace; the plan itself is not changed.
      if (!plan_for(brand)) continue;
      statuses_[brand] = plan.status;
    }
    // The cached values stay in the request (which outlives the builder):
    // the candidates are looked up there, not copied.
    static const Record no_fields = Record::object();
    const Record& candidates = member(request, "cache_candidates");
    if (!is_empty(candidates)) {
      for (const Record& entry : candidates) {
        const Record& path = member(entry, "path");
        if (!path.is_string()) continue;
        const Record& fields = member(entry, "fields");
        // A later entry for the same path replaces the earlier one. Fields that are not an object
        // are pointed at a shared empty object, so pass_cache can iterate without a check.
        cache_[path.get<std::string>()] = fields.is_object() ? &fields : &no_fields;
      }
    }
    init_metrics();
  }

  // The passes depend on their order: the first creates the tracks and shows what is missing, the
  // second must finish for every library before any tag decision reads its lookups and statuses.
  // The results are moved out at the end, so build can be called only once per builder.
  PhaseAManifest build() {
    pass_cache();
    for (const std::string& brand : brands_) pass_library(brand);
    for (Record& track : tracks_) pass_tags(track);

    Record connectors = Record::object();
    for (const std::string& brand : brands_) {
      const ConnectorPlan* plan = plan_for(brand);
      if (plan == nullptr) continue;
      Record outcome = Record::object();
      // The final status, including a failure during the load, next to the revision that was
      // planned.
      outcome["status"] = statuses_[brand];
      outcome["store_id"] = revision_member(*plan, "store_id");
      outcome["catalog_revision"] = revision_member(*plan, "catalog_revision");
      connectors[brand] = std::move(outcome);
    }
    Record manifest = Record::object();
    textfmt::reserve_members(manifest, 3);
    manifest["tracks"] = std::move(tracks_);
    manifest["connectors"] = std::move(connectors);
    manifest["metrics"] = std::move(metrics_);
    return manifest;
  }

 private:
  using LookupKey = std::string;  // path, NUL, brand (or field)
  // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share one
  // key.
  static LookupKey key_of(const std::string& path, const std::string& brand) { return path + '\0' + brand; }

  const ConnectorPlan* plan_for(const std::string& brand) const {
    // Null for a library no field selected, even if a plan was supplied, and for "audio", which is
    // never in the list.
    if (std::find(brands_.begin(), brands_.end(), brand) == brands_.end()) return nullptr;
    for (const auto& [name, plan] : plans_) {
      if (name == brand) return &plan;
    }
    return nullptr;
  }

  const std::string& source_of(std::string_view field) const { return selected_.at(std::string(field)); }

  bool status_ready(const std::string& brand) const {
    auto it = statuses_.find(brand);
    return it != statuses_.end() && text_is(member(it->second, "state"), "ready");
  }

  // Null when the library was not asked about this track or its lookups were dropped after a
  // failure. The pointer leads into the map and dies with its entry, so fetch it again after
  // corroborate or fail_brand.
  const deckbridge::ConnectorLookup* held(const std::string& path, const std::string& brand) const {
    auto it = lookups_.find(key_of(path, brand));
    return it == lookups_.end() ? nullptr : &it->second;
  }

  void init_metrics() {
    // The counters must start as the number 0, because bump reads the old count as an integer and
    // that throws on null.
    auto per_field = [] { return Record{{"bpm", 0}, {"key", 0}, {"energy", 0}}; };
    auto per_brand = [this] {
      Record m = Record::object();
      for (const auto& b : brands_) m[b] = 0;
      return m;
    };
    metrics_ = Record::object();
    metrics_["cache_field_hits"] = per_field();
    for (const char* k : {"connector_full_loads", "connector_lookups", "records_loaded", "index_build_ms", "lookups",
                          "records_undecodable", "records_conflicting"}) {
      metrics_[k] = per_brand();
    }
    // Totals over all libraries, unlike the per-brand counters above. This phase leaves "pcmgates"
    // at 0, and "plugin_runs" too, since it does no audio work.
    for (const char* k : {"match_exact", "match_fallback", "match_ambiguous", "match_unmatched",
                          "tag_snapshot_reads", "pcmgates"}) {
      metrics_[k] = 0;
    }
    metrics_["plugin_runs"] = per_field();
  }

  // Keeps the track's list of fields taken from the cache in step with its
  // cache hits; the list is there only while it names a field.
  static void mark_cached(Record& track, const std::string& field, bool taken) {
    if (taken) {
      Record& list = track[CACHED_FIELDS];
      if (!list.is_array()) list = Record::array();
      // Keeps the list free of duplicates, so that removing one entry is enough to withdraw a
      // field.
      if (std::find(list.begin(), list.end(), Record(field)) == list.end()) list.push_back(field);
      return;
    }
    auto it = track.find(CACHED_FIELDS);
    if (it == track.end() || !it->is_array()) return;
    Record& list = *it;
    for (auto f = list.begin(); f != list.end(); ++f) {
      if (*f == field) {
        list.erase(f);
        // Erasing invalidates the iterator, so the loop must end here.
        break;
      }
    }
    if (list.empty()) track.erase(CACHED_FIELDS);
  }

  void bump(const char* counter, std::string_view key, std::int64_t by = 1) {
    // The counter must already exist from init_metrics. A negative step takes back an earlier
    // count, as fail_brand does for withdrawn cache hits.
    Record& m = metrics_[counter][std::string(key)];
    m = m.get<std::int64_t>() + by;
  }

  // Pass 1: the tracks and what the cache still serves.
  void pass_cache() {
    for (const Record& entry : inventory_) {
      const Record& path_value = member(entry, "path");
      // The one defect in an inventory entry that ends the whole preparation: later passes find a
      // track's cached values, lookups and tags by its path.
      if (!path_value.is_string()) throw std::invalid_argument("inventory entry without path");
      const std::string path = path_value.get<std::string>();
      all_paths_.push_back(path);
      const std::string title = _phase_title(path);
      Record track = Record::object();
      track["path"] = path;
      track["title"] = title;
      // A case-insensitive search anywhere in the title, so "Song (Extended Mix)" is marked.
      track["is_extended"] = textfmt::to_lower(title).find("extended") != std::string::npos;
      track["identity"] = Record{{"size_bytes", member(entry, "size_bytes")}, {"mtime_ns", member(entry, "mtime_ns")}};
      track["fields"] = Record::object();
      textfmt::reserve_members(track["fields"], PHASE_A_FIELDS.size());
      track["fallback_candidates"] = Record::object();
      track["matches"] = Record::object();

      auto cached = cache_.find(path);
      if (cached != cache_.end()) {
        for (const auto& [field, candidate] : cached->second->items()) {
          const bool known = std::find(PHASE_A_FIELDS.begin(), PHASE_A_FIELDS.end(), field) != PHASE_A_FIELDS.end();
          const std::string source = known ? source_of(field) : std::string("audio");
          const ConnectorPlan* plan = plan_for(source);
          // A tempo has to match both the selected engine and the model check; the other fields
          // only the latter. A value that fails is neither served nor deferred, so the field is
          // worked out anew.
          const bool current =
              (field != "bpm" || _bpm_engine_origin_matches(candidate, audio_engine_, model_identity_)) &&
              _audio_model_origin_matches(field, candidate, audio_engine_, key_model_, energy_model_);
          const bool audio = text_is(member(candidate, "source"), "audio") ||
                             text_is(member(origin_of(candidate), "kind"), "audio");
          Record version = 0;
          // Audio results have their own version map. When it does not list the field, the general
          // map applies, and then 0.
          if (audio && !member(audio_field_versions_, field).is_null()) {
            version = audio_field_versions_[field];
          } else {
            version = version_of(field_versions_, field);
          }
          if (current && _cache_origin_valid(candidate, source, plan, match_policy_)) {
            track["fields"][field] = _prepared_field(field, candidate, version);
            bump("cache_field_hits", field);
            mark_cached(track, field, true);
          } else if (current && _audio_fill_awaits_connector(candidate, source, plan)) {
            // Set aside, not yet counted as a hit. pass_tags takes it up only if the library turns
            // out to hold no value for the field.
            deferred_[key_of(path, field)] = _prepared_field(field, candidate, version);
          }
        }
      }
      tracks_.push_back(std::move(track));
    }
  }

  bool needs(const Record& track, const std::string& brand) const {
    const Record& fields = track["fields"];
    // Energy is left out because library records hold none, so a library chosen for energy alone
    // is never loaded.
    for (const char* field : {"bpm", "key"}) {
      if (!has_key(fields, field) && source_of(field) == brand) return true;
    }
    return false;
  }

  // Pass 2: one load of the brand's library and the lookups of the tracks that need it.
  void pass_library(const std::string& brand) {
    const ConnectorPlan* plan = plan_for(brand);
    // A library that was not ready when planned is not tried; its fields go on to pass_tags with
    // no lookup.
    if (plan == nullptr || !status_ready(brand)) return;
    bool needed = false;
    for (const Record& t : tracks_) needed = needed || needs(t, brand);
    if (!needed) return;
    try {
      deckbridge::ConnectorSnapshot snapshot = load_plan(*plan, platform_, all_paths_);
      const Record store_id = optional_text(snapshot.store_id());
      const Record catalog = optional_text(snapshot.catalog_revision());
      // The cache hits of pass 1 were accepted against the planned revision. If the library has
      // moved on since, mixing them with fresh lookups would combine two states of it, so the
      // change is treated as a failure of the whole library.
      if (store_id != revision_member(*plan, "store_id") || catalog != revision_member(*plan, "catalog_revision")) {
        throw deckbridge::ConnectorProbeFailure("changed_during_read");
      }
      // Counted after the revision check, so a load that is thrown away does not appear as a full
      // load.
      bump("connector_full_loads", brand);
      for (const Record& track : tracks_) {
        if (!needs(track, brand)) continue;
        const std::string& path = track["path"].get_ref<const std::string&>();
        const Record& size = track["identity"]["size_bytes"];
        // A size that is not an integer is passed as unknown, not as 0.
        deckbridge::MatchTarget target{path, size.is_number_integer() ? std::optional<std::int64_t>(size.get<std::int64_t>())
                                                                       : std::nullopt,
                                       std::nullopt};
        lookups_.insert_or_assign(key_of(path, brand), snapshot.lookup(target));
        bump("connector_lookups", brand);
      }
      // Read after the lookups so that the match counts include them. The first group is stored
      // per brand, the second is added to the totals of the libraries before it.
      const Record perf = snapshot.performance().as_dict();
      for (const char* k : {"records_loaded", "index_build_ms", "lookups", "records_undecodable", "records_conflicting"}) {
        metrics_[k][brand] = member(perf, k);
      }
      for (const char* k : {"match_exact", "match_fallback", "match_ambiguous", "match_unmatched"}) {
        metrics_[k] = metrics_[k].get<std::int64_t>() + member(perf, k).get<std::int64_t>();
      }
    } catch (const std::exception&) {
      // Whatever went wrong stays with this brand: the remaining libraries and the tags are still
      // used.
      fail_brand(brand, std::current_exception());
    }
  }

  // A library that failed: its error status, its cache hits withdrawn and
  // its lookups dropped, so that no field claims a source that failed.
  void fail_brand(const std::string& brand, std::exception_ptr error) {
    statuses_[brand] = keyhub::bindings().connector_error_status(brand, error);
    for (Record& track : tracks_) {
      Record& fields = track["fields"];
      // Names are collected first because erasing from the object while iterating over it would
      // invalidate the iteration.
      std::vector<std::string> withdrawn;
      for (const auto& [field, entry] : fields.items()) {
        // Only values whose origin names this library go; cached values from tags, from audio or
        // from another library stay.
        if (text_is(member(member(entry, "origin"), "brand"), brand)) withdrawn.push_back(field);
      }
      for (const auto& field : withdrawn) {
        fields.erase(field);
        bump("cache_field_hits", field, -1);
        mark_cached(track, field, false);
      }
      // Covers a failure halfway through the lookups. Without a lookup, pass_tags finds no library
      // value and can fall back on a deferred audio value.
      lookups_.erase(key_of(track["path"].get<std::string>(), brand));
    }
  }

  // Pass 3: deferred cache values, tags, duration checks, library values and holes.
  void pass_tags(Record& track) {
    const std::string path = track["path"].get<std::string>();
    Record& fields = track["fields"];
    // Deferred audio values come back first, unless the library serves this track and holds the
    // field. In that case the field stays open and the library value is taken further down.
    for (std::string_view field : PHASE_A_FIELDS) {
      auto fill = deferred_.find(key_of(path, std::string(field)));
      if (fill == deferred_.end() || has_key(fields, field)) continue;
      const deckbridge::ConnectorLookup* lookup = held(path, source_of(field));
      const deckbridge::ConnectorRecord* record = lookup && serves(*lookup) ? lookup->record.get() : nullptr;
      if (record_has(record, field)) continue;
      fields[std::string(field)] = fill->second;
      bump("cache_field_hits", field);
      mark_cached(track, std::string(field), true);
    }

    std::vector<std::string> duration_brands;
    for (const std::string& brand : brands_) {
      const auto* lookup = held(path, brand);
      if (lookup && lookup->reason == "duration_required") duration_brands.push_back(brand);
    }
    // The tags are read only if something depends on them: a match waiting for a duration, or an
    // open field that selects tags or whose library has no value. A track whose open fields all
    // want audio costs no read.
    bool need_tags = !duration_brands.empty();
    for (std::string_view field : PHASE_A_FIELDS) {
      if (need_tags) break;
      const std::string& source = source_of(field);
      if (has_key(fields, field) || source == "audio") continue;
      const auto* lookup = is_connector_source(source) ? held(path, source) : nullptr;
      need_tags = !is_connector_source(source) || lookup == nullptr || !record_has(lookup->record.get(), field);
    }
    tagscope::TagSnapshot snapshot;
    if (need_tags) {
      try {
        snapshot = tag_reader_ ? tag_reader_(path, !duration_brands.empty())
                               : tagscope::read_tag_snapshot(path, {!duration_brands.empty()});
      } catch (const std::exception&) {
        // Unreadable tags count as empty ones; the file name can still supply tempo and key. The
        // read is counted either way.
        snapshot = tagscope::TagSnapshot{};
      }
      metrics_["tag_snapshot_reads"] = metrics_["tag_snapshot_reads"].get<std::int64_t>() + 1;
    }
    // An unknown or zero duration proves nothing, so the waiting lookups keep their verdict.
    if (snapshot.duration_ms && *snapshot.duration_ms != 0) {
      for (const std::string& brand : duration_brands) corroborate(path, brand, *snapshot.duration_ms);
    }
    const Record tags = _tag_candidates(snapshot, track["title"].get<std::string>());
    // Recorded after corroborate, so the manifest shows the final verdict of each match.
    for (const std::string& brand : brands_) {
      if (const auto* lookup = held(path, brand)) track["matches"][brand] = lookup_match(*lookup);
    }

    // Fields filled by the cache are left alone. For the rest a matched library value comes first,
    // then the tag or file name, and last a hole that names its reason.
    for (std::string_view name : PHASE_A_FIELDS) {
      const std::string field(name);
      if (has_key(fields, field)) continue;
      const std::string& source = source_of(field);
      const deckbridge::ConnectorLookup* lookup = held(path, source);
      const ConnectorPlan* plan = plan_for(source);
      if (is_connector_source(source) && lookup && serves(*lookup) && plan) {
        if (auto entry = _connector_value(field, *lookup->record, *plan, version_of(field_versions_, field),
                                          match_policy_)) {
          fields[field] = std::move(*entry);
          continue;
        }
      }
      const Record& tag_value = tags[field][0];
      // Under "audio" and "djay" a tag value is never used, not even as a fallback candidate.
      if (source != "audio" && source != "djay" && !tag_value.is_null()) {
        Record entry = Record::object();
        entry["state"] = "resolved";
        entry["value"] = tag_value;
        entry["source"] = nonempty_text(tags[field][1]) ? tags[field][1] : Record("metadata");
        entry["version"] = version_of(field_versions_, field);
        entry["origin"] = Record{{"kind", "tag"}};
        // If the library could not be consulted, the tag value is only offered as a fallback and
        // the field still becomes a hole below. If the library was ready but had no value for the
        // track, the tag value fills the field itself.
        if (is_connector_source(source) && (plan == nullptr || !status_ready(source))) {
          track["fallback_candidates"][field] = std::move(entry);
        } else {
          fields[field] = std::move(entry);
          continue;
        }
      }
      Record hole = Record::object();
      hole["state"] = "hole";
      hole["reason"] = hole_reason(source, plan, lookup);
      hole["selected_source"] = source;
      fields[field] = std::move(hole);
    }
  }

  // Goes from the most specific cause to the least: audio was asked for, the library was not
  // usable (its error code, else its state), the lookup gave a reason, or nothing had a value. A
  // selected brand with a plan has had a status since the constructor, so the at() below finds it.
  Record hole_reason(const std::string& source, const ConnectorPlan* plan,
                     const deckbridge::ConnectorLookup* lookup) const {
    if (source == "audio") return "audio_required";
    if (is_connector_source(source) && plan != nullptr && !status_ready(source)) {
      const Record& status = statuses_.at(source);
      const Record& code = member(status, "code");
      if (nonempty_text(code)) return code;
      return member(status, "state");
    }
    if (lookup && lookup->reason && !lookup->reason->empty()) return *lookup->reason;
    return "missing_metadata";
  }

  // Replaces a lookup that waited for a duration by the verdict of the tag duration.
  void corroborate(const std::string& path, const std::string& brand, std::int64_t duration_ms) {
    auto it = lookups_.find(key_of(path, brand));
    // Without a duration in the library record there is nothing to compare, and the lookup stays
    // as it was.
    if (it == lookups_.end() || !it->second.record || !it->second.record->duration_ms) return;
    // With 200000 ms in the library, a tag duration of 201500 differs by 1500 and the match
    // becomes a fallback; 203000 differs by 3000 and it becomes "none" with a conflict.
    const std::int64_t delta = std::llabs(duration_ms - *it->second.record->duration_ms);
    const bool close = delta <= kDurationToleranceMs;
    // Built anew so that the old "duration_required" reason does not survive. The record has to be
    // taken over before the old lookup is overwritten.
    deckbridge::ConnectorLookup replaced;
    replaced.kind = close ? "fallback" : "none";
    replaced.record = close ? it->second.record : nullptr;
    if (!close) replaced.reason = "corroboration_conflict";
    replaced.candidate_count = 1;
    if (close) replaced.corroborated_by = {"duration"};
    else replaced.conflicts = {"duration"};
    it->second = std::move(replaced);
  }

  const ConnectorPlans& plans_;
  const TagReader& tag_reader_;
  std::string platform_;
  Record inventory_, policy_, field_versions_, audio_field_versions_, match_policy_, model_identity_;
  std::string audio_engine_;
  // Empty when the model file could not be located.
  std::optional<std::filesystem::path> key_model_, energy_model_;
  std::map<std::string, std::string> selected_;
  std::vector<std::string> brands_;
  std::map<std::string, Record> statuses_;
  std::unordered_map<std::string, const Record*> cache_;  // into the request
  std::unordered_map<std::string, Record> deferred_;
  std::unordered_map<LookupKey, deckbridge::ConnectorLookup> lookups_;
  Record tracks_ = Record::array();
  std::vector<std::string> all_paths_;
  Record metrics_;
};

}  // namespace

// Relies on mark_cached, which removes a field when its hit is withdrawn and the list when it
// becomes empty. An absent list therefore means that nothing came from the cache.
bool all_fields_cached(const PreparedTrack& track) {
  const Record& list = member(track, CACHED_FIELDS);
  if (!list.is_array()) return false;
  for (std::string_view field : PHASE_A_FIELDS) {
    if (std::find(list.begin(), list.end(), Record(std::string(field))) == list.end()) return false;
  }
  return true;
}

PhaseAManifest prepare_phase_a(const Record& request, const ConnectorPlans& connector_plans,
                               const TagReader& tag_reader, std::string_view platform) {
  // A new builder for each call, so no lookups or counters carry over from one request to the
  // next.
  return ManifestBuilder(request, connector_plans, tag_reader, platform).build();
}

}  // namespace analyze
