/*
 * Turns the consent argument into a typed value, judges it against the prepared session and writes
 * it out as JSON. Reading checks only the shape, so an unknown schema or brand gets through it and
 * is refused by `validate`. Writing checks nothing: a consent has to pass `validate` first. Bad
 * shape is thrown, while a refused consent or a failed write comes back as text.
 */
#include "analysis/analysis_consent.hpp"

#include <fstream>

#include "analysis/analysis_control.hpp"
#include "core/textfmt.hpp"
#include "support/private_files.hpp"

namespace analysis_consent {

using Json = nlohmann::json;

namespace {

std::map<std::string, bool> read_map(const Json& v) {
  if (!v.is_object()) throw ConsentArgError("invalid type: expected a map");
  std::map<std::string, bool> out;
  for (const auto& [k, x] : v.items()) {
    // Nothing is converted: 1 or "true" is refused, while an empty object is a valid map that
    // consents to nothing.
    if (!x.is_boolean()) throw ConsentArgError("invalid type: expected a boolean");
    out[k] = x.get<bool>();
  }
  return out;
}

std::string text(const Json& v) {
  if (!v.is_string()) throw ConsentArgError("invalid type: expected a string");
  return v.get<std::string>();
}

}  // namespace

AnalysisConsent read_consent(const Json& value) {
  static const char* kNames[] = {"schema", "session_id", "connector_fallbacks", "audio_fill"};
  // Both accepted forms end up as the same four pointers into `value`, so the order of `kNames` is
  // also the order of the array form. Extra members of an object are ignored; an array of five is
  // refused.
  const Json* slots[4] = {nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(kNames[i]);
      if (it == value.end()) throw ConsentArgError(std::string("missing field `") + kNames[i] + "`");
      slots[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 4) throw ConsentArgError("invalid length " + std::to_string(value.size()) + ", expected 4");
    for (std::size_t i = 0; i < 4; ++i) slots[i] = &value[i];
  } else {
    throw ConsentArgError("invalid type, expected struct AnalysisConsent");
  }
  AnalysisConsent c;
  c.schema = text(*slots[0]);
  c.session_id = text(*slots[1]);
  c.connector_fallbacks = read_map(*slots[2]);
  c.audio_fill = read_map(*slots[3]);
  return c;
}

std::optional<std::string> validate(const std::string& session_id, const AnalysisConsent& c,
                                    const prepared_manifest::PreparedManifest& m) {
  const std::string invalid = "prepared_contract_invalid";
  if (m.session_id != session_id || c.session_id != session_id || c.schema != kSchema) return invalid;
  // The names count even where the value is false: {"other": false} makes the whole consent
  // invalid.
  for (const auto& [k, v] : c.connector_fallbacks)
    if (k != "djay" && k != "rekordbox" && k != "virtualdj" && k != "serato") return invalid;
  for (const auto& [k, v] : c.audio_fill)
    if (k != "bpm" && k != "key" && k != "energy") return invalid;
  if (m.audio_engine && *m.audio_engine == "categorical" && (!m.runtime_revision || *m.runtime_revision != 7))
    return invalid;
  for (const auto& [brand, record] : m.connectors.items()) {
    const Json* state = nullptr;
    if (record.is_object() && record.contains("status") && record["status"].is_object() &&
        record["status"].contains("state"))
      state = &record["status"]["state"];
    // A record without a readable state counts as not ready. With serato not ready, {"serato":
    // true} passes, while false or no entry asks for the fallback. A brand outside the four names
    // above can therefore pass only when ready.
    if (state && state->is_string() && state->get<std::string>() == "ready") continue;
    auto it = c.connector_fallbacks.find(brand);
    if (it == c.connector_fallbacks.end() || !it->second) return std::string("connector_fallback_required");
  }
  return std::nullopt;
}

std::string consent_text(const AnalysisConsent& c) {
  auto map_json = [](const std::map<std::string, bool>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  // The ordered type keeps members as inserted; the plain one would sort them and put `audio_fill`
  // first.
  nlohmann::ordered_json o;
  o["schema"] = c.schema;
  o["session_id"] = c.session_id;
  o["connector_fallbacks"] = map_json(c.connector_fallbacks);
  o["audio_fill"] = map_json(c.audio_fill);
  return textfmt::dump_json(o, textfmt::JsonStyle{",", ":", false, false, -1});
}

std::optional<std::string> write_consent(const std::filesystem::path& path, const AnalysisConsent& c) {
  // A failure is returned, not thrown, so a caller that drops the result would go on without the
  // file.
  if (const auto f = private_files::write_file(path, consent_text(c), false))
    return analysis_control::file_not_written(path, *f);
  return std::nullopt;
}

}  // namespace analysis_consent
