/*
 * Checks the documents exchanged with the engine against the contract and ends in
 * _contract_invalid at the first broken rule; the code relies on that call not returning.
 * _read_contract loads a file and sends a prepared manifest through its full validation, which in
 * turn uses the inventory and connector checks. The prepare request and the consent have
 * validators of their own, which callers run on a parsed document. The request validator also
 * rewrites the policy in place, and its later cache checks depend on those rewritten values.
 */
#include "cli/contracts.hpp"

#include <array>
#include <exception>

#include "cli/contract_checks.hpp"
#include "cli/contract_json.hpp"
#include "cli/engine_options.hpp"
#include "cli/field_records.hpp"

namespace contracts {

using namespace contract_checks;

namespace {

// Parallel to CONTRACT_FIELDS: the same index must mean the same field in both, and the two must
// have the same length. Reordering one alone would check a field against another field's source.
constexpr std::array<std::string_view, 3> kSourceKeys{"bpm_source", "key_source", "energy_source"};

bool is_contract_field(std::string_view name) { return one_of(name, CONTRACT_FIELDS); }

// An object whose keys are all contract fields.
void require_field_keys(const Json& object) {
  // A subset is enough, so an empty object passes; has_exact_field_keys is the stricter test.
  if (!object.is_object()) _contract_invalid();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_contract_field(it.key())) _contract_invalid();
  }
}

// An object whose key set is exactly the contract fields.
bool has_exact_field_keys(const Json& object) {
  // Equal size plus the presence of each name leaves no room for a foreign key. With bpm, key and
  // x the size is right, but the lookup of energy fails.
  if (!object.is_object() || object.size() != CONTRACT_FIELDS.size()) return false;
  for (auto name : CONTRACT_FIELDS) {
    if (!has_member(object, name)) return false;
  }
  return true;
}

}  // namespace

// For a schema other than the prepared one, just _validate_schema runs here; a prepare request
// still has to go through _validate_prepare_request before its members are used.
Json _read_contract(const std::string& path, std::string_view schema) {
  Json document;
  try {
    document = contract_json::read_document(path);
  } catch (const contract_json::ContractJsonError&) {
    // Passes on the reader's error, which current_exception can still reach inside this handler.
    _contract_invalid(std::current_exception());
  }
  if (schema == PREPARED_ANALYSIS_SCHEMA) {
    _validate_prepared(document);
    return document;
  }
  _validate_schema(document, schema);
  return document;
}

void _validate_inventory(const Json& inventory) {
  if (!inventory.is_array() || inventory.size() > MAX_CONTRACT_ITEMS) _contract_invalid();
  for (const Json& entry : inventory) {
    if (!entry.is_object()) _contract_invalid();
    _contract_path(member(entry, "path"));
    _contract_int(member(entry, "size_bytes"));
    _contract_int(member(entry, "mtime_ns"));
  }
}

