/*
 * Decides whether a parsed manifest keeps its contract, through small predicates over JSON values
 * that call one another from the whole down to single fields. The top check tests the session,
 * engine and sizes, then passes connectors, tracks and metrics to their own checkers. These share
 * helpers for required members, optional members and closed key sets, and they hold no state. Type
 * tests come before the reads that depend on them, so that order must stay. A missing optional
 * member passes, but null passes only where its rule says so, and unknown members are ignored
 * unless the key set is checked.
 */
#include "sources/manifest_checks.hpp"

#include <cmath>

#include "store/track_payload.hpp"
#include "support/job_tracking.hpp"

namespace manifest_checks {

using Json = nlohmann::json;

namespace {

// Exact lower-case names. "audio" and "mixedinkey" may be the source of a field but are not
// brands, so they cannot key a connector or a match.
bool is_brand(std::string_view s) { return s == "rekordbox" || s == "serato" || s == "virtualdj" || s == "djay"; }

// Length is counted in bytes, so a two-byte UTF-8 letter uses up two of n.
bool text_1_to(const Json& v, std::size_t n) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>().size() <= n;
}
bool text_at_most(const Json& v, std::size_t n) { return v.is_string() && v.get_ref<const std::string&>().size() <= n; }
// The JSON library stores a parsed 7 as unsigned, but a value built from a C++ int as signed, so
// both forms are accepted. A float such as 1.0 is refused.
bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
// is_number_integer is true for unsigned values too, so this one comparison rejects zero in either
// form.
bool is_positive(const Json& v) { return is_unsigned(v) && !(v.is_number_integer() && v.get<std::int64_t>() == 0); }
bool non_empty_object(const Json& v) { return v.is_object() && !v.empty(); }

// The pointer refers into obj and lasts only as long as it. A missing key gives nullptr, while a
// member holding JSON null gives a pointer to that null; callers treat the two differently.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An optional member: missing passes, present must satisfy `rule`.
template <typename Rule>
bool optional_member(const Json& obj, const char* key, Rule rule) {
  const Json* v = member(obj, key);
  return !v || rule(*v);
}

// Limits the keys without requiring them: an empty object passes.
bool only_members(const Json& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : obj.items()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || k == a;
    if (!ok) return false;
  }
  return true;
}

// A value that is not a string gives false, so callers need no type test of their own.
bool in_set(const Json& v, std::initializer_list<std::string_view> set) {
  if (!v.is_string()) return false;
  for (auto s : set)
    if (v.get_ref<const std::string&>() == s) return true;
  return false;
}

// The status must name the same brand as the key it is stored under: a "rekordbox" status under
// "serato" fails.
bool is_valid_status(std::string_view brand, const Json& s) {
  if (!non_empty_object(s)) return false;
  const Json* schema = member(s, "schema");
  if (!schema || !schema->is_string() || schema->get<std::string>() != "zelto.connector-status@1") return false;
  const Json* b = member(s, "brand");
  if (!b || !b->is_string() || b->get<std::string>() != brand) return false;
  const Json* state = member(s, "state");
  if (!state || !in_set(*state, {"ready", "empty", "error", "not_found", "checking"})) return false;
  return optional_member(s, "code",
                         [](const Json& v) {
                           return v.is_null() || in_set(v, {"io_error", "malformed", "unreadable", "unlock_failed",
                                                             "permission_denied", "dependency_missing",
                                                             "unsupported_schema", "changed_during_read",
                                                             "library_busy"});
                         }) &&
         optional_member(s, "capabilities",
                         [](const Json& v) {
                           // Settles the type, then the keys, then that the values are booleans;
                           // the get<bool>() at the end relies on all of this.
                           if (!v.is_object() || !only_members(v, {"bpm", "key", "energy", "bpm_alt"})) return false;
                           for (const auto& [k, x] : v.items())
                             if (!x.is_boolean()) return false;
                           // Energy may be listed only as false: {"energy": true} is refused,
                           // {"energy": false, "bpm_alt": true} passes.
                           return !(v.contains("energy") && v["energy"].get<bool>());
                         }) &&
         optional_member(s, "message", [](const Json& v) { return v.is_null() || text_at_most(v, kMaxText); }) &&
         optional_member(s, "retryable", [](const Json& v) { return v.is_boolean(); }) &&
         optional_member(s, "track_count", [](const Json& v) { return v.is_null() || is_unsigned(v); }) &&
         optional_member(s, "software_version",
                         [](const Json& v) {
                           // The type test must stay in front, since get<std::string>() throws on
                           // anything but a string.
                           return v.is_null() || (v.is_string() && job_tracking::is_version_text(v.get<std::string>()));
                         }) &&
         optional_member(s, "warnings",
                         [](const Json& v) {
                           if (!v.is_array()) return false;
                           for (const Json& w : v)
                             if (!text_at_most(w, kMaxText)) return false;
                           return true;
                         }) &&
         optional_member(s, "store", [](const Json& v) {
           // Null passes, but an object must have a non-empty label, so {} is refused.
           if (v.is_null()) return true;
           if (!non_empty_object(v)) return false;
           const Json* label = member(v, "label");
           return label && text_1_to(*label, kMaxText);
         });
}

