/*
 * Turns JSON text or parsed JSON into typed bpm, key, energy and origin records, and decides which
 * field values are acceptable. The work has two stages: the readers settle only whether a record
 * has a readable shape, and parsed_value_is_valid then applies schema, range and consistency rules
 * to what they return. A record that reads well may therefore still be invalid. A categorical
 * result held in a bpm value, or matched against an origin, is first put through the
 * categorical_result acceptance.
 */
#include "store/field_values.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "store/categorical_result.hpp"
#include "store/strict_json.hpp"
#include "store/track_payload.hpp"

namespace field_values {

namespace {

using nlohmann::json;
using strict_json::absent;

// The order of names is a contract with the readers: s[1] in read_bpm is "value" because it stands
// second here. Inserting or moving a name means renumbering the reader's slots, and the same holds
// for the tables below.
constexpr std::array<const char*, 8> kBpmNames{"schema", "value", "alternate", "confidence",
                                               "first_beat", "rhythm", "categorical", "tempo_change"};
constexpr std::array<const char*, 4> kKeyNames{"schema", "camelot", "alternate", "confidence"};
constexpr std::array<const char*, 3> kEnergyNames{"schema", "value", "confidence"};
constexpr std::array<const char*, 3> kDependencyNames{"schema", "role", "revision"};
// "kind" stays first in both origin tables, matching read_field_origin, which takes element 0 as
// the kind when the origin is an array.
constexpr std::array<const char*, 7> kConnectorNames{"kind", "schema", "brand", "store_id",
                                                     "catalog_revision", "match_policy", "dependencies"};
constexpr std::array<const char*, 7> kAudioNames{"kind", "engine", "model_sha256", "manifest_sha256",
                                                 "runtime_revision", "feature_revision", "policy_revision"};

// Each reader returns false when the slot makes the record unreadable.
bool opt_text(const json* slot, std::optional<std::string>& out) {
  // An absent slot counts as readable and leaves out untouched, so the record keeps its empty
  // optional.
  if (absent(slot)) return true;
  if (!slot->is_string()) return false;
  out = slot->get<std::string>();
  return true;
}

bool req_text(const json* slot, std::string& out) {
  // A JSON null fails here as well, since it is not a string.
  if (!slot || !slot->is_string()) return false;
  out = slot->get<std::string>();
  return true;
}

bool opt_float(const json* slot, std::optional<double>& out) {
  if (absent(slot)) return true;
  auto v = strict_json::as_float(*slot);
  if (!v) return false;
  out = *v;
  return true;
}

bool req_float(const json* slot, double& out) {
  if (!slot) return false;
  auto v = strict_json::as_float(*slot);
  if (!v) return false;
  out = *v;
  return true;
}

bool opt_u64(const json* slot, std::optional<std::uint64_t>& out) {
  if (absent(slot)) return true;
  auto v = strict_json::as_unsigned(*slot, std::numeric_limits<std::uint64_t>::max());
  if (!v) return false;
  out = *v;
  return true;
}

std::optional<BpmValue> read_bpm(const json& value) {
  auto m = strict_json::members(value, kBpmNames, false);
  if (!m) return std::nullopt;
  const auto& s = *m;
  BpmValue v;
  if (!opt_text(s[0], v.schema) || !req_float(s[1], v.value) || !opt_float(s[2], v.alternate) ||
      !opt_float(s[3], v.confidence) || !opt_float(s[4], v.first_beat)) {
    return std::nullopt;
  }
  // Only a missing slot is skipped here. A slot that exists goes to the rhythm parser whatever it
  // holds, and a refusal there makes the whole bpm value unreadable.
  if (s[5]) {
    auto rhythm = rhythm_records::parse_rhythm_analysis(*s[5]);
    if (!rhythm) return std::nullopt;
    v.rhythm = std::move(*rhythm);
  }
  // The result is copied without any check; parsed_value_is_valid judges it later through
  // categorical_bpm_matches.
  if (!absent(s[6])) v.categorical = *s[6];
  // A list of any length is readable at this stage. The rule of exactly two positive numbers is
  // applied in parsed_value_is_valid.
  if (!absent(s[7])) {
    if (!s[7]->is_array()) return std::nullopt;
    std::vector<double> pair;
    for (const auto& e : *s[7]) {
      auto d = strict_json::as_float(e);
      if (!d) return std::nullopt;
      pair.push_back(*d);
    }
    v.tempo_change = std::move(pair);
  }
  return v;
}

std::optional<KeyValue> read_key(const json& value) {
  auto m = strict_json::members(value, kKeyNames, false);
  if (!m) return std::nullopt;
  const auto& s = *m;
  KeyValue v;
  // camelot only has to be text here; whether it names a real key is left to is_valid_camelot.
  if (!opt_text(s[0], v.schema) || !req_text(s[1], v.camelot) || !opt_text(s[2], v.alternate) ||
      !opt_float(s[3], v.confidence)) {
    return std::nullopt;
  }
  return v;
}

std::optional<EnergyValue> read_energy(const json& value) {
  auto m = strict_json::members(value, kEnergyNames, false);
  if (!m) return std::nullopt;
  const auto& s = *m;
  EnergyValue v;
  if (!opt_text(s[0], v.schema) || !req_float(s[1], v.value) || !opt_float(s[2], v.confidence)) return std::nullopt;
  return v;
}

std::optional<ConnectorDependency> read_dependency(const json& value) {
  auto m = strict_json::members(value, kDependencyNames, false);
  if (!m) return std::nullopt;
  ConnectorDependency d;
  if (!req_text((*m)[0], d.schema) || !req_text((*m)[1], d.role) || !req_text((*m)[2], d.revision)) {
    return std::nullopt;
  }
  return d;
}

std::optional<ConnectorOrigin> read_connector(const json& value) {
  auto m = strict_json::members(value, kConnectorNames, false);
  if (!m) return std::nullopt;
  const auto& s = *m;
  ConnectorOrigin o;
  // Slot 0 is the kind, which read_field_origin has already matched, so reading starts at slot 1.
  if (!opt_text(s[1], o.schema) || !req_text(s[2], o.brand) || !req_text(s[3], o.store_id) ||
      !req_text(s[4], o.catalog_revision) || !s[5]) {
    return std::nullopt;
  }
  // The limit passed is the 32-bit maximum, matching the width of the cast that follows.
  auto policy = strict_json::as_unsigned(*s[5], std::numeric_limits<std::uint32_t>::max());
  if (!policy) return std::nullopt;
  o.match_policy = static_cast<std::uint32_t>(*policy);
  // A missing list leaves dependencies empty. One unreadable entry makes the whole origin
  // unreadable rather than being dropped.
  if (s[6]) {
    if (!s[6]->is_array()) return std::nullopt;  // null included
    for (const auto& e : *s[6]) {
      auto d = read_dependency(e);
      if (!d) return std::nullopt;
      o.dependencies.push_back(std::move(*d));
    }
  }
  return o;
}

std::optional<AudioOrigin> read_audio(const json& value) {
  auto m = strict_json::members(value, kAudioNames, false);
  if (!m) return std::nullopt;
  const auto& s = *m;
  AudioOrigin o;
  // No member is required here: an absent one stays an empty optional, while one of the wrong type
  // makes the origin unreadable.
  if (!opt_text(s[1], o.engine) || !opt_text(s[2], o.model_sha256) || !opt_text(s[3], o.manifest_sha256) ||
      !opt_u64(s[4], o.runtime_revision) || !opt_u64(s[5], o.feature_revision) || !opt_u64(s[6], o.policy_revision)) {
    return std::nullopt;
  }
  return o;
}

// Both ends are included, here and in in_range, so a confidence of exactly 0 or 1 passes.
bool unit_interval(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }
bool in_range(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }

}  // namespace

std::optional<BpmValue> parse_bpm_value(std::string_view text) {
  auto v = strict_json::parse(text);
  return v ? read_bpm(*v) : std::nullopt;
}

std::optional<KeyValue> parse_key_value(std::string_view text) {
  auto v = strict_json::parse(text);
  return v ? read_key(*v) : std::nullopt;
}

std::optional<EnergyValue> parse_energy_value(std::string_view text) {
  auto v = strict_json::parse(text);
  return v ? read_energy(*v) : std::nullopt;
}

// The kind is found before the record is read, because it selects which reader and name table
// apply. An origin may be an object or an array, and an unknown kind gives nullopt.
std::optional<FieldOrigin> read_field_origin(const json& value) {
  const json* kind = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it != value.end()) kind = &*it;
  } else if (value.is_array() && !value.empty()) {
    kind = &value[0];
  }
  if (!kind || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  // For these two kinds the other members are not looked at, so extra content does not make the
  // origin unreadable.
  if (k == "tag") return FieldOrigin(TagOrigin{});
  if (k == "filename") return FieldOrigin(FilenameOrigin{});
  if (k == "connector") {
    auto o = read_connector(value);
    if (o) return FieldOrigin(std::move(*o));
    return std::nullopt;
  }
  if (k == "audio") {
    auto o = read_audio(value);
    if (o) return FieldOrigin(std::move(*o));
  }
  return std::nullopt;
}