// Changes the request as well as checking it, and returns the same object. A refusal can come
// after some sources have been rewritten, so a refused request must not be used further.
Json& _validate_prepare_request(Json& request) {
  if (!request.is_object()) _contract_invalid();
  _validate_inventory(member(request, "inventory"));
  _bounded_string(member(request, "session_id"));
  _bounded_string(member(request, "request_key"));

  const Json& policy_in = member(request, "policy");
  const Json& match_policy = member(request, "match_policy");
  const Json& candidates_in = member(request, "cache_candidates");
  // match_policy is tested for kind as well as value, because the reader keeps 1 and 1.0 apart.
  if (!policy_in.is_object() || !has_exact_field_keys(member(request, "field_versions")) ||
      !is_integer(match_policy) || !numeric_equals(match_policy, 1) || !candidates_in.is_array() ||
      candidates_in.size() > MAX_CONTRACT_ITEMS) {
    _contract_invalid();
  }
  // Policy is known to be an object by now, so this non-const operator[], which would insert an
  // absent member, finds the existing one.
  Json& policy = request["policy"];
  const Json& analysis_policy = member(policy, "analysis_policy");
  if (!member(policy, "trust_tags").is_boolean() || !member(policy, "force_reanalyze").is_boolean() ||
      !(text_equals(analysis_policy, "audio") || text_equals(analysis_policy, "smart"))) {
    _contract_invalid();
  }
  engine_options::_validate_engine_options(policy);

  // Optional, and may name just some of the fields, unlike field_versions, which must name them
  // all.
  if (has_member(request, "audio_field_versions")) {
    const Json& versions = member(request, "audio_field_versions");
    require_field_keys(versions);
    for (const auto& v : versions) _contract_int(v, 1);
  }

  const Json& field_versions = member(request, "field_versions");
  for (std::size_t i = 0; i < CONTRACT_FIELDS.size(); ++i) {
    const std::string key(kSourceKeys[i]);
    std::string token = _policy_source(member(policy, key));
    // Energy may not come from a connector. The test is on the token that _policy_source returned,
    // not on the raw text of the request.
    if (CONTRACT_FIELDS[i] == "energy" && one_of(token, CONNECTOR_BRANDS)) _contract_invalid();
    // Stored back because the cache candidates below are compared with this value; the loop over
    // them must therefore stay after this one.
    policy[key] = std::move(token);
    _contract_int(member(field_versions, CONTRACT_FIELDS[i]), 1);
  }

  for (Json& entry : request["cache_candidates"]) {
    if (!entry.is_object()) _contract_invalid();
    _contract_path(member(entry, "path"));
    if (!member(entry, "fields").is_object()) _contract_invalid();
    require_field_keys(member(entry, "fields"));
    Json& fields = entry["fields"];
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      const std::string& name = it.key();
      field_records::_validate_cache_field(name, it.value());
      // require_field_keys has already refused other names, so the last branch can mean energy
      // alone.
      const std::size_t index = name == "bpm" ? 0 : name == "key" ? 1 : 2;
      // A cached value obtained under another source than the policy now asks for refuses the
      // whole request; the candidate is not just skipped.
      if (member(it.value(), "policy_source") != member(policy, kSourceKeys[index])) _contract_invalid();
    }
  }
  return request;
}

const Json& _validate_consent(const Json& consent, const Json& session_id) {
  const Json& fallbacks = member(consent, "connector_fallbacks");
  const Json& audio_fill = member(consent, "audio_fill");
  // Presence is tested apart from equality, so a consent without session_id is refused whatever
  // the caller passes, even null. Both maps may be empty.
  if (!consent.is_object() || !has_member(consent, "session_id") || member(consent, "session_id") != session_id ||
      !fallbacks.is_object() || fallbacks.size() > CONNECTOR_BRANDS.size() || !audio_fill.is_object() ||
      audio_fill.size() > CONTRACT_FIELDS.size()) {
    _contract_invalid();
  }
  for (auto it = fallbacks.begin(); it != fallbacks.end(); ++it) {
    if (!one_of(it.key(), CONNECTOR_BRANDS) || !it.value().is_boolean()) _contract_invalid();
  }
  for (auto it = audio_fill.begin(); it != audio_fill.end(); ++it) {
    if (!is_contract_field(it.key()) || !it.value().is_boolean()) _contract_invalid();
  }
  return consent;
}

