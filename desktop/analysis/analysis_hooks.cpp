/*
 * Forwards analysis work to services that other subsystems enter in one shared hook table, and
 * sends out diagnostics, usage and page events. Hooks run from a local value of the table, so a
 * change made meanwhile does not touch a call under way. An absent hook, or one that throws a
 * std::exception, counts as a service that gave no answer. Diagnostics and usage events are
 * dropped when data_dir gives an empty path.
 */
#include "analysis/analysis_hooks.hpp"

#include "support/diagnostics_log.hpp"
#include "support/telemetry_state.hpp"

namespace analysis_hooks {

binding_slot::Slot<Hooks>& table() {
  // Built on the first call, so a subsystem may enter its hooks at any point of start-up.
  static binding_slot::Slot<Hooks> hooks{Hooks{}};
  return hooks;
}

Hooks current() { return table().get(); }

void update(const std::function<void(Hooks&)>& change) { table().update(change); }

std::optional<ActivePatch> active_patch(app_handle::AppHandle& app) {
  const auto h = current();
  if (!h.active_patch) return std::nullopt;
  try {
    return h.active_patch(app);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mark_patch_bad(app_handle::AppHandle& app, const ActivePatch& patch, const std::string& reason) {
  const auto h = current();
  if (!h.mark_patch_bad) return;
  try {
    h.mark_patch_bad(app, patch, reason);
  } catch (const std::exception&) {
  }
}

std::filesystem::path data_dir(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

void record_event(app_handle::AppHandle& app, const char* event, const nlohmann::json& details) {
  const auto dir = data_dir(app);
  if (dir.empty()) return;
  diagnostics_log::record_diagnostic_event(dir, "analysis", event, &details);
}

void record_usage(app_handle::AppHandle& app, const char* name, const nlohmann::json& properties) {
  const auto dir = data_dir(app);
  if (dir.empty()) return;
  try {
    (void)telemetry_state::record_usage_event(dir, "usage", name, properties);
  } catch (const std::exception&) {
  }
}

void emit_text(app_handle::AppHandle& app, const char* event, const std::string& text) {
  try {
    app.emit_all(event, nlohmann::json(text));
  } catch (const std::exception&) {
  }
}

}  // namespace analysis_hooks