std::optional<FieldOrigin> parse_field_origin(std::string_view text) {
  auto v = strict_json::parse(text);
  return v ? read_field_origin(*v) : std::nullopt;
}

// Unreadable text gives false both here and in bpm_value_lacks_categorical, so the two are not
// opposites. A caller must not take false from one as true from the other.
bool bpm_value_has_categorical(std::string_view text) {
  auto v = parse_bpm_value(text);
  return v && v->categorical.has_value();
}

bool bpm_value_lacks_categorical(std::string_view text) {
  auto v = parse_bpm_value(text);
  return v && !v->categorical.has_value();
}

bool parsed_bpm_has_categorical(const json& value) {
  auto v = read_bpm(value);
  return v && v->categorical.has_value();
}

bool parsed_bpm_lacks_categorical(const json& value) {
  auto v = read_bpm(value);
  return v && !v->categorical.has_value();
}

std::optional<BpmValue> read_bpm_value(const json& value) { return read_bpm(value); }

// The value is taken by copy or move, so moving its member out does not disturb an object the
// caller passed as an lvalue.
std::optional<json> take_categorical(BpmValue value) { return std::move(value.categorical); }

// Accepts a number from 1 to 12 followed by a capital A or B, with one optional plus sign and
// leading zeros allowed. "8A", "+8A" and "012B" pass, while "0A", "13A" and "8a" fail.
bool is_valid_camelot(std::string_view text) {
  if (text.size() < 2) return false;
  const char letter = text.back();
  if (letter != 'A' && letter != 'B') return false;
  std::string_view number = text.substr(0, text.size() - 1);
  if (number.front() == '+') number.remove_prefix(1);
  // A text such as "+A" has nothing left once the sign is removed. Without this test it would
  // reach the loop with no digits.
  if (number.empty()) return false;
  unsigned value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 keeps a long run of digits from overflowing value, while leading zeros
    // may still run on.
    if (value > 255) return false;
  }
  return value >= 1 && value <= 12;
}