// Accepts one to four dot-separated groups of ASCII digits, such as 7 or 7.0.12.
bool _software_version(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() > 20) return false;  // bytes: a longer text in characters is longer in bytes too
  int parts = 1;
  // Starts true so that a leading dot is refused like a doubled one, and an empty text fails at
  // the end.
  bool part_empty = true;
  for (char c : s) {
    if (c == '.') {
      if (part_empty) return false;
      ++parts;
      part_empty = true;
    } else if (c >= '0' && c <= '9') {
      part_empty = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves the last part empty, as in "7."; "1.2.3.4.5" gets here with parts at 5
  // and is refused.
  return !part_empty && parts <= 4;
}

// The key under which the entry is stored must equal the brand inside its status, so a status
// cannot be filed under another connector.
void _validate_connector(std::string_view key, const Json& entry) {
  if (!one_of(key, CONNECTOR_BRANDS) || !entry.is_object()) _contract_invalid();
  const Json& status = member(entry, "status");
  const Json& state = member(status, "state");
  if (!status.is_object() || !text_equals(member(status, "schema"), CONNECTOR_STATUS_SCHEMA) ||
      !text_equals(member(status, "brand"), key) || !state.is_string() ||
      !one_of(state.get_ref<const std::string&>(), CONNECTOR_STATES)) {
    _contract_invalid();
  }
  const Json& code = member(status, "code");
  if (!code.is_null() && (!code.is_string() || !one_of(code.get_ref<const std::string&>(), CONNECTOR_ERROR_CODES))) {
    _contract_invalid();
  }
  const Json& version = member(status, "software_version");
  if (!version.is_null() && !_software_version(version)) _contract_invalid();
  const Json& capabilities = member(status, "capabilities");
  // Null is accepted; otherwise the values must be booleans, while the capability names are left
  // open.
  if (!capabilities.is_null()) {
    if (!capabilities.is_object()) _contract_invalid();
    for (const auto& v : capabilities) {
      if (!v.is_boolean()) _contract_invalid();
    }
  }
  for (const char* name : {"store_id", "catalog_revision"}) {
    const Json& v = member(entry, name);
    if (!v.is_null()) _bounded_string(v);
  }
  if (has_member(entry, "revision_inputs")) {
    const Json& inputs = member(entry, "revision_inputs");
    if (!inputs.is_array() || inputs.size() > MAX_CONTRACT_ITEMS) _contract_invalid();
    // Items need only be objects; their members are not looked at here.
    for (const Json& item : inputs) {
      if (!item.is_object()) _contract_invalid();
    }
  }
}

// The header, options and containers are checked before the loops over connectors and tracks, so
// those loops can rely on the types and size limits. The manifest is returned as the field
// validators leave it.
Json& _validate_prepared(Json& manifest) {
  _validate_schema(manifest, PREPARED_ANALYSIS_SCHEMA);
  _bounded_string(member(manifest, "session_id"));
  _bounded_string(member(manifest, "request_key"));
  _contract_int(member(manifest, "created_at_unix_ms"));
  _validate_inventory(member(manifest, "inventory"));
  engine_options::_validate_engine_options(manifest, /*require_current=*/false);

  const Json& connectors = member(manifest, "connectors");
  const Json& tracks_in = member(manifest, "tracks");
  const Json& metrics = member(manifest, "metrics");
  if (!connectors.is_object() || connectors.size() > CONNECTOR_BRANDS.size() || !tracks_in.is_array() ||
      tracks_in.size() > MAX_CONTRACT_ITEMS || !metrics.is_object()) {
    _contract_invalid();
  }
  for (auto it = connectors.begin(); it != connectors.end(); ++it) _validate_connector(it.key(), it.value());

  const Json& hits = member(metrics, "cache_field_hits");
  if (!hits.is_object()) _contract_invalid();
  // Counts are optional for each field, and other members of the object are ignored.
  for (auto name : CONTRACT_FIELDS) {
    if (has_member(hits, name)) _contract_int(member(hits, name));
  }

  for (Json& track : manifest["tracks"]) {
    if (!track.is_object()) _contract_invalid();
    _contract_path(member(track, "path"));
    const Json& identity = member(track, "identity");
    if (!identity.is_object()) _contract_invalid();
    _contract_int(member(identity, "size_bytes"));
    _contract_int(member(identity, "mtime_ns"));
    // A track must carry all the contract fields, whereas its fallback candidates may cover some
    // or none.
    if (!has_exact_field_keys(member(track, "fields"))) _contract_invalid();
    Json& fields = track["fields"];
    for (auto it = fields.begin(); it != fields.end(); ++it) field_records::_validate_prepared_field(it.key(), it.value());
    if (has_member(track, "fallback_candidates")) {
      require_field_keys(member(track, "fallback_candidates"));
      Json& fallbacks = track["fallback_candidates"];
      for (auto it = fallbacks.begin(); it != fallbacks.end(); ++it) {
        // Fallbacks go through the same check as the main fields, but with resolved_only set.
        field_records::_validate_prepared_field(it.key(), it.value(), /*resolved_only=*/true);
      }
    }
  }
  return manifest;
}

}  // namespace contracts
