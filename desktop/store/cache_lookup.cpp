/*
 * Finds stored analysis values in an SQLite table that still match the inventory entry, the
 * request policy and the current engine identity. The public functions all end in lookup_into,
 * which reads a row per file and field, picks the expected version and check mode, compares the
 * plain columns, and only then parses the value and checks its origin. A row that fails such a
 * check is skipped silently, so the caller just sees a missing field, while a column of the wrong
 * type throws and ends the whole lookup. One prepared statement serves all reads of a lookup, so
 * it is reset before each one.
 */
#include "store/cache_lookup.hpp"

#include <sqlite3.h>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"
#include "store/categorical_result.hpp"
#include "store/field_values.hpp"
#include "store/strict_json.hpp"

namespace cache_lookup {

namespace {

using nlohmann::json;
using field_values::FieldOrigin;

// One stored row as select_row copies it. An empty origin_json stands for SQL NULL, which
// generic_provenance treats differently from origin text that cannot be read.
struct Row {
  std::string path;
  std::string field;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::string analyzer_version;
  std::int64_t field_version = 0;
  bool trust_tags = false;
  std::string policy_source;
  std::string source;
  std::string value_json;
  std::optional<std::string> origin_json;
};

// Selects the provenance check a row must pass once its columns match. The expected field version
// is chosen together with it.
enum class Mode { Generic, Categorical, SecondEngine, KeyNetwork };

// The request's choices. The defaults stay wherever the request omits a member, so an empty policy
// asks for "audio" in all three fields.
struct Policy {
  std::string bpm_source = "audio", key_source = "audio", energy_source = "audio";
  std::string audio_engine;
  json model_identity = nullptr;
  bool trust_tags = false;
  const std::string& source_of(const std::string& field) const {
    // Any name other than "bpm" or "key" gets the energy source. The result refers into this
    // Policy, so it must not outlive it.
    return field == "bpm" ? bpm_source : field == "key" ? key_source : energy_source;
  }
};

// Lenient by design of its checks: a policy that is no object, or a text member or flag of the
// wrong type, leaves the defaults in place instead of failing.
Policy read_policy(const json& p) {
  Policy out;
  if (!p.is_object()) return out;
  auto text = [&](const char* key, std::string& dst) {
    auto it = p.find(key);
    if (it != p.end() && it->is_string()) dst = it->get<std::string>();
  };
  text("bpm_source", out.bpm_source);
  text("key_source", out.key_source);
  text("energy_source", out.energy_source);
  text("audio_engine", out.audio_engine);
  // Taken over whatever its JSON type. Its content is judged later by
  // categorical_identity_well_formed, and only when an audio BPM row is looked up in categorical
  // mode.
  if (auto it = p.find("model_identity"); it != p.end()) out.model_identity = *it;
  if (auto it = p.find("trust_tags"); it != p.end() && it->is_boolean()) out.trust_tags = it->get<bool>();
  return out;
}

// SQLite can keep a value of another type than the column declares, and its own conversions would
// turn text such as 'soon' into the number 0. Checking the type first makes such a row an error
// instead of a plausible value.
void expect_type(sqlite_db::Statement& st, int col, int type, bool nullable = false) {
  const int actual = st.column_type(col);
  if (actual == type || (nullable && actual == SQLITE_NULL)) return;
  throw sqlite_db::DbError("invalid column type " + std::to_string(actual) + " at index " + std::to_string(col), 0);
}

constexpr std::string_view kSelectRow =
    "SELECT path, field, mtime_ns, size, analyzer_version, field_version, trust_tags,"
    " policy_source, source, value_json, origin_json, updated_at FROM track_analysis_fields"
    " WHERE path=?1 AND field=?2";

// One row through `st` (kSelectRow), which is reset first so that a lookup
// prepares it once for all its files and fields.
std::optional<Row> select_row(sqlite_db::Statement& st, const std::string& path, const std::string& field) {
  st.reset();
  st.bind(1, std::string_view(path));
  st.bind(2, std::string_view(field));
  if (!st.step()) return std::nullopt;
  // The indexes follow the select list of kSelectRow from 0, so both must change together. Column
  // 11, updated_at, is checked here but not copied into Row.
  for (int col : {0, 1, 4, 7, 8, 9}) expect_type(st, col, SQLITE_TEXT);
  for (int col : {2, 3, 5, 6, 11}) expect_type(st, col, SQLITE_INTEGER);
  expect_type(st, 10, SQLITE_TEXT, true);
  Row r;
  r.path = st.column_text(0);
  r.field = st.column_text(1);
  if (r.field != "bpm" && r.field != "key" && r.field != "energy") {
    throw sqlite_db::DbError("invalid field name: " + r.field, 0);
  }
  r.mtime_ns = st.column_int(2);
  r.size = st.column_int(3);
  r.analyzer_version = st.column_text(4);
  r.field_version = st.column_int(5);
  r.trust_tags = st.column_int(6) != 0;
  r.policy_source = st.column_text(7);
  r.source = st.column_text(8);
  r.value_json = st.column_text(9);
  if (!st.is_null(10)) r.origin_json = st.column_text(10);
  return r;
}

// An empty result means either no stored origin or one that did not parse. Callers that must tell
// these apart also look at r.origin_json.
std::optional<FieldOrigin> stored_origin(const Row& r) {
  if (!r.origin_json) return std::nullopt;
  return field_values::parse_field_origin(*r.origin_json);
}

bool is_audio_origin(const std::optional<FieldOrigin>& o) {
  return o && std::holds_alternative<field_values::AudioOrigin>(*o);
}

// False only for a bare audio origin such as {"kind":"audio"}, the one form generic_provenance
// accepts for a BPM.
bool names_any_member(const field_values::AudioOrigin& a) {
  return a.engine || a.model_sha256 || a.manifest_sha256 || a.runtime_revision || a.feature_revision ||
         a.policy_revision;
}

// The categorical identity must name both digests in full and today's revisions.
bool categorical_identity_well_formed(const std::optional<FieldOrigin>& identity) {
  // Must come first, as std::get below throws when the origin is of another kind.
  if (!is_audio_origin(identity)) return false;
  const auto& a = std::get<field_values::AudioOrigin>(*identity);
  // An empty optional never equals a value, so a missing engine or revision fails here too. A
  // policy revision must be absent.
  return a.engine == field_values::kCategoricalEngine && a.model_sha256 &&
         categorical_result::is_sha256_hex(json(*a.model_sha256)) && a.manifest_sha256 &&
         categorical_result::is_sha256_hex(json(*a.manifest_sha256)) &&
         a.runtime_revision == field_values::kCategoricalRuntimeRevision &&
         a.feature_revision == field_values::kCategoricalFeatureRevision && !a.policy_revision;
}

// Compares the raw text with case, unlike the policy source, which is normalized first. That is
// why both "virtualdj" and "virtualDj" are listed.
bool is_library_source(const std::string& s) {
  static const char* const kSources[] = {"djay", "serato", "rekordbox", "virtualdj", "virtualDj", "djay-vault",
                                         "serato-library", "rekordbox-gridfile", "rekordbox-master",
                                         "virtualdj-database", "virtualDj-database"};
  for (const char* k : kSources) {
    if (s == k) return true;
  }
  return false;
}

// Decides whether a row's origin is acceptable when no special engine identity applies. The digest
// is the current model's for key and energy, and stays empty for BPM.
bool generic_provenance(const Row& r, const json& value, const std::string& canonical_requested,
                        const std::optional<std::string>& digest) {
  const auto origin = stored_origin(r);
  if (r.field != "bpm" && is_audio_origin(origin)) {
    const auto& a = std::get<field_values::AudioOrigin>(*origin);
    // A named model must be the current one, and an unknown current digest fails as well. An audio
    // origin that names no model passes this step.
    if (a.model_sha256 && (!digest || *a.model_sha256 != *digest)) return false;
  }
  if (r.field == "bpm" && field_values::parsed_bpm_has_categorical(value)) return false;
  const bool djay_requested = canonical_requested == "djay";
  // Must precede the next check: after it, an empty origin can only mean text that did not parse.
  // A row without origin passes unless it came from a library or "djay" was requested.
  if (!r.origin_json) return !is_library_source(r.source) && !djay_requested;
  if (!origin) return false;
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, field_values::TagOrigin> || std::is_same_v<T, field_values::FilenameOrigin>) {
          return !djay_requested;
        } else if constexpr (std::is_same_v<T, field_values::AudioOrigin>) {
          if (r.field == "bpm" && names_any_member(o)) return false;
          return !djay_requested;
        } else {
          // The remaining origin kind, with a brand and dependencies. It never vouches for an
          // energy value, and it is the only branch that can pass when "djay" is requested.
          if (r.field == "energy") return false;
          return field_values::is_dj_program_brand(o.brand) &&
                 (!o.schema || *o.schema == field_values::kConnectorOriginSchema) && o.match_policy == 1 &&
                 field_values::dependencies_are_current(o.dependencies);
        }
      },
      *origin);
}