bool categorical_bpm_matches(const json& result, double bpm) {
  if (!categorical_result::is_valid_categorical_result(result)) return false;
  auto r = result.find("result");
  if (r == result.end() || !r->is_object()) return false;
  auto b = r->find("bpm");
  // An accepted result may have a null bpm, but such a result cannot back a bpm value, so it fails
  // here.
  if (b == r->end() || !b->is_number()) return false;
  // The comparison is exact, with no tolerance: 128 matches 128.0, but 128.01 against 128 does
  // not.
  return b->get<double>() == bpm;
}

bool parsed_value_is_valid(std::string_view field, const json& value) {
  // A missing schema or confidence is fine; only one that is present and wrong leads to refusal.
  auto schema_ok = [](const std::optional<std::string>& s) { return !s || *s == kValueSchema; };
  auto confidence_ok = [](const std::optional<double>& c) { return !c || unit_interval(*c); };
  if (field == "bpm") {
    auto v = read_bpm(value);
    if (!v || !schema_ok(v->schema) || !confidence_ok(v->confidence)) return false;
    if (!in_range(v->value, 20, 300)) return false;
    if (v->alternate && !in_range(*v->alternate, 20, 300)) return false;
    if (v->first_beat && !(std::isfinite(*v->first_beat) && *v->first_beat >= 0)) return false;
    if (v->rhythm && !track_payload::is_valid_rhythm(*v->rhythm)) return false;
    // Besides being acceptable by itself, the embedded result must report the same tempo as the
    // value that carries it.
    if (v->categorical && !categorical_bpm_matches(*v->categorical, v->value)) return false;
    if (v->tempo_change) {
      const auto& t = *v->tempo_change;
      if (t.size() != 2) return false;
      for (double x : t) {
        if (!(std::isfinite(x) && x > 0)) return false;
      }
    }
    return true;
  }
  if (field == "key") {
    auto v = read_key(value);
    if (!v || !schema_ok(v->schema) || !confidence_ok(v->confidence)) return false;
    // The alternate key is optional but has to meet the same rule as the main one.
    return is_valid_camelot(v->camelot) && (!v->alternate || is_valid_camelot(*v->alternate));
  }
  if (field == "energy") {
    auto v = read_energy(value);
    if (!v || !schema_ok(v->schema) || !confidence_ok(v->confidence)) return false;
    return in_range(v->value, 1, 10);
  }
  // A field name other than the three above has no valid values.
  return false;
}

