/*
 * Builds and serialises the errors of the AI tools, and holds the text and number helpers their
 * code shares.
 */
#include "ai/tool_error.hpp"

#include "shell/launch_refusal.hpp"
#include "support/private_files.hpp"
#include "support/unitext.hpp"

namespace tool_error {

nlohmann::json to_json(const ToolError& e) { return nlohmann::json{{"code", e.code}, {"message", e.message}}; }

bool has_space(std::string_view utf8) {
  for (char32_t c : unitext::decode(utf8))
    if (unitext::is_space(c)) return true;
  return false;
}

// Works on code points, because white space outside ASCII takes several bytes in UTF-8.
std::string trim(std::string_view utf8) {
  const std::u32string wide = unitext::decode(utf8);
  return unitext::encode(unitext::trim(wide));
}

ToolError tool_error_from_text(std::string_view text) {
  // One of the program's own folders refused (its path may hold spaces).
  if (const auto folder = private_files::read_folder_code(text))
    return make("app_folder_refused", "Zelto Key no puede guardar sus datos y solo los guarda donde nadie más que tú "
                                      "pueda cambiarlos. " +
                                          launch_refusal::what_to_do(folder->first, folder->second));
  // Tested before the fixed codes: anything with a space is already a sentence. A bare "disk_full"
  // goes on to the last line and keeps itself as code.
  if (has_space(text)) return make("failed", trim(text));
  if (text == "analysis_cancelled") return make(text, "El análisis se canceló en la app.");
  if (text == "analysis_already_running")
    return make(text, "Zelto Key ya está analizando música. Espera a que termine e inténtalo de nuevo.");
  return make(text, "No se pudo completar la operación (" + std::string(text) + ").");
}

std::string compact(const nlohmann::json& value) {
  static constexpr textfmt::JsonStyle kStyle{",", ":", false, true, -1};
  return textfmt::dump_json(value, kStyle);
}

std::string client_compact(const nlohmann::json& value) {
  // Differs from `compact` only in the last field, set here and in `indented`, the two texts an
  // MCP client reads.
  static constexpr textfmt::JsonStyle kStyle{",", ":", false, true, -1, true};
  return textfmt::dump_json(value, kStyle);
}

std::string indented(const nlohmann::json& value) {
  static constexpr textfmt::JsonStyle kStyle{",", ": ", false, true, 2, true};
  return textfmt::dump_json(value, kStyle);
}

}  // namespace tool_error

namespace tool_error {

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v) {
  // Must come first: is_number_integer also holds for unsigned values, and one above the int64
  // maximum would not survive the signed read below. The second test serves non-negative values
  // stored as signed, such as those built from an int.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tool_error