// Accepts 1 to 12 followed by A or B in either case. "12b" passes; "13A" fails because the second
// digit may be at most 2, and "01A" fails because a three-character key must start with 1.
bool is_camelot(const std::string& s) {
  auto letter = [](char c) { return c == 'A' || c == 'B' || c == 'a' || c == 'b'; };
  if (s.size() == 2) return s[0] >= '1' && s[0] <= '9' && letter(s[1]);
  if (s.size() == 3) return s[0] == '1' && s[1] >= '0' && s[1] <= '2' && letter(s[2]);
  return false;
}

// Brings a source name to one spelling: " Mixed_In-Key " is trimmed, loses "_" and "-" and ends as
// "mixedinkey". Blanks inside the name stay, so "mixed in key" does not become the same word.
std::string normalise_source(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  // Text of blanks alone has no first character to keep; substr would throw for npos, so it
  // becomes empty here.
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  std::string out;
  for (char c : s) {
    if (c == '_' || c == '-') continue;
    // Lowers ASCII letters only, whatever the locale; other bytes are copied as they are.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

// The rule depends on the field, and an unknown field name is refused. Energy accepts any number,
// without a range.
bool is_valid_field_value(std::string_view field, const Json& value) {
  if (field == "key") return value.is_string() && is_camelot(value.get<std::string>());
  if (field == "bpm") {
    if (!value.is_number()) return false;
    const double x = value.get<double>();
    // Both ends belong to the range: 300 passes, as an integer too, while 19.5 and 300.5 fail.
    return x >= 20.0 && x <= 300.0;
  }
  if (field == "energy") return value.is_number();
  return false;
}

bool is_valid_origin(const Json& o) {
  if (!non_empty_object(o)) return false;
  const Json* kind = member(o, "kind");
  if (!kind || !text_1_to(*kind, kMaxText)) return false;
  // Other kinds need nothing more: {"kind": "audio"} is a complete origin. The members below are
  // required of connectors alone.
  if (kind->get<std::string>() != "connector") return true;
  const Json* brand = member(o, "brand");
  const Json* store = member(o, "store_id");
  const Json* rev = member(o, "catalog_revision");
  const Json* policy = member(o, "match_policy");
  if (!brand || !brand->is_string() || !is_brand(brand->get<std::string>())) return false;
  if (!store || !text_1_to(*store, kMaxText) || !rev || !text_1_to(*rev, kMaxText)) return false;
  // The integer test comes first, so 1.0 and -1 are refused before the value is compared.
  if (!policy || !is_unsigned(*policy) || policy->get<std::uint64_t>() != 1) return false;
  return optional_member(o, "dependencies", [](const Json& v) {
    if (!v.is_array() || v.size() > kMaxList) return false;
    // Entries must be objects, but what they hold is not examined.
    for (const Json& d : v)
      if (!d.is_object()) return false;
    return true;
  });
}

// A record has one of two shapes: a "hole" with a reason and the source that was selected, or
// "resolved" with a value, its source and a version. Any other state is refused.
bool is_valid_field_record(std::string_view field, const Json& r, bool candidate) {
  if (!non_empty_object(r)) return false;
  const Json* state = member(r, "state");
  if (!state || !state->is_string()) return false;
  const std::string st = state->get<std::string>();
  if (st == "hole") {
    // A fallback candidate has to carry a value, so a hole cannot be one.
    if (candidate) return false;
    const Json* reason = member(r, "reason");
    const Json* sel = member(r, "selected_source");
    if (!reason || !text_1_to(*reason, kMaxText) || !sel || !sel->is_string()) return false;
    // Only the comparison uses the normalised spelling; the record itself is not changed.
    const std::string n = normalise_source(sel->get<std::string>());
    if (n != "djay" && n != "audio" && n != "serato" && n != "rekordbox" && n != "virtualdj" && n != "mixedinkey")
      return false;
    return optional_member(r, "categorical", [&](const Json& v) {
      // A bpm hole may still carry categorical data that the payload reader accepts. For key and
      // energy only null passes.
      return v.is_null() || (field == "bpm" && track_payload::clone_track_value(v).has_value());
    });
  }
  if (st != "resolved") return false;
  const Json* value = member(r, "value");
  const Json* source = member(r, "source");
  const Json* version = member(r, "version");
  if (!value || !is_valid_field_value(field, *value)) return false;
  if (!source || !text_1_to(*source, kMaxText) || !version || !is_positive(*version)) return false;
  // Rhythm, categorical and tempo_change may be non-null only for a bpm whose source is "audio".
  // The source is compared exactly here, unlike in a hole, so "Audio" would not qualify. A
  // tempo_change of [120, 121] passes on an audio bpm and is refused on a key.
  const bool audio_bpm = field == "bpm" && source->get<std::string>() == "audio";
  auto number_or_null = [](const Json& v) { return v.is_null() || v.is_number(); };
  // The alternate follows the same rule as the value itself, so an alternate bpm of 310 is
  // refused.
  return optional_member(r, "alternate",
                         [&](const Json& v) { return v.is_null() || is_valid_field_value(field, v); }) &&
         optional_member(r, "confidence", number_or_null) && optional_member(r, "first_beat", number_or_null) &&
         optional_member(r, "display", [](const Json& v) { return v.is_null() || text_at_most(v, kMaxText); }) &&
         optional_member(r, "origin", [](const Json& v) { return v.is_null() || is_valid_origin(v); }) &&
         optional_member(r, "rhythm",
                         [&](const Json& v) {
                           return v.is_null() || (audio_bpm && track_payload::parse_engine_track(v).has_value());
                         }) &&
         optional_member(r, "categorical",
                         [&](const Json& v) {
                           return v.is_null() || (audio_bpm && track_payload::clone_track_value(v).has_value());
                         }) &&
         optional_member(r, "tempo_change", [&](const Json& v) {
           return v.is_null() || (audio_bpm && track_payload::positive_number_pair(v).has_value());
         });
}

bool is_valid_track_entry(const Json& t) {
  if (!non_empty_object(t)) return false;
  const Json* identity = member(t, "identity");
  if (!identity || !non_empty_object(*identity)) return false;
  // Size and time must both be present as non-negative integers; zero is allowed.
  const Json* size = member(*identity, "size_bytes");
  const Json* mtime = member(*identity, "mtime_ns");
  if (!size || !is_unsigned(*size) || !mtime || !is_unsigned(*mtime)) return false;
  const Json* path = member(t, "path");
  if (!path || !text_1_to(*path, kMaxText)) return false;
  const Json* fields = member(t, "fields");
  // With exactly three members here and the three names found below, no other key can be present:
  // an added "mood" makes four, and a missing energy leaves two.
  if (!fields || !fields->is_object() || fields->size() != 3) return false;
  for (const char* f : {"bpm", "key", "energy"}) {
    const Json* r = member(*fields, f);
    if (!r || !is_valid_field_record(f, *r, false)) return false;
  }
  // A title may be empty but not null, while the path above must have at least one byte.
  return optional_member(t, "title", [](const Json& v) { return text_at_most(v, kMaxText); }) &&
         optional_member(t, "is_extended", [](const Json& v) { return v.is_boolean(); }) &&
         optional_member(t, "fallback_candidates",
                         [](const Json& v) {
                           if (!v.is_object() || !only_members(v, {"bpm", "key", "energy"})) return false;
                           // Passing true refuses holes among the candidates. The object may cover
                           // some of the three fields or none.
                           for (const auto& [k, r] : v.items())
                             if (!is_valid_field_record(k, r, true)) return false;
                           return true;
                         }) &&
         optional_member(t, "matches", [](const Json& v) {
           if (!v.is_object()) return false;
           for (const auto& [k, m] : v.items()) {
             if (!is_brand(k) || !non_empty_object(m)) return false;
             const Json* kind = member(m, "kind");
             if (!kind || !in_set(*kind, {"exact", "fallback", "none"})) return false;
             // Null is refused for the count, since it is not an integer, but accepted for the
             // reason, which in turn may not be empty.
             if (!optional_member(m, "candidate_count", is_unsigned)) return false;
             if (!optional_member(m, "reason", [](const Json& r) { return r.is_null() || text_1_to(r, kMaxText); }))
               return false;
           }
           return true;
         });
}

bool is_valid_connector_entry(std::string_view key, const Json& entry) {
  if (!is_brand(key) || !non_empty_object(entry)) return false;
  const Json* status = member(entry, "status");
  if (!status || !is_valid_status(key, *status)) return false;
  // Null is accepted for an id, an empty string is not.
  auto id_rule = [](const Json& v) { return v.is_null() || text_1_to(v, kMaxText); };
  return optional_member(entry, "store_id", id_rule) && optional_member(entry, "catalog_revision", id_rule) &&
         optional_member(entry, "revision_inputs", [](const Json& v) {
           if (!v.is_array() || v.size() > kMaxList) return false;
           for (const Json& e : v)
             if (!e.is_object()) return false;
           return true;
         });
}

bool is_valid_manifest_metrics(const Json& m) {
  if (!non_empty_object(m)) return false;
  // The counter object is required, though it may be empty: metrics of {} fail,
  // {"cache_field_hits": {}} passes.
  const Json* hits = member(m, "cache_field_hits");
  if (!hits || !hits->is_object() || !only_members(*hits, {"bpm", "key", "energy"})) return false;
  for (const auto& [k, v] : hits->items())
    if (!is_unsigned(v)) return false;
  return optional_member(m, "connector_full_loads",
                         [](const Json& v) {
                           if (!v.is_object()) return false;
                           for (const auto& [k, x] : v.items())
                             if (!is_brand(k) || !is_unsigned(x)) return false;
                           return true;
                         }) &&
         optional_member(m, "pcmgates", is_unsigned);
}

// The cheap tests run first and the walks over connectors and tracks last, so a wrong session id
// or engine ends the check early.
bool is_valid_prepared_manifest(const prepared_manifest::PreparedManifest& m) {
  // Upper-case digits are refused, so an id has a single accepted spelling.
  auto hex32 = [](const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  if (!hex32(m.session_id)) return false;
  // The revision belongs to the categorical engine, where it must be exactly 7. With no engine
  // named, or with "auto" or "wendra", a revision that is present fails the manifest.
  if (!m.audio_engine) {
    if (m.runtime_revision) return false;
  } else if (*m.audio_engine == "auto" || *m.audio_engine == "wendra") {
    if (m.runtime_revision) return false;
  } else if (*m.audio_engine == "categorical") {
    if (!m.runtime_revision || *m.runtime_revision != 7) return false;
  } else {
    return false;
  }
  if (m.request_key.empty() || m.request_key.size() > kMaxRequestKey) return false;
  // Sizes are tested before the loops, so an oversized list is refused without visiting its
  // entries.
  if (m.inventory.size() > kMaxList || m.tracks.size() > kMaxList) return false;
  for (const auto& e : m.inventory)
    if (e.path.empty() || e.path.size() > kMaxText) return false;
  for (const auto& [k, v] : m.connectors.items())
    if (!is_valid_connector_entry(k, v)) return false;
  for (const Json& t : m.tracks)
    if (!is_valid_track_entry(t)) return false;
  return is_valid_manifest_metrics(m.metrics);
}

}  // namespace manifest_checks
