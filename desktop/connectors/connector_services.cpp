#include "connectors/connector_services.hpp"

#include "connectors/connector_policy.hpp"
#include "connectors/patch_check.hpp"
#include "connectors/patch_store.hpp"
#include "shell/dispatcher.hpp"
#include "core/textfmt.hpp"
#include "shell/service_hooks.hpp"
#include "shell/shell_commands.hpp"

namespace connector_services {
namespace {

std::filesystem::path data_dir_or_empty(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<service_hooks::ActivePatch> status_of(const std::optional<patch_store::ActiveConnectorPatch>& p) {
  if (!p) return std::nullopt;
  return service_hooks::ActivePatch{p->patch_id, p->seq};
}

std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

void register_connector_services() {
  dispatcher::bindings().set("get_connector_policy", [](app_handle::AppHandle& app, const nlohmann::json&) {
    return nlohmann::json::parse(
        textfmt::dump_json(connector_policy::get_connector_policy(data_dir_or_empty(app)), textfmt::kCompactStyle));
  });
  // The status command shows the slot as it changes.
  patch_store::set_slot_listener(
      [](const std::optional<patch_store::ActiveConnectorPatch>& p) { shell_commands::set_active_patch(status_of(p)); });
  service_hooks::update([](service_hooks::Hooks& h) {
    // Runs on its own thread, once per start (the shell's flag).
    h.check_connector_patches = [](app_handle::AppHandle& app) {
      patch_check::run_connector_patch_check(app);
      shell_commands::set_last_patch_result(patch_check::last_patch_result());
    };
    h.read_connector_patch_status = [](app_handle::AppHandle& app) {
      return status_of(patch_store::current_connector_patch(app));
    };
    h.store_connector_policy = [](std::optional<std::int64_t> inactivity_s, std::optional<std::int64_t> track_s) {
      connector_policy::store_connector_policy({non_negative(inactivity_s), non_negative(track_s)});
    };
  });
}

}  // namespace connector_services