// A missing origin on either side gives false, so two absent origins do not count as equal.
bool origin_equals(const Row& r, const std::optional<FieldOrigin>& expected) {
  const auto origin = stored_origin(r);
  return origin && expected && field_values::field_origins_equal(*origin, *expected);
}

std::optional<json> parse_json(const std::string& text) {
  try {
    return json_input::parse_with_bytes(text);
  } catch (const json::exception&) {
    // Turns a JSON error into an empty result, which lookup_into reports as a LookupError.
    return std::nullopt;
  }
}

}  // namespace

namespace {

// A value parsed as `json`, as a member of `Out`: moved when the types agree.
template <class Out>
Out as_member(json&& v) {
  if constexpr (std::is_same_v<Out, json>) {
    return std::move(v);
  } else {
    // json and ordered_json are distinct types, so this case needs a converting copy instead of a
    // move.
    return Out(v);
  }
}

template <class Out>
Out lookup_into(sqlite_db::Connection& db, const std::vector<track_store::AudioIdentity>& inventory,
                const json& policy_json, const ShippedDigests& digests) {
  const Policy policy = read_policy(policy_json);
  const bool categorical = policy.audio_engine == "categorical";
  const bool wendra = policy.audio_engine == "wendra";
  // The expected identities depend only on the policy and digests, so they are built once and
  // compared with every row.
  const auto categorical_identity =
      field_values::read_field_origin(field_values::categorical_engine_identity(policy.model_identity));
  const auto second_engine_identity = field_values::read_field_origin(
      json{{"kind", "audio"}, {"engine", kSecondEngine}, {"policy_revision", kSecondEnginePolicyRevision}});
  std::optional<FieldOrigin> key_network_identity;
  if (digests.key_network) {
    key_network_identity = field_values::read_field_origin(
        json{{"kind", "audio"}, {"engine", kKeyNetworkEngine}, {"model_sha256", *digests.key_network}});
  }
  // With a malformed digest, "wendra" key rows fall back to the generic branch below, with version
  // 6 and this same digest.
  const bool key_network_well_formed = digests.key_network && categorical_result::is_sha256_hex(json(*digests.key_network));

  Out out = Out::array();
  sqlite_db::Statement select(db, kSelectRow);
  for (const auto& file : inventory) {
    Out fields = Out::object();
    textfmt::reserve_members(fields, 3);
    // This order is also the member order in ordered_json output. Plain json sorts by name
    // instead.
    for (const std::string field : {"bpm", "key", "energy"}) {
      const std::string& requested = policy.source_of(field);
      auto row = select_row(select, file.path, field);
      if (!row) continue;
      const Row& r = *row;
      // Either sign is enough, so a row with another source text but an audio origin is still held
      // to the audio versions.
      const bool audio_sourced = r.source == "audio" || is_audio_origin(stored_origin(r));

      std::int64_t expected_version = 0;
      Mode mode = Mode::Generic;
      std::optional<std::string> digest;
      if (field == "bpm") {
        if (r.source == "audio" && categorical) {
          // Without a complete requested identity no audio BPM can match. BPM rows from other
          // sources do not come here and are still checked against version 7.
          if (!categorical_identity_well_formed(categorical_identity)) continue;
          expected_version = kCategoricalBpmVersion;
          mode = Mode::Categorical;
        } else if (r.source == "audio" && wendra) {
          expected_version = kSecondEngineBpmVersion;
          mode = Mode::SecondEngine;
        } else {
          expected_version = kGenericBpmVersion;
        }
      } else if (field == "key") {
        if (wendra && key_network_well_formed && audio_sourced) {
          expected_version = kKeyNetworkVersion;
          mode = Mode::KeyNetwork;
        } else {
          expected_version = kGenericKeyVersion;
          digest = wendra ? digests.key_network : digests.key_model;
        }
      } else {
        // Energy has two versions: an audio row must carry 7, a row from elsewhere 6.
        expected_version = audio_sourced ? kAudioEnergyVersion : kOtherEnergyVersion;
        digest = digests.energy_model;
      }

      const std::string canonical_requested = field_values::normalize_brand_token(requested);
      // These cheap comparisons run before any value is parsed. They test equality, so an older
      // modification time also counts as a change.
      if (r.mtime_ns != file.mtime_ns || r.size != static_cast<std::int64_t>(file.size_bytes)) continue;
      if (r.analyzer_version != analysis_cache::kAnalyzerVersion) continue;
      if (r.field_version != expected_version) continue;
      if (r.trust_tags != policy.trust_tags) continue;
      // Both sides are normalized, so a stored "virtualDj" matches a requested "virtualdj".
      if (field_values::normalize_brand_token(r.policy_source) != canonical_requested) continue;
      // The stored value is parsed once for its checks and the candidate.
      auto value = strict_json::parse(r.value_json);
      if (!value || !field_values::parsed_value_is_valid(field, *value)) continue;

      bool passes = false;
      switch (mode) {
        case Mode::Generic:
          passes = generic_provenance(r, *value, canonical_requested, digest);
          break;
        case Mode::Categorical: {
          // Two steps are needed: the stored origin must equal the requested identity, and the
          // result inside the value must match it too. The first also ensures categorical_identity
          // holds a value before it is dereferenced.
          if (!origin_equals(r, categorical_identity)) break;
          auto bpm = field_values::read_bpm_value(*value);
          if (!bpm || !bpm->categorical) break;
          passes = field_values::categorical_origin_matches(*categorical_identity, *bpm->categorical);
          break;
        }
        case Mode::SecondEngine:
          passes = origin_equals(r, second_engine_identity) && field_values::parsed_bpm_lacks_categorical(*value);
          break;
        case Mode::KeyNetwork:
          passes = origin_equals(r, key_network_identity);
          break;
      }
      if (!passes) continue;

      std::optional<json> origin = json(nullptr);
      if (r.origin_json) origin = parse_json(*r.origin_json);
      // An origin that passed its check but fails this parse ends the whole lookup, not just this
      // row. A row without origin gets JSON null.
      if (!value || !origin) throw LookupError("cache_candidate_invalid");
      Out candidate = Out::object();
      textfmt::reserve_members(candidate, 4);
      candidate["policy_source"] = r.policy_source;
      candidate["source"] = r.source;
      // Value is spent after this move, so any new check on it belongs above.
      candidate["value"] = as_member<Out>(std::move(*value));
      candidate["origin"] = as_member<Out>(std::move(*origin));
      fields[field] = std::move(candidate);
    }
    // A file without candidates leaves no entry, so the result can be shorter than the inventory
    // and must be matched by path.
    if (!fields.empty()) {
      Out entry = Out::object();
      textfmt::reserve_members(entry, 2);
      entry["path"] = file.path;
      entry["fields"] = std::move(fields);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json lookup_candidates(sqlite_db::Connection& db,
                                         const std::vector<track_store::AudioIdentity>& inventory,
                                         const json& policy_json, const ShippedDigests& digests) {
  return lookup_into<nlohmann::ordered_json>(db, inventory, policy_json, digests);
}

json lookup_request_candidates(const analysis_cache::AppDataDir& app_data_dir,
                               const std::vector<track_store::AudioIdentity>& inventory, const json& policy,
                               const ShippedDigests& digests) {
  // Opened before the empty check, so a cache that cannot be opened is reported even when there
  // are no files.
  auto db = analysis_cache::open_analysis_cache(app_data_dir);
  if (inventory.empty()) return json::array();
  return lookup_into<json>(db, inventory, policy, digests);
}

nlohmann::ordered_json lookup_cached_tracks(const analysis_cache::AppDataDir& app_data_dir,
                                            const std::vector<track_store::AudioIdentity>& inventory,
                                            const json& policy, const ShippedDigests& digests) {
  auto db = analysis_cache::open_analysis_cache(app_data_dir);
  // Same order as in lookup_request_candidates: open first, then return early.
  if (inventory.empty()) return nlohmann::ordered_json::array();
  return lookup_candidates(db, inventory, policy, digests);
}

}  // namespace cache_lookup
