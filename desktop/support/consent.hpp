// The two consents: usage statistics (`consent`: unset, granted, denied) and
// diagnostics (`diagnostics_enabled`). Withdrawing one empties its queue at
// once; the counters stay, so numbering goes on if consent is given again.
// Failures are TelemetryError, whose what() is the command's error text.
//
// A withdrawal holds for this process at once, also when the disk does not
// keep it (telemetry_state holds it until a write passes); a grant the disk
// does not keep is not acted on. Either failure's text is a sentence for
// the DJ: the folder that could not keep the answer and why (dj_words),
// what holds meanwhile and what to do.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace consent {

// Absent while unset, true for granted, false for denied.
std::optional<bool> telemetry_consent_value(const std::filesystem::path& app_data_dir);
bool diagnostics_consent_value(const std::filesystem::path& app_data_dir);

// Front-end commands: the JSON reply on success.
nlohmann::json get_telemetry_consent(const std::filesystem::path& app_data_dir);
nlohmann::json set_telemetry_consent(const std::filesystem::path& app_data_dir, bool enabled);
nlohmann::json get_diagnostics_consent(const std::filesystem::path& app_data_dir);
nlohmann::json set_diagnostics_consent(const std::filesystem::path& app_data_dir, bool enabled);

}  // namespace consent
