// The Spanish, human-readable tail of the diagnostics export: the device
// data rendered from the system report with the last jobs ("Datos del
// equipo:"), the recent support errors ("Errores recientes:"), and the
// redacted rendering of each diagnostics log line quoted before them. Pure;
// every missing or unusable value is written "-".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace device_section {

inline constexpr std::size_t kEventLineChars = 1200;

// "-" for null, a string as is, anything else as compact JSON.
std::string fact_text(const nlohmann::json& value);
std::string render_device_facts(const nlohmann::json& report);
std::string render_device_section(const nlohmann::json& report, const std::vector<std::string>& recent_errors);
// A log line: JSON redacted and written compact with sorted keys, any other
// text redacted and cut to 1,200 characters.
std::string render_event_line(std::string_view line);

}  // namespace device_section
