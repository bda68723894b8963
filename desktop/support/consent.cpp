#include "support/consent.hpp"

#include <mutex>

#include "support/telemetry_state.hpp"

namespace consent {

using telemetry_state::Consent;

std::optional<bool> telemetry_consent_value(const std::filesystem::path& app_data_dir) {
  const auto s = telemetry_state::snapshot_telemetry_state(app_data_dir);
  if (s.consent == Consent::Unset) return std::nullopt;
  return s.consent == Consent::Granted;
}

bool diagnostics_consent_value(const std::filesystem::path& app_data_dir) {
  return telemetry_state::snapshot_telemetry_state(app_data_dir).diagnostics_enabled;
}

nlohmann::json get_telemetry_consent(const std::filesystem::path& app_data_dir) {
  const auto v = telemetry_consent_value(app_data_dir);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json get_diagnostics_consent(const std::filesystem::path& app_data_dir) {
  return diagnostics_consent_value(app_data_dir);
}

nlohmann::json set_telemetry_consent(const std::filesystem::path& app_data_dir, bool enabled) {
  std::lock_guard<std::mutex> guard(telemetry_state::telemetry_state_lock());
  auto s = telemetry_state::load_telemetry_state(app_data_dir);
  s.consent = enabled ? Consent::Granted : Consent::Denied;
  if (!enabled) s.events.clear();
  telemetry_state::save_telemetry_state(app_data_dir, s);
  return nullptr;
}

nlohmann::json set_diagnostics_consent(const std::filesystem::path& app_data_dir, bool enabled) {
  std::lock_guard<std::mutex> guard(telemetry_state::telemetry_state_lock());
  auto s = telemetry_state::load_telemetry_state(app_data_dir);
  s.diagnostics_enabled = enabled;
  if (!enabled) s.diagnostic_events.clear();
  telemetry_state::save_telemetry_state(app_data_dir, s);
  return nullptr;
}

}  // namespace consent