bool stored_value_is_valid(std::string_view field, std::string_view text) {
  auto v = strict_json::parse(text);
  return v && parsed_value_is_valid(field, *v);
}

bool field_origins_equal(const FieldOrigin& a, const FieldOrigin& b) { return a == b; }

// An empty list counts as current, since there is no entry that could disagree.
bool dependencies_are_current(const std::vector<ConnectorDependency>& deps) {
  for (const auto& d : deps) {
    if (d.schema != kDependencySchema) return false;
  }
  return true;
}

// Missing hashes become JSON null instead of being left out, and no policy_revision is set. The
// output uses the names in kAudioNames, so read_field_origin can read it back.
json categorical_engine_identity(const json& model_identity) {
  auto member = [&](const char* key) -> json {
    if (!model_identity.is_object()) return nullptr;
    auto it = model_identity.find(key);
    return it == model_identity.end() ? json(nullptr) : *it;
  };
  json o = json::object();
  o["kind"] = "audio";
  o["engine"] = kCategoricalEngine;
  o["model_sha256"] = member("model_sha256");
  o["manifest_sha256"] = member("manifest_sha256");
  o["runtime_revision"] = kCategoricalRuntimeRevision;
  o["feature_revision"] = kCategoricalFeatureRevision;
  return o;
}

bool categorical_origin_matches(const FieldOrigin& origin, const json& result) {
  if (!categorical_result::is_valid_categorical_result(result)) return false;
  json model = nullptr;
  auto engine = result.find("engine");
  if (engine != result.end() && engine->is_object()) {
    auto m = engine->find("model");
    if (m != engine->end()) model = *m;
  }
  json expected = categorical_engine_identity(model);
  json runtime = nullptr;
  if (engine != result.end() && engine->is_object()) {
    auto r = engine->find("runtime_revision");
    if (r != engine->end()) runtime = *r;
  }
  // categorical_engine_identity fills in the fixed revision constant, but acceptance allows a
  // range of runtime revisions. The result's own revision replaces it, so a result from another
  // accepted revision is compared with what it really states.
  expected["runtime_revision"] = runtime;
  // Reading the expected JSON back gives the same typed form as origin, so the comparison runs on
  // records and not on JSON layout.
  auto parsed = read_field_origin(expected);
  return parsed && field_origins_equal(*parsed, origin);
}

// Only two names are folded, each from one exact mixed-case spelling. Any other text comes back
// unchanged, so this is not a general lowercase conversion.
std::string normalize_brand_token(std::string_view text) {
  if (text == "virtualDj" || text == "virtualdj") return "virtualdj";
  if (text == "mixedInKey" || text == "mixedinkey") return "mixedinkey";
  return std::string(text);
}

// Both spellings of the folded name are listed, so the answer is the same before and after
// normalize_brand_token. Other case variants do not match.
bool is_dj_program_brand(std::string_view text) {
  return text == "djay" || text == "serato" || text == "rekordbox" || text == "virtualdj" || text == "virtualDj";
}

}  // namespace field_values
