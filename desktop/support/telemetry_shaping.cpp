/*
 * Decides whether one event and its details may be recorded, and returns either a cleaned copy of
 * the details or the text of the first objection. The event is looked up by category and name in a
 * fixed table, its keys are compared with that table row, a rule for certain events checks
 * required fields and fixed vocabularies, and finally each value passes through a recursive
 * filter. The order matters, because the rules must see the values before the filter moves them
 * out of the input. The first failure ends the work, so a partly cleaned object is never returned.
 * The table is the only shared state and is constant once built.
 */
#include "support/telemetry_shaping.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <vector>

#include "store/strict_json.hpp"
#include "support/job_tracking.hpp"
#include "support/unitext.hpp"

namespace telemetry_shaping {
namespace {

using nlohmann::json;

// One permitted pair of category and event. The views do not own their text, so rows may be built
// only from string literals or other text that lives as long as the program.
struct Row {
  std::string_view category;
  std::string_view event;
  std::vector<std::string_view> keys;  // in the order the key error lists them
};

// Never destroyed: threads of the program (a connector's check, say) still
// record events after its exit has begun destroying static objects.
const std::vector<Row>& whitelist() {
  // The first call builds the table, and the language guarantees a single initialisation even when
  // several threads arrive at once. Later calls only read it, so no lock is needed.
  static const std::vector<Row>* const rows = new std::vector<Row>([] {
    std::vector<Row> r;
    auto add = [&](std::string_view cat, std::initializer_list<std::string_view> events,
                   std::initializer_list<std::string_view> keys) {
      // Each event gets a row with its own copy of the key list. The copy is needed because the
      // array behind an initializer_list argument ends with the call to `add`.
      for (auto e : events) r.push_back(Row{cat, e, keys});
    };
    add("operation",
        {"operation_started", "operation_waiting", "operation_returned", "operation_cancelled", "operation_failed"},
        {"operation", "operation_id", "elapsed_ms", "error"});
    add("connector", {"connector_probe_result"},
        {"brand", "state", "code", "track_count", "count_known", "missing_module", "software_version"});
    add("connector", {"connector_patch_result"}, {"result", "reason", "patch_id", "seq"});
    add("runtime", {"ui_runtime_failed"}, {"kind", "error"});
    add("startup", {"app_started"}, {"arch", "logical_cpus"});
    add("startup", {"cli_path_ready"}, {"ready"});
    add("startup", {"cli_path_failed"}, {"empty", "error"});
    add("analysis", {"analysis_sources_selected"},
        {"operation_id", "bpm_source", "key_source", "energy_source", "trust_tags", "force_reanalyze", "recursive"});
    add("analysis", {"analysis_dedup_skipped"}, {"error"});
    add("analysis", {"analysis_decode_summary"},
        {"run_id", "total", "analyzed_count", "from_cache", "removed", "dedup_group_count", "extensions", "decoder",
         "error_class", "timeout_bucket"});
    add("analysis", {"analysis_stall_timeout"},
        {"run_id", "stage", "timeout_bucket", "total", "analyzed_count", "from_cache", "failed_count"});
    add("analysis", {"analysis_key_fallback"}, {"run_id", "total", "key_fallback_count", "reasons"});
    add("analysis", {"analysis_prepare_summary"}, {"total", "connector_blocks", "connector_skipped", "holes"});
    add("analysis", {"analysis_exclusions"}, {"run_id", "total", "excluded_count", "reasons"});
    add("analysis",
        {"analysis_stage_started", "analysis_stage_waiting", "analysis_stage_completed", "analysis_stage_failed"},
        {"operation_id", "stage", "elapsed_ms", "error"});
    add("analysis", {"analysis_cancel_requested"}, {"had_child", "run_id"});
    add("analysis", {"analyze_tracks_started"},
        {"recursive", "trust_tags", "analysis_settings", "source_policy", "force_reanalyze", "run_id"});
    // The name scan_failed also occurs under the category "scan", where run_id is not permitted. A
    // lookup must therefore match category and event together, never the event name alone.
    add("analysis", {"scan_failed"}, {"error", "recursive", "run_id"});
    add("analysis", {"scan_completed"}, {"operation_id", "track_count", "recursive", "run_id", "source"});
    add("analysis", {"analyze_tracks_completed"},
        {"total", "analyzed_count", "removed", "from_cache", "dedup_group_count", "run_id"});
    add("analysis", {"analyze_tracks_spawn_failed", "analyze_tracks_failed"},
        {"error", "to_analyze", "from_cache", "run_id"});
    add("analysis", {"analysis_inactivity_timeout"},
        {"run_id", "stage", "reason", "total", "analyzed_count", "from_cache", "failed_count"});
    add("analysis", {"analyze_tracks_zero_results"},
        {"total", "failed_count", "from_cache", "trust_tags", "force_reanalyze", "error_samples", "run_id"});
    add("analysis", {"analyze_tracks_cancelled"}, {"analyzed_count", "from_cache", "run_id"});
    add("analysis", {"analyze_clicked"}, {"recursive", "trust_tags", "force_reanalyze"});
    add("analysis", {"analysis_started"},
        {"track_count", "recursive", "trust_tags", "force_reanalyze", "analysis_settings"});
    add("analysis", {"analysis_zero_results"}, {"track_count", "recursive", "trust_tags", "force_reanalyze"});
    add("analysis", {"analysis_completed"}, {"analyzed_count", "failed_count", "density", "dedup_group_count"});
    add("analysis", {"catalog_insight_failed"}, {"analyzed_count", "error"});
    add("analysis", {"analysis_cancelled_by_user"}, {"track_count"});
    add("analysis", {"analysis_failed"}, {"error", "track_count"});
    add("folder", {"playlist_selected"}, {"brand", "playlist_count", "track_count", "missing", "missing_reasons"});
    add("folder", {"folder_selected"}, {"has_folder", "recursive"});
    add("folder", {"folder_select_failed"}, {"error"});
    add("export", {"export_set_started"}, {"format", "track_payload_bytes"});
    add("export", {"export_set_failed"}, {"format", "error"});
    add("export", {"export_set_completed"}, {"format", "stdout_bytes"});
    add("export", {"export_started"}, {"format", "track_count"});
    add("export", {"export_completed"}, {"format", "track_count", "has_path"});
    add("export", {"export_failed"}, {"format", "track_count", "error"});
    // An empty key list means that any detail key is refused, so these events pass only with no
    // details or an empty object.
    add("diagnostics", {"diagnostics_export_requested", "diagnostics_export_cancelled"}, {});
    add("diagnostics", {"diagnostics_export_completed"}, {"has_path", "log_size_bytes"});
    add("diagnostics", {"diagnostics_export_failed"}, {"error"});
    add("scan", {"scan_started"}, {"recursive", "trust_tags", "force_reanalyze"});
    add("scan", {"scan_completed"}, {"track_count", "recursive"});
    add("scan", {"scan_failed"}, {"error", "recursive"});
    add("updates", {"update_dismissed", "update_opened", "update_install_started"}, {"version"});
    add("updates", {"version_policy_fetch_failed", "update_install_failed", "update_check_failed"}, {"error"});
    add("updates", {"forced_update_required"}, {"current_version", "minimum_version"});
    add("updates", {"update_available"}, {"current_version", "latest_version"});
    add("updates", {"update_check_started"}, {"current_version"});
    return r;
  }());
  return *rows;
}

bool in(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Returns a pointer into `obj`, valid only while that object is left unchanged. A key that is
// present with a JSON null gives a non-null pointer, so callers treat it as present and usually
// refuse it by type.
const json* get(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give nothing, so the rules need only one test for
// either case.
std::optional<std::string> text(const json& obj, const char* key) {
  const json* v = get(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts a null pointer, so the result of `get` can be passed straight in and a missing field
// counts as a failure. The limit passed is the whole 64-bit range, so no smaller bound is set
// here.
bool is_unsigned(const json* v) {
  return v && strict_json::as_unsigned(*v, std::numeric_limits<std::uint64_t>::max()).has_value();
}

// The length is counted in decoded characters and includes hyphens, while the alphabet is checked
// byte by byte. With the lengths {32, 36}, an id of 32 hex digits passes; with {36} alone it does
// not.
bool is_hex_id(const std::string& id, std::initializer_list<std::size_t> lengths) {
  const std::size_t chars = unitext::decode(id).size();
  if (std::find(lengths.begin(), lengths.end(), chars) == lengths.end()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Requires operation, operation_id and elapsed_ms. The optional "error" detail is not looked at
// here and is left to the value filter.
bool operation_rule(const json& d) {
  static const std::initializer_list<std::string_view> kOps = {
      "select_directory", "scan_folder",    "probe_dj_connectors",    "prepare_analysis", "execute_prepared_analysis",
      "analyze_tracks",   "cancel_analysis", "preview_analysis_holes", "analyze_catalog",  "preview_set",
      "build_set",        "export_set",     "send_feedback"};
  const auto op = text(d, "operation");
  const auto id = text(d, "operation_id");
  return op && in(*op, kOps) && id && is_hex_id(*id, {36}) && is_unsigned(get(d, "elapsed_ms"));
}

bool stage_rule(const json& d) {
  const auto stage = text(d, "stage");
  const auto id = text(d, "operation_id");
  return stage && in(*stage, {"scan", "cache", "metadata", "execution", "preparation"}) && id &&
         is_hex_id(*id, {32, 36}) && is_unsigned(get(d, "elapsed_ms"));
}

// Accepts dotted identifiers of 1 to 100 bytes, where each part begins with an ASCII letter or
// underscore. "a.b" passes; "a..b" and "a." fail because splitting them leaves an empty part.
bool is_module_name(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return false;
    const char f = part[0];
    if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z') || f == '_')) return false;
    // The cast matters where char is signed: without it a byte above 0x7F would reach the check as
    // a negative value.
    if (!std::all_of(part.begin(), part.end(), [](char c) { return unitext::is_word(static_cast<unsigned char>(c)); }))
      return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool connector_probe_rule(const json& d) {
  // A missing or non-text field becomes an empty string, which is in none of the lists below, so
  // these three fields are in effect required.
  const std::string brand = text(d, "brand").value_or("");
  const std::string state = text(d, "state").value_or("");
  const std::string code = text(d, "code").value_or("");
  if (!in(brand, {"serato", "rekordbox", "virtualdj", "djay"})) return false;
  if (!in(state, {"ready", "empty", "not_found", "error"})) return false;
  if (!in(code, {"none", "permission_denied", "unreadable", "malformed", "unsupported_schema", "unlock_failed",
                 "dependency_missing", "changed_during_read", "io_error", "library_busy"}))
    return false;
  if (!is_unsigned(get(d, "track_count"))) return false;
  const json* known = get(d, "count_known");
  if (!known || !known->is_boolean()) return false;
  // A module name is accepted only together with the code dependency_missing. The reverse is not
  // demanded: that code may come without a module name.
  if (const json* m = get(d, "missing_module")) {
    if (!m->is_string() || !is_module_name(m->get<std::string>()) || code != "dependency_missing") return false;
  }
  if (const json* v = get(d, "software_version")) {
    if (!v->is_string() || !job_tracking::is_version_text(v->get<std::string>())) return false;
  }
  return true;
}

bool connector_patch_rule(const json& d) {
  const auto result = text(d, "result");
  if (!result || !in(*result, {"none", "revoked", "offline", "rejected", "installed", "up_to_date", "marked_bad"}))
    return false;
  // A reason is compulsory for "rejected" and "marked_bad", each with its own vocabulary, and
  // forbidden for every other result. For example, "installed" with a reason is refused, even if
  // the reason is a JSON null.
  const json* reason = get(d, "reason");
  if (*result == "rejected" || *result == "marked_bad") {
    if (!reason || !reason->is_string()) return false;
    const std::string r = reason->get<std::string>();
    const bool ok = *result == "rejected"
                        ? in(r, {"manifest_invalid", "marked_bad", "download_failed", "too_large", "size_mismatch",
                                 "sha256_mismatch", "signature_invalid", "zip_invalid", "entry_disallowed",
                                 "too_many_entries", "extract_too_large", "patch_json_invalid", "patch_mismatch",
                                 "module_invalid", "selfcheck_failed", "io_error", "seq_rollback"})
                        : in(r, {"spawn_failed", "connector_status_failed", "prepared_contract_invalid",
                                 "probe_failed", "prepare_failed", "analysis_failed", "connector_error"});
    if (!ok) return false;
  } else if (reason) {
    return false;
  }
  if (const json* p = get(d, "patch_id"))
    if (!p->is_string() || !parse_patch_id(p->get<std::string>())) return false;
  if (const json* s = get(d, "seq"))
    if (!is_unsigned(s)) return false;
  return true;
}

// The per-event rule; the error text when it is broken.
std::optional<std::string> event_rule(std::string_view event, const json& d) {
  // An empty result means the rule holds. The prefix covers all the operation events in the table,
  // so a new event whose name starts this way also falls under `operation_rule` and must carry its
  // required fields.
  if (event.starts_with("operation_")) return operation_rule(d) ? std::nullopt : std::optional<std::string>("invalid_operation_details");
  if (event == "ui_runtime_failed") {
    const auto kind = text(d, "kind");
    if (kind && in(*kind, {"react_error", "unhandled_rejection", "uncaught_error"})) return std::nullopt;
    return "invalid_runtime_kind";
  }
  if (event == "connector_probe_result")
    return connector_probe_rule(d) ? std::nullopt : std::optional<std::string>("invalid_connector_details");
  if (event == "connector_patch_result")
    return connector_patch_rule(d) ? std::nullopt : std::optional<std::string>("invalid_connector_patch_details");
  if (event.starts_with("analysis_stage_"))
    return stage_rule(d) ? std::nullopt : std::optional<std::string>("invalid_analysis_stage_details");
  // Events without a rule of their own are limited only by their permitted keys and the value
  // filter; none of their keys is required.
  return std::nullopt;
}

bool is_address_char(char32_t c) {
  return unitext::is_ascii_alnum(c) || c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_';
}

bool has_email(const std::u32string& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != U'@' || i == 0 || !is_address_char(t[i - 1])) continue;
    std::size_t j = i + 1;
    bool dot = false;
    while (j < t.size() && is_address_char(t[j])) dot |= t[j++] == U'.';
    if (j > i + 1 && dot) return true;
  }
  return false;
}

// Both arguments must be the same text, once decoded and once as bytes. The length test comes
// first because it makes the fixed positions below valid to index. They fit a start such as
// "2000-01-01 10:20:30"; the digits are not checked, and a level marker must also occur somewhere.
bool is_log_line(const std::u32string& t, std::string_view bytes) {
  if (t.size() < 20) return false;
  if (t[4] != U'-' || t[7] != U'-' || t[10] != U' ' || t[13] != U':' || t[16] != U':') return false;
  for (std::string_view marker : {"[ERROR]", "[WARN]", "[INFO]", "[DEBUG]"})
    if (bytes.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string quoted_list(const std::vector<std::string_view>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "\"";
    out += keys[i];
    out += "\"";
  }
  return out + "]";
}

}  // namespace

// `depth` is 0 for a direct detail value and grows by one per array or object. A number inside
// four nested arrays is at depth 4 and passes; inside five it is at depth 5 and is refused.
// Results wrapped in std::string are errors, those of type json are values.
Shaped sanitize_telemetry_value(json value, std::size_t depth) {
  if (depth >= kMaxDepth) return std::string("details nested too deeply");
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::u32string u = unitext::decode(s);
    if (!unitext::trim(u).empty()) {
      // The content checks read the whole text before it is cut, so an address beyond character
      // 300 still causes a refusal.
      if (has_email(u)) return std::string("unsafe value containing email");
      // This test must precede the one for slashes, since a URL contains "/" and would otherwise
      // be reported as a path.
      if (s.find("://") != std::string::npos) return std::string("unsafe value containing url");
      if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos)
        return std::string("unsafe value containing path");
      if (is_log_line(u, s)) return std::string("unsafe value containing log line");
    }
    // The limit counts decoded characters, not bytes, so the cut cannot split a multi-byte
    // character. A text of 300 two-byte letters stays whole at 600 bytes.
    if (u.size() > kMaxTextChars) {
      u.resize(kMaxTextChars);
      // The json wrapper is essential: a plain std::string would select the error alternative of
      // `Shaped`, and the shortened text would be taken for an error message.
      return json(unitext::encode(u));
    }
    return value;
  }
  if (value.is_array()) {
    // The limit applies to each array separately: 64 elements pass, 65 are refused. Unlike long
    // texts, long arrays are never shortened.
    if (value.size() > kMaxItems) return std::string("array exceeds 64 items");
    json out = json::array();
    for (auto& e : value) {
      Shaped r = sanitize_telemetry_value(std::move(e), depth + 1);
      if (auto* err = std::get_if<std::string>(&r)) return *err;
      out.push_back(std::move(std::get<json>(r)));
    }
    return out;
  }
  if (value.is_object()) {
    if (value.size() > kMaxItems) return std::string("object exceeds 64 keys");
    json out = json::object();
    for (auto& [k, v] : value.items()) {
      Shaped r = sanitize_telemetry_value(std::move(v), depth + 1);
      if (auto* err = std::get_if<std::string>(&r)) return *err;
      out[k] = std::move(std::get<json>(r));
    }
    return out;
  }
  return value;  // null, boolean, number
}

Shaped classify_telemetry_event(std::string_view category, std::string_view event, std::optional<json> details) {
  const std::string pair = std::string(category) + "/" + std::string(event);
  const auto& rows = whitelist();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const Row& r) { return r.category == category && r.event == event; });
  if (row == rows.end()) return "unknown diagnostic event: " + pair + " (must be whitelisted)";
  // Absent details count as an empty object. A JSON null that was passed explicitly is not an
  // object and is refused by the next check.
  json d = details ? std::move(*details) : json::object();
  if (!d.is_object()) return "details for " + pair + " must be an object";
  // No table row permits this many keys, so such an object would fail the key check anyway;
  // testing the size first gives an error that states the count.
  if (d.size() > kMaxKeys)
    return "details for " + pair + " exceed 64 keys (got " + std::to_string(d.size()) + ")";
  for (const auto& [key, value] : d.items()) {  // std::map: ascending byte order
    if (std::find(row->keys.begin(), row->keys.end(), key) == row->keys.end())
      return "unknown detail key '" + key + "' for " + pair + " (allowed: " + quoted_list(row->keys) + ")";
  }
  // This must run before the loop below, which moves the values out of `d`. Passing the rule does
  // not exempt a value from the filter.
  if (auto err = event_rule(event, d)) return *err;
  json out = json::object();
  for (auto& [key, value] : d.items()) {
    Shaped r = sanitize_telemetry_value(std::move(value), 0);
    if (auto* err = std::get_if<std::string>(&r)) return *err;
    out[key] = std::move(std::get<json>(r));
  }
  return out;
}

// Splits on "-" and needs exactly four parts: "12-x86_64-macos-1.2.3" gives 12, x86_64, macos and
// 1.2.3. A version such as "1.2.3-beta" adds a fifth part and is refused.
std::optional<PatchId> parse_patch_id(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view seq = parts[0];
  // `digits` also rejects an empty part, so reading the first character is valid. Six digits
  // without a leading zero limit the number to 1 through 999999, so the conversion at the end can
  // neither throw nor overflow 32 bits.
  if (!digits(seq) || seq.size() > 6 || seq[0] == '0') return std::nullopt;
  if (parts[1] != "x86_64" && parts[1] != "aarch64") return std::nullopt;
  if (parts[2] != "macos" && parts[2] != "windows") return std::nullopt;
  const std::string_view version = parts[3];
  if (version.size() > 32) return std::nullopt;
  int runs = 0;
  std::size_t s = 0;
  while (true) {
    const std::size_t dot = version.find('.', s);
    // Every run between dots must hold at least one digit, which refuses "1..3" and "1.2." alike.
    if (!digits(version.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s))) return std::nullopt;
    ++runs;
    if (dot == std::string_view::npos) break;
    s = dot + 1;
  }
  if (runs != 3) return std::nullopt;
  // The parts are views into the caller's text; copying them into strings lets the result outlive
  // it.
  return PatchId{static_cast<std::uint32_t>(std::stoul(std::string(seq))), std::string(parts[1]),
                 std::string(parts[2]), std::string(version)};
}

}  // namespace telemetry_shaping
