/*
 * Turns a loosely shaped JSON report into Spanish text lines, and quoted log lines into redacted
 * ones. Each value is looked up through at(), which answers null for whatever is absent, and then
 * formatted by a small helper that writes null as "-", so an old or partial report still renders
 * instead of throwing. render_device_section puts the facts first and the scrubbed errors after
 * them; render_event_line stands apart and handles one log line at a time. No state is kept
 * between calls.
 */
#include "support/device_section.hpp"

#include "core/textfmt.hpp"
#include "support/privacy.hpp"
#include "support/support_errors.hpp"
#include "support/unitext.hpp"

namespace device_section {
namespace {

using nlohmann::json;

// Returns a reference into `v`, or to one shared null when `v` is not an object or lacks the key.
// Because null is itself a valid input, lookups can be chained without checks between the levels.
// The result must not outlive `v`.
const json& at(const json& v, const char* key) {
  static const json kNull = nullptr;
  if (!v.is_object()) return kNull;
  const auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

const json& at(const json& v, const char* a, const char* b) { return at(at(v, a), b); }

std::string T(const json& v) { return fact_text(v); }
// The unit is added only to a present value: 12.3 gives "12.3 MB", null gives "-" and not "- MB".
std::string MB(const json& v) { return v.is_null() ? "-" : T(v) + " MB"; }
std::string YN(const json& v) {
  if (!v.is_boolean()) return "-";
  return v.get<bool>() ? "s\u00ed" : "no";
}
// nlohmann counts unsigned numbers as integers too, and parsing stores a non-negative literal as
// unsigned, so both kinds are handled. Unsigned values above INT64_MAX would not fit the cast and
// give "-", as do fractions and strings.
std::string AT(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return support_errors::format_utc_timestamp(v.get<std::int64_t>());
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return support_errors::format_utc_timestamp(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  return "-";
}

// A true `ok` wins over any error code. Otherwise a code such as "analysis_cancelled" counts as a
// cancellation, not as an error.
std::string job_status(const json& j) {
  const json& ok = at(j, "ok");
  if (ok.is_boolean() && ok.get<bool>()) return "bien";
  const json& code = at(j, "error_code");
  if (code.is_string()) {
    const std::string& c = code.get_ref<const std::string&>();
    if (c == "cancelled" || c.ends_with("_cancelled")) return "cancelada";
  }
  // An empty detail leaves a trailing space ("error - "), trimmed here by code point so that
  // non-ASCII spaces can be recognised too.
  std::u32string u = unitext::decode("error " + T(code) + " " + T(at(j, "error_detail")));
  while (!u.empty() && unitext::is_space(u.back())) u.pop_back();
  return unitext::encode(u);
}

std::string job_stages(const json& j) {
  const json& stages = at(j, "stages");
  if (!stages.is_array() || stages.empty()) return "-";
  std::string out;
  for (const auto& s : stages) {
    if (!out.empty()) out += ", ";
    out += T(at(s, "name")) + " " + T(at(s, "ms")) + " ms";
  }
  return out;
}

}  // namespace

// Strings skip the JSON dump because it would put quotes around them.
std::string fact_text(const json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return textfmt::dump_json(v, textfmt::kCompactStyle);
}

std::string render_device_facts(const json& r) {
  const char* dot = " \u00b7 ";
  std::string out;
  out += "Versi\u00f3n: " + T(at(r, "app_version")) + "\n";
  out += "Sistema: " + T(at(r, "os", "name")) + " " + T(at(r, "os", "version")) + " (compilaci\u00f3n " +
         T(at(r, "os", "build")) + ") " + T(at(r, "os", "arch")) + "\n";
  out += "Procesador: " + T(at(r, "cpu", "model")) + dot + T(at(r, "cpu", "cores")) + " n\u00facleos" + dot +
         T(at(r, "cpu", "threads")) + " hilos\n";
  out += "Memoria: " + MB(at(r, "memory", "total_mb")) + " en total, " + MB(at(r, "memory", "available_mb")) +
         " libre\n";
  // A missing or empty GPU list still gets its one line with "-", while a missing `dj_programs`
  // list below writes no line at all.
  const json& gpus = at(r, "gpus");
  if (gpus.is_array() && !gpus.empty()) {
    for (const auto& g : gpus)
      out += "Tarjeta gr\u00e1fica: " + T(at(g, "name")) + dot + "VRAM " + MB(at(g, "vram_mb")) + dot +
             "controlador " + T(at(g, "driver")) + "\n";
  } else {
    out += "Tarjeta gr\u00e1fica: -\n";
  }
  out += "Disco libre: datos de la app " + MB(at(r, "disk", "app_free_mb")) + "\n";
  out += "Motor: an\u00e1lisis " + T(at(r, "runtime", "analyzer_version")) + dot + "motor encontrado " +
         YN(at(r, "runtime", "sidecar_found")) + dot + "cach\u00e9 " + MB(at(r, "runtime", "analysis_cache_mb")) + "\n";
  out += "Instalaci\u00f3n: canal " + T(at(at(r, "runtime", "install"), "channel")) + "\n";
  const json& programs = at(r, "runtime", "dj_programs");
  if (programs.is_array())
    for (const auto& p : programs)
      out += "Programa DJ: " + T(at(p, "brand")) + " " + T(at(p, "version")) + dot + T(at(p, "state")) + " " +
             T(at(p, "code")) + "\n";
  out += "Ajustes: reportes de errores " + YN(at(r, "settings", "error_reports")) + ", ayudar a mejorar " +
         YN(at(r, "settings", "help_improve")) + "\n";
  out += "\n\u00daltimos trabajos:\n";
  const json& recent = at(r, "recent");
  if (recent.is_array() && !recent.empty()) {
    for (const auto& j : recent)
      out += "- " + AT(at(j, "at")) + dot + "c\u00f3digo " + T(at(j, "code")) + dot + T(at(j, "kind")) + dot +
             "modo " + T(at(j, "mode")) + dot + T(at(j, "tracks")) + " canciones" + dot + T(at(j, "duration_ms")) +
             " ms" + dot + job_status(j) + dot + "etapas: " + job_stages(j) + "\n";
  } else {
    out += "(ninguno)\n";
  }
  return out;
}

std::string render_device_section(const json& report, const std::vector<std::string>& recent_errors) {
  // The dashes match the heading's length: 17 for this one, 18 for the errors.
  std::string out = "\nDatos del equipo:\n" + std::string(17, '-') + "\n";
  out += render_device_facts(report);
  out += "\nErrores recientes:\n" + std::string(18, '-') + "\n";
  bool any = false;
  for (const auto& e : recent_errors) {
    const std::string line = support_errors::rescrub_support_line(e);
    // A line with nothing left after scrubbing is skipped and does not set `any`, so a list of
    // blanks still ends in "(ninguno)".
    if (line.empty()) continue;
    out += "- " + line + "\n";
    any = true;
  }
  if (!any) out += "(ninguno)\n";
  return out;
}

std::string render_event_line(std::string_view line) {
  const json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_discarded())
    return textfmt::dump_json(privacy::redact_json_details(parsed, 0), textfmt::kCompactStyle);
  // Redaction comes before the cut: cutting first could leave half an address that no longer looks
  // like one. The cut counts code points, so it never splits a UTF-8 sequence.
  std::u32string u = unitext::decode(privacy::redact_text(line));
  if (u.size() > kEventLineChars) u.resize(kEventLineChars);
  return unitext::encode(u);
}

}  // namespace device_section
