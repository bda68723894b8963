/*
 * Holds one process-wide table of functions and constants through which callers reach the
 * analysis, library, export and decoder modules, so that single entries can be swapped without
 * touching those modules. default_bindings() builds the table, mostly from thin lambdas that also
 * convert between JSON records and the modules' own types, and a shared slot keeps it from first
 * use on. bindings() hands out a copy of the current table, while a ScopedBindings replaces the
 * slot's content and puts the earlier content back when it is destroyed. Two static name lists
 * describe the entries; check() and require() walk them to find unbound ones, and load() runs the
 * full check until it has passed once.
 */
#include "analysis/keyhub.hpp"

#include <mutex>
#include <utility>

#include "audio/pcmgate.hpp"
#include "audio/pulsemesh.hpp"
#include "categorical/zelto_categorical_runtime.hpp"
#include "core/binding_slot.hpp"
#include "energy/zelto_energy.hpp"
#include "key/zelto_key.hpp"
#include "key/zelto_key_v6.hpp"
#include "tempo/zelto_bpm.hpp"
#include "wendra/wendra_engine.hpp"
#include "wendra/wendra_keynet.hpp"
#include "wendra/wendra_tempo_change.hpp"

namespace keyhub {

// The code serves twice, as the error's code and as the prefix of its message. For module "dedup"
// and code "module_unavailable" the message reads "module_unavailable: dedup is not available in
// this build".
ModuleUnavailable::ModuleUnavailable(std::string_view module, std::string_view code)
    : errors::Error(std::string(code), std::string(code) + ": " + std::string(module) + " is not available in this build"),
      module_(module) {}

namespace {

// A binding of the given function type that fails with the module's
// "unavailable" error.
template <class F>
struct Unavailable;
template <class R, class... A>
struct Unavailable<std::function<R(A...)>> {
  // The strings are taken and captured by value because the returned function may live in a table
  // long after the caller's arguments are gone. The explicit return type R is needed, since a body
  // that just throws would otherwise be deduced as void.
  static std::function<R(A...)> make(std::string module, std::string code) {
    return [module, code](A...) -> R { throw ModuleUnavailable(module, code); };
  }
};

// One entry for a binding without a real function. The views refer to string literals produced by
// the macro below, so they stay valid for the whole run.
struct Pending {
  std::string_view module;
  std::string_view name;
  // A plain function pointer is enough because the macro's lambda captures nothing and takes the
  // table to change as its argument.
  void (*install)(Bindings&);
};

// The facade's copies of the second engine's identifiers are its stored origins.
static_assert(WENDRA_BPM_ENGINE == wendra_engine::BPM_ENGINE);
// A mismatch in any of these comparisons stops the build, so a copy and its origin have to be
// changed together.
static_assert(WENDRA_POLICY_REVISION == wendra_engine::POLICY_REVISION);
static_assert(WENDRA_BPM_FIELD_VERSION == wendra_engine::BPM_FIELD_VERSION);
static_assert(KEYNET_KEY_ENGINE == wendra_keynet::KEY_ENGINE);
static_assert(KEYNET_KEY_FIELD_VERSION == wendra_keynet::KEY_FIELD_VERSION);
// The runtime's revision is held in its own namespace, apart from the engine and keynet
// identifiers above, and is compared with that origin.
static_assert(RUNTIME_REVISION == zelto_categorical_runtime::RUNTIME_REVISION);

// Runs a categorical runtime call; its interruptions become the analysis's
// own, so that every caller stops on them as on any other cancellation.
template <class F>
auto categorical_call(F&& f) {
  // Just Interrupted is translated, with its message kept. Other exceptions leave unchanged, so a
  // real failure is not mistaken for a cancellation. The call has to run inside this try: handing
  // back a deferred call would let the interruption escape untranslated.
  try {
    return f();
  } catch (const categorical_common::Interrupted& e) {
    throw analyze::AnalysisInterrupted(e.what());
  }
}

constexpr std::string_view kUnavailable = "module_unavailable";

// Builds an entry from bare identifiers: they become the texts of module and name, and the member
// also selects the field to overwrite. decltype(b.member) picks the failing function's signature,
// so the macro suits members that are std::function and not the pointer constants.
#define ZELTO_PENDING(mod, member, code)                                                            \
  Pending {                                                                                        \
    #mod, #member, [](Bindings& b) {                                                               \
      b.member = Unavailable<decltype(b.member)>::make(#mod, std::string(code));                   \
    }                                                                                              \
  }

// Names not bound to a real function yet: their module is not part of this
// build. Each stays bound to a function that fails with its module's
// "unavailable" error; binding the real function in default_bindings()
// removes its line here. Every name is bound in this build.
const std::vector<Pending> kPending{};
#undef ZELTO_PENDING

const std::vector<PendingBinding>& pending_list() {
  // Built on the first call and never changed afterwards, so the span that pending_bindings()
  // returns stays valid. It copies module and name but leaves out the install pointer, which is of
  // use just inside this namespace.
  static const std::vector<PendingBinding> list = [] {
    std::vector<PendingBinding> out;
    for (const auto& p : kPending) out.push_back({p.module, p.name});
    return out;
  }();
  return list;
}

// The cast to bool works for both kinds of member: an empty std::function and a null pointer each
// give false. Because the member is spelled as an identifier, a name that Bindings lacks fails to
// compile.
#define ZELTO_NAME(mod, member) \
  NameEntry { #mod, #member, [](const Bindings& b) { return static_cast<bool>(b.member); } }

// Being a member of Bindings does not put a name under check(); it has to be listed here or in the
// module table below. The module part is used for reporting, while require() looks entries up by
// member name alone.
const NameEntry kFacadeNames[] = {
    ZELTO_NAME(camelot, get_compatible_keys),
    ZELTO_NAME(camelot, camelot_sort_value),
    ZELTO_NAME(camelot, detect_bpm_outliers),
    ZELTO_NAME(camelot, note_name_to_camelot),
    ZELTO_NAME(camelot, CAMELOT_MAP),
    ZELTO_NAME(camelot, CAMELOT_TO_KEY),
    ZELTO_NAME(camelot, VALID_CAMELOT),
    ZELTO_NAME(camelot, CAMELOT_TO_OPENKEY),
    ZELTO_NAME(camelot, CAMELOT_TO_MUSICAL),
    ZELTO_NAME(camelot, CAMELOT_TO_MODE),
    ZELTO_NAME(mixsmith, build_harmonic_set),
    ZELTO_NAME(mixsmith, _build_harmonic_core),
    ZELTO_NAME(mixsmith, _energy_arc),
    ZELTO_NAME(mixsmith, _camelot_direction_score),
    ZELTO_NAME(mixsmith, _annotate_rejection_reasons),
    ZELTO_NAME(mixsmith, _classify_rejection),
    ZELTO_NAME(mixsmith, tempo_entry_exit),
    ZELTO_NAME(catalog, analyze_catalog),
    ZELTO_NAME(tagscope, extract_from_filename),
    ZELTO_NAME(tagscope, extract_from_tags),
    ZELTO_NAME(tagscope, extract_energy_from_tags),
    ZELTO_NAME(soundprobe, detect_key_ks),
    ZELTO_NAME(soundprobe, _correct_bpm),
    ZELTO_NAME(soundprobe, _correct_bpm_with_sibling),
    ZELTO_NAME(soundprobe, MAJOR_PROFILE),
    ZELTO_NAME(soundprobe, MINOR_PROFILE),
    ZELTO_NAME(soundprobe, KEY_NAMES),
    ZELTO_NAME(deckshelf, finite_or_none),
    ZELTO_NAME(deckshelf, open_readonly_sqlite),
    ZELTO_NAME(deckshelf, _normalize_metadata_source),
    ZELTO_NAME(deckshelf, _canonical_match_path),
    ZELTO_NAME(deckshelf, _valid_bpm),
    ZELTO_NAME(deckshelf, _valid_camelot),
    ZELTO_NAME(deckshelf, _filename_match_variants),
    ZELTO_NAME(deckshelf, _query_serato_library),
    ZELTO_NAME(deckshelf, _read_rekordbox_gridfile_bpm),
    ZELTO_NAME(deckshelf, _load_rekordbox_master_cache),
    ZELTO_NAME(deckshelf, _query_rekordbox_master_db),
    ZELTO_NAME(deckshelf, _query_rekordbox_library),
    ZELTO_NAME(deckshelf, _virtualdj_database_candidates),
    ZELTO_NAME(deckshelf, _query_virtualdj_library),
    ZELTO_NAME(deckshelf, _resolve_external_metadata),
    ZELTO_NAME(deckshelf, _choose_bpm_for_source),
    ZELTO_NAME(deckshelf, _choose_key_for_source),
    ZELTO_NAME(deckshelf, _choose_energy_for_source),
    ZELTO_NAME(deckshelf, probe),
    ZELTO_NAME(deckshelf, probe_serato),
    ZELTO_NAME(deckshelf, probe_rekordbox),
    ZELTO_NAME(deckshelf, probe_virtualdj),
    ZELTO_NAME(deckshelf, dj_capabilities),
    ZELTO_NAME(deckshelf, DJ_CAPABILITIES),
    ZELTO_NAME(deckshelf, _REKORDBOX_MASTER_CACHE),
    ZELTO_NAME(zelto_energy, compute_zelto_energy),
    ZELTO_NAME(zelto_energy, ENERGY_FIELD_VERSION),
    ZELTO_NAME(zelto_bpm, compute_zelto_bpm),
    ZELTO_NAME(zelto_key, compute_zelto_key),
    ZELTO_NAME(zelto_key, compute_zelto_key_multisegment),
    ZELTO_NAME(zelto_key, apply_late_relative_consensus),
    ZELTO_NAME(zelto_key_v6, compute_zelto_key_v6),
    ZELTO_NAME(analyze, PreparedWorkItem),
    ZELTO_NAME(analyze, analyze_prepared_track),
    ZELTO_NAME(analyze, prepare_phase_a),
    ZELTO_NAME(analyze, analyze_track),
    ZELTO_NAME(analyze, phase_a_track),
    ZELTO_NAME(analyze, analyze_set_phases),
    ZELTO_NAME(analyze, PHASE_A_FIELDS),
    ZELTO_NAME(analyze, count_destination_holes),
    ZELTO_NAME(dedup, clean_title_for_dedup),
    ZELTO_NAME(dedup, _fuzzy_similarity),
    ZELTO_NAME(dedup, deduplicate),
    ZELTO_NAME(dedup, DEDUP_BPM_TOLERANCE),
    ZELTO_NAME(dedup, FUZZY_HIGH_THRESHOLD),
    ZELTO_NAME(exports, export_rekordbox_xml),
    ZELTO_NAME(exports, _update_rekordbox_settings),
    ZELTO_NAME(exports, export_m3u8),
    ZELTO_NAME(exports, find_serato_subcrates),
    ZELTO_NAME(exports, export_serato_crate),
    ZELTO_NAME(exports, indent_xml),
    ZELTO_NAME(exports, open_folder),
};

// These entries go through the same checks as the facade names but are exposed as a separate list
// by module_names(). A new entry belongs in one of the two tables, not both.
const NameEntry kModuleNames[] = {
    ZELTO_NAME(pcmgate, load_audio),
    ZELTO_NAME(pcmgate, load_rhythm_audio),
    ZELTO_NAME(pcmgate, load_key_segments),
    ZELTO_NAME(pcmgate, load_energy_audio),
    ZELTO_NAME(pulsemesh, refine_phase),
    ZELTO_NAME(wendra_engine, policy_tempo),
    ZELTO_NAME(wendra_engine, wendra_bpm_origin),
    ZELTO_NAME(wendra_tempo_change, entry_exit),
    ZELTO_NAME(wendra_keynet, keynet_classify_waveform),
    ZELTO_NAME(wendra_keynet, keynet_model_identity),
    ZELTO_NAME(wendra_keynet, keynet_model_origin),
    ZELTO_NAME(zelto_categorical_runtime, get_categorical_model),
    ZELTO_NAME(zelto_categorical_runtime, analyze_categorical_file),
    ZELTO_NAME(deckbridge, RekordboxAdapter),
    ZELTO_NAME(deckbridge, SeratoAdapter),
    ZELTO_NAME(deckbridge, VirtualDjAdapter),
    ZELTO_NAME(deckbridge, DjayAdapter),
    ZELTO_NAME(deckbridge, connector_error_status),
    ZELTO_NAME(deckbridge, connector_revision_for_lease),
    ZELTO_NAME(deckbridge, connector_status),
    ZELTO_NAME(deckbridge, missing_dependency_module),
};
#undef ZELTO_NAME

// A JSON value as a library value (arrays and objects count as absent).
deckshelf::Value library_value(const Record& v) {
  // The order of the number tests matters: is_number() is also true for integers, so testing it
  // first would turn each integer into a double. As written, 128 stays an int64 and 128.5 becomes
  // a double. Null matches none of the tests and ends as monostate, like arrays and objects.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return std::monostate{};
}

// Going through library_value() means that null, arrays and objects all reach finite_or_none() as
// the same absent value.
std::optional<double> number_of(const Record& v) { return deckshelf::finite_or_none(library_value(v)); }

std::optional<std::string> text_of(const Record& v) {
  // Null has to be caught first, since dump() would turn it into the text "null" and an absent
  // value would look like a present one.
  if (v.is_null()) return std::nullopt;
  // A string is taken as it is because dump() would wrap it in quotes. Other values become their
  // JSON text, so the number 8 gives "8" and true gives "true".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

template <class T>
Record record_of(const std::optional<T>& v) {
  // An absent value becomes an explicit JSON null. Both branches are spelled as Record so that the
  // conditional has a single type.
  return v ? Record(*v) : Record(nullptr);
}

template <class T>
SourcePick pick(const std::pair<std::optional<T>, std::optional<std::string>>& p) {
  // The library's pair holds the chosen value first and a text second, and this order is carried
  // into SourcePick. Either half may be null independently of the other.
  return {record_of(p.first), record_of(p.second)};
}

binding_slot::Slot<Bindings>& table() {
  // A local static is built on the first call, under the language's guarantee of one
  // initialization even with several threads. Code that runs during static initialization
  // elsewhere therefore still finds a constructed slot. Reads and replacements must go through
  // this accessor to see the same table.
  static binding_slot::Slot<Bindings> slot{default_bindings()};
  return slot;
}

}  // namespace

Bindings default_bindings() {
  // Each call fills a fresh table and leaves the shared slot alone, so a caller may edit the
  // result freely before installing it. The lambdas capture nothing; whatever a module needs
  // arrives as an argument.
  Bindings b;
  // 1. camelot
  b.get_compatible_keys = [](std::string_view c) { return camelot::get_compatible_keys(c); };
  b.camelot_sort_value = [](std::string_view c) { return camelot::camelot_sort_value(c); };
  b.detect_bpm_outliers = [](std::span<const double> bpms, double threshold) {
    return camelot::detect_bpm_outliers(bpms, threshold);
  };
  b.note_name_to_camelot = [](std::string_view k) { return camelot::note_name_to_camelot(k); };
  // Constants are bound by address, so the table refers to the module's own object and copying the
  // table does not copy the data. Replacing such an entry means pointing it at another object,
  // which must outlive the tables that refer to it.
  b.CAMELOT_MAP = &camelot::CAMELOT_MAP;
  b.CAMELOT_TO_KEY = &camelot::CAMELOT_TO_KEY;
  b.VALID_CAMELOT = &camelot::VALID_CAMELOT;
  b.CAMELOT_TO_OPENKEY = &camelot::CAMELOT_TO_OPENKEY;
  b.CAMELOT_TO_MUSICAL = &camelot::CAMELOT_TO_MUSICAL;
  b.CAMELOT_TO_MODE = &camelot::CAMELOT_TO_MODE;
  // 2. mixsmith
  b.build_harmonic_set = [](std::span<const Record> tracks, std::optional<std::size_t> first,
                            const mixsmith::SetType& set_type, const mixsmith::RunConfig& config) {
    return mixsmith::build_harmonic_set(tracks, first, set_type, config);
  };
  // The starting index comes last here, whereas build_harmonic_set takes it second. It also goes
  // to run() and not to the constructor. A new OrderingRun is made for each call, so the object
  // itself is not reused between two orderings.
  b._build_harmonic_core = [](std::span<const Record> tracks, const mixsmith::SetType& set_type, double bpm_flex,
                              const mixsmith::RunConfig& config, std::optional<std::size_t> first) {
    mixsmith::OrderingRun run(tracks, set_type, bpm_flex, config);
    return run.run(first);
  };
  b._energy_arc = [](const mixsmith::SetType& t, double pct) { return mixsmith::energy_arc(t, pct); };
  b._camelot_direction_score = [](std::optional<std::string_view> cur, std::optional<std::string_view> cand,
                                  const mixsmith::SetType& t, double pct) {
    return mixsmith::camelot_direction_score(cur, cand, t, pct);
  };
  b._annotate_rejection_reasons = [](std::span<const Record> tracks, std::span<const std::size_t> rejected,
                                     std::span<const std::size_t> ordered, const mixsmith::SetType& t) {
    return mixsmith::annotate_rejection_reasons(tracks, rejected, ordered, t);
  };
  b._classify_rejection = [](const Record& track, const mixsmith::SetContext& set, const mixsmith::SetType& t) {
    return mixsmith::classify_rejection(track, set, t);
  };
  b.tempo_entry_exit = [](const Record& track) { return mixsmith::tempo_entry_exit(track); };
  // 3. catalog
  b.analyze_catalog = [](const std::vector<Record>& tracks) { return catalog::analyze_catalog(tracks); };
  // 4. tagscope
  b.extract_from_filename = [](std::string_view stem) { return tagscope::extract_from_filename(stem); };
  b.extract_from_tags = [](const std::filesystem::path& p) { return tagscope::extract_from_tags(p); };
  b.extract_energy_from_tags = [](const std::filesystem::path& p) { return tagscope::extract_energy_from_tags(p); };
  // 5. soundprobe
  b.detect_key_ks = [](const audio::SampleView& y, double sr) { return soundprobe::detect_key_ks(y, sr); };
  b._correct_bpm = [](double bpm) { return soundprobe::correct_bpm(bpm); };
  b._correct_bpm_with_sibling = [](double bpm) { return soundprobe::correct_bpm_with_sibling(bpm); };
  b.MAJOR_PROFILE = &soundprobe::MAJOR_PROFILE;
  b.MINOR_PROFILE = &soundprobe::MINOR_PROFILE;
  b.KEY_NAMES = &soundprobe::KEY_NAMES;
  // 6. deckshelf
  b.finite_or_none = [](const Record& v) { return number_of(v); };
  b.open_readonly_sqlite = [](const std::filesystem::path& p) { return deckshelf::open_readonly_sqlite(p); };
  // An absent choice is passed on as a default-constructed Value, which keeps it distinct from a
  // choice that is present but empty.
  b._normalize_metadata_source = [](const std::optional<std::string>& c) {
    return deckshelf::_normalize_metadata_source(c ? deckshelf::Value(*c) : deckshelf::Value());
  };
  b._canonical_match_path = [](const std::optional<std::string>& p) { return deckshelf::_canonical_match_path(p); };
  b._valid_bpm = [](const deckshelf::Value& v) { return deckshelf::_valid_bpm(v); };
  b._valid_camelot = [](const deckshelf::Value& v) { return deckshelf::_valid_camelot(v); };
  b._filename_match_variants = [](const std::string& p) { return deckshelf::_filename_match_variants(p); };
  b._query_serato_library = [](const std::string& p) { return deckshelf::_query_serato_library(p); };
  b._read_rekordbox_gridfile_bpm = [](const std::filesystem::path& p) {
    return deckshelf::_read_rekordbox_gridfile_bpm(p);
  };
  b._load_rekordbox_master_cache = [] { return deckshelf::_load_rekordbox_master_cache(); };
  b._query_rekordbox_master_db = [](const std::string& p) { return deckshelf::_query_rekordbox_master_db(p); };
  b._query_rekordbox_library = [](const std::string& p) { return deckshelf::_query_rekordbox_library(p); };
  b._virtualdj_database_candidates = [](const std::optional<std::string>& p) {
    return deckshelf::_virtualdj_database_candidates(p);
  };
  b._query_virtualdj_library = [](const std::string& p) { return deckshelf::_query_virtualdj_library(p); };
  b._resolve_external_metadata = [](const std::filesystem::path& p, const std::vector<std::string>& choices) {
    // The library takes a vector of Value, so the range constructor converts each string while
    // keeping the order and number of the choices.
    std::vector<deckshelf::Value> sources(choices.begin(), choices.end());
    return deckshelf::_resolve_external_metadata(p.string(), sources);
  };
  // The seven records fall into three groups: e goes through as it is, tg, fn and au are read as
  // numbers, and ts, fs and as are read as text. A null in ts, for example, reaches the library as
  // an absent string, not as "null". The call depends on position, so swapping two arguments of
  // one group would still compile.
  b._choose_bpm_for_source = [](std::string_view s, const Record& e, const Record& tg, const Record& fn,
                                const Record& au, const Record& ts, const Record& fs, const Record& as) {
    return pick(deckshelf::_choose_bpm_for_source(std::string(s), e, number_of(tg), number_of(fn), number_of(au),
                                                  text_of(ts), text_of(fs), text_of(as)));
  };
  // Unlike the tempo variant, tg, fn and au are read as text here, because a key is a string. A
  // JSON number in one of them is not dropped but passed as its text, so 8 arrives as "8".
  b._choose_key_for_source = [](std::string_view s, const Record& e, const Record& tg, const Record& fn,
                                const Record& au, const Record& ts, const Record& fs, const Record& as) {
    return pick(deckshelf::_choose_key_for_source(std::string(s), e, text_of(tg), text_of(fn), text_of(au),
                                                  text_of(ts), text_of(fs), text_of(as)));
  };
  // Takes neither a filename value nor the three text arguments of the other two choosers; its two
  // candidates are read as numbers.
  b._choose_energy_for_source = [](std::string_view s, const Record& e, const Record& tg, const Record& au) {
    return pick(deckshelf::_choose_energy_for_source(std::string(s), e, number_of(tg), number_of(au)));
  };
  b.probe = [](const deckshelf::Value& brand) { return deckshelf::probe(brand); };
  b.probe_serato = [] { return deckshelf::probe_serato(); };
  b.probe_rekordbox = [] { return deckshelf::probe_rekordbox(); };
  b.probe_virtualdj = [](const std::optional<std::string>& p) { return deckshelf::probe_virtualdj(p); };
  b.dj_capabilities = [](const deckshelf::Value& brand) { return deckshelf::dj_capabilities(brand); };
  b.DJ_CAPABILITIES = &deckshelf::DJ_CAPABILITIES;
  // Bound as a function, unlike the constants written in capitals around it, so the module is
  // asked again at each call and the table holds no fixed address.
  b._REKORDBOX_MASTER_CACHE = [] { return deckshelf::_REKORDBOX_MASTER_CACHE(); };
  // 7. zelto_energy
  b.compute_zelto_energy = [](const audio::SampleView& y, double sr) { return zelto_energy::compute_zelto_energy(y, sr); };
  b.ENERGY_FIELD_VERSION = &zelto_energy::ENERGY_FIELD_VERSION;
  // 8. zelto_bpm
  b.compute_zelto_bpm = [](const audio::SampleView& y, double sr, std::optional<double> hint, bool grid) {
    return zelto_bpm::compute_zelto_bpm(y, sr, hint, grid);
  };
  // 9. zelto_key
  b.compute_zelto_key = [](const audio::SampleView& y, double sr) { return zelto_key::compute_zelto_key(y, sr); };
  b.compute_zelto_key_multisegment = [](std::span<const std::vector<float>> s, double sr) {
    return zelto_key::compute_zelto_key_multisegment(s, sr);
  };
  b.apply_late_relative_consensus = [](const std::optional<zelto_key::KeyResult>& a,
                                       std::span<const std::optional<zelto_key::KeyResult>> later) {
    return zelto_key::apply_late_relative_consensus(a, later);
  };
  // 10. zelto_key_v6
  b.compute_zelto_key_v6 = [](const std::filesystem::path& p, std::span<const float> whole_track) {
    return zelto_key_v6::compute_zelto_key_v6(p, whole_track);
  };
  // 11. analyze
  b.PreparedWorkItem = [](std::int64_t index, const Record& track, const std::vector<std::string>& fields) {
    return analyze::PreparedWorkItem{index, track, fields};
  };
  b.analyze_track = [](const std::string& path, const analyze::TrackOptions& options) {
    return analyze::analyze_track(path, options);
  };
  b.PHASE_A_FIELDS = &analyze::PHASE_A_FIELDS;
  b.analyze_prepared_track = [](const analyze::PreparedWorkItem& item, const analyze::PreparedOptions& options) {
    return analyze::analyze_prepared_track(item, options);
  };
  b.prepare_phase_a = [](const Record& request, const analyze::ConnectorPlans& plans,
                         const analyze::TagReader& tag_reader, std::string_view platform) {
    return analyze::prepare_phase_a(request, plans, tag_reader, platform);
  };
  b.phase_a_track = [](const std::string& path, const analyze::SourceOptions& options, const analyze::LogFn& log_fn) {
    return analyze::phase_a_track(path, options, log_fn);
  };
  b.analyze_set_phases = [](const std::vector<std::string>& files, const Record& opts, const analyze::EventFn& emit,
                            const analyze::LogFn& log_fn) { return analyze::analyze_set_phases(files, opts, emit, log_fn); };
  b.count_destination_holes = [](const std::vector<std::string>& files, const Record& opts,
                                 const analyze::HoleProgressFn& emit) {
    return analyze::count_destination_holes(files, opts, emit);
  };
  // 12. dedup
  b.clean_title_for_dedup = [](std::string_view t) { return dedup::clean_title_for_dedup(t); };
  b._fuzzy_similarity = [](std::string_view a, std::string_view c) { return dedup::_fuzzy_similarity(a, c); };
  b.deduplicate = [](const std::vector<Record>& tracks, const dedup::LogFn& log_fn) {
    return dedup::deduplicate(tracks, log_fn);
  };
  b.DEDUP_BPM_TOLERANCE = &dedup::DEDUP_BPM_TOLERANCE;
  b.FUZZY_HIGH_THRESHOLD = &dedup::FUZZY_HIGH_THRESHOLD;
  // 13. exports
  b.export_rekordbox_xml = [](const std::vector<Record>& tracks, const std::string& folder, const std::string& name) {
    return exports::export_rekordbox_xml(tracks, folder, name);
  };
  b._update_rekordbox_settings = [](const std::string& xml_path) { return exports::_update_rekordbox_settings(xml_path); };
  b.export_m3u8 = [](const std::vector<Record>& tracks, const std::string& folder, const std::string& name) {
    return exports::export_m3u8(tracks, folder, name);
  };
  b.find_serato_subcrates = [](const std::vector<Record>& tracks) { return exports::find_serato_subcrates(tracks); };
  b.export_serato_crate = [](const std::vector<Record>& tracks, const std::string& name, const std::string& dir) {
    return exports::export_serato_crate(tracks, name, dir);
  };
  // An xml_node is a light handle to a node inside its document, so passing it by value still lets
  // the indentation change the caller's tree. The document must stay alive during the call.
  b.indent_xml = [](pugi::xml_node elem, int level) { exports::indent_xml(elem, level); };
  b.open_folder = [](const std::string& path) { exports::open_folder(path); };
  // Reached by module name: the decoder.
  b.load_audio = [](const std::filesystem::path& p) { return pcmgate::load_audio(p); };
  b.load_rhythm_audio = [](const std::filesystem::path& p) { return pcmgate::load_rhythm_audio(p); };
  b.load_key_segments = [](const std::filesystem::path& p, const pcmgate::KeySegmentOptions& o) {
    return pcmgate::load_key_segments(p, o);
  };
  b.load_energy_audio = [](const std::filesystem::path& p) { return pcmgate::load_energy_audio(p); };
  b.refine_phase = [](const audio::SampleView& y, double sr, double bpm) { return pulsemesh::refine_phase(y, sr, bpm); };
  // Reached by module name: the second engine.
  b.policy_tempo = [](double bpm_in, const audio::SampleView& y, double sr) {
    // The decision is flattened into a pair so that users of the table need not know the engine's
    // type. Moving the reason out is fine because d is a local that ends here; tempo is a separate
    // field and is not affected by the move.
    wendra_engine::TempoDecision d = wendra_engine::policy_tempo(bpm_in, y, sr);
    return std::pair<std::optional<double>, std::string>{d.tempo, std::move(d.reason)};
  };
  b.wendra_bpm_origin = [] { return wendra_engine::to_json(wendra_engine::bpm_origin()); };
  // The return type has to be written out: one path returns nullptr and the other a JSON array,
  // and deduction would reject two different types. Callers get either null or an array of exactly
  // two elements, first then second. The null test must come before the dereferences below it.
  b.entry_exit = [](const audio::SampleView& y, double sr) -> Record {
    const auto change = wendra_tempo_change::entry_exit(y, sr);
    if (!change) return nullptr;
    return Record::array({change->first, change->second});
  };
  // The raw samples and their rate go to the shared default ensemble, and its result is turned
  // into JSON here, so the keynet result type stays out of the binding's signature.
  b.keynet_classify_waveform = [](const audio::SampleView& pcm, double sr) {
    return wendra_keynet::to_json(wendra_keynet::default_ensemble()->classify_waveform(pcm, sr));
  };
  b.keynet_model_identity = [] { return wendra_keynet::model_identity(); };
  b.keynet_model_origin = [] { return wendra_keynet::to_json(wendra_keynet::model_origin()); };
  // Reached by module name: the categorical runtime.
  b.get_categorical_model = [](const std::string& directory, const analyze::CancelledFn& cancelled) {
    // Capturing by reference is enough because categorical_call() runs the lambda before this
    // function returns. The wrapper turns a cancellation inside the model lookup into
    // AnalysisInterrupted.
    return categorical_call([&] { return zelto_categorical_runtime::get_categorical_model(directory, cancelled); });
  };
  b.analyze_categorical_file = [](const std::string& file_path, const std::string& model_directory,
                                  const analyze::ProgressFn& progress, const analyze::CancelledFn& cancelled) {
    // The options are built anew for each call, so the directory and callbacks of one analysis
    // cannot leak into the next. Fields not set here keep the defaults of AnalyzeOptions.
    zelto_categorical_runtime::AnalyzeOptions options;
    options.model_directory = model_directory;
    options.cancelled = cancelled;
    options.progress = progress;
    return categorical_call([&] { return zelto_categorical_runtime::analyze_categorical_file(file_path, options); });
  };

  // Reached by module name: the connector session layer.
  b.RekordboxAdapter = [] { return deckbridge::RekordboxAdapter{}; };
  b.SeratoAdapter = [] { return deckbridge::SeratoAdapter{}; };
  b.VirtualDjAdapter = [] { return deckbridge::VirtualDjAdapter{}; };
  b.DjayAdapter = [] { return deckbridge::DjayAdapter{}; };
  // The error travels as an exception_ptr, so a caller can pass on what it caught without knowing
  // its type or rethrowing it first.
  b.connector_error_status = [](std::string_view brand, const std::exception_ptr& error) {
    return deckbridge::connector_error_status(brand, error);
  };
  b.connector_revision_for_lease = [](const deckbridge::Lease& lease) {
    return deckbridge::connector_revision_for_lease(lease);
  };
  b.connector_status = [](std::string_view brand, const std::vector<std::string>& file_paths,
                          const deckbridge::Candidates& candidates) {
    return deckbridge::connector_status(brand, file_paths, candidates);
  };
  b.missing_dependency_module = [](const std::exception_ptr& error) {
    return deckbridge::missing_dependency_module(error);
  };

  // This has to stay after the assignments above: an entry in kPending overrides a real function
  // bound earlier, and running the loop first would let the real binding win. With an empty list
  // the table is left as it is.
  for (const auto& p : kPending) p.install(b);
  return b;
}

// The result is a copy, not a view of the slot. A caller that keeps it works with one consistent
// set of functions, even if a ScopedBindings starts or ends meanwhile, but has to call again to
// see such a change.
Bindings bindings() { return table().get(); }

// Installs a whole new table and keeps the previous one in saved_ in a single exchange. Members
// left empty in the replacement are not filled from the defaults, so it is best built from
// bindings() or default_bindings().
ScopedBindings::ScopedBindings(Bindings replacement) : saved_(table().exchange(std::move(replacement))) {}

// Meant for changing a few entries: edit receives the current table by reference, and members it
// does not touch keep their present binding, including those set by an enclosing ScopedBindings.
ScopedBindings::ScopedBindings(const std::function<void(Bindings&)>& edit) {
  table().update([&](Bindings& b) {
    // The copy has to be taken before edit runs; the other way round, the destructor would put the
    // edited table back.
    saved_ = b;
    edit(b);
  });
}

// Puts back what was current at construction, whatever has been installed since, so nested
// overrides must end in reverse order. Suppose A saves the defaults and B then saves A's table.
// Ending B and then A returns to the defaults, but ending A first and B second would leave A's
// table installed.
ScopedBindings::~ScopedBindings() { table().exchange(std::move(saved_)); }

// The spans of these accessors refer to objects with static storage, so callers may keep them, and
// the entries they point to, without copying.
std::span<const NameEntry> facade_names() { return kFacadeNames; }
std::span<const NameEntry> module_names() { return kModuleNames; }
std::span<const PendingBinding> pending_bindings() { return pending_list(); }

// Stops at the first unbound entry, going through the facade names before the module names, so one
// error is reported even if several are missing. The message has the form "missing name:
// camelot.get_compatible_keys".
void check(const Bindings& b) {
  for (auto table : {facade_names(), module_names()}) {
    for (const auto& entry : table) {
      // The test is whether something is bound, not whether it works. A pending entry holds a
      // function that throws when called, so it passes here and its error appears on use.
      if (!entry.bound(b)) {
        throw LoadError("missing name: " + std::string(entry.module) + "." + std::string(entry.name));
      }
    }
  }
}

// Checks a chosen subset and tells two failures apart: a name in neither table is reported alone,
// while a listed but unbound one is reported with its module. Names are tried in the given order
// and the first failure ends the call. An empty list passes.
void require(const Bindings& b, std::span<const std::string_view> names) {
  for (std::string_view wanted : names) {
    const NameEntry* found = nullptr;
    for (auto table : {facade_names(), module_names()}) {
      for (const auto& entry : table) {
        // The search goes on after a match, which does no harm: an entry's name is that of a
        // Bindings member, so two different members cannot share it. The address stays valid after
        // the loop because the spans refer to static arrays.
        if (entry.name == wanted) found = &entry;
      }
    }
    if (found == nullptr) throw LoadError("missing name: " + std::string(wanted));
    if (!found->bound(b)) {
      throw LoadError("missing name: " + std::string(found->module) + "." + std::string(found->name));
    }
  }
}

void load() {
  static std::mutex m;
  static bool loaded = false;
  // Held during the whole check, so a thread that arrives meanwhile waits and then finds the
  // result instead of checking a second time.
  std::lock_guard lock(m);
  if (loaded) return;
  // Checks the table installed at this moment, which may be that of an active ScopedBindings.
  // After a success, later replacements are not examined by load(); call check() or require() for
  // those.
  check(bindings());
  // Set after check() has returned. If check() throws, the flag stays false, the lock is released,
  // and the next call tries again.
  loaded = true;
}

}  // namespace keyhub
