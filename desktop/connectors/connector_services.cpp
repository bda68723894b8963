/*
 * Connects the connector policy to the rest of the program: a dispatcher command that returns it
 * as JSON, and a hook that stores new time-outs once negative values have been dropped.
 */
#include "connectors/connector_services.hpp"

#include "connectors/connector_policy.hpp"
#include "shell/dispatcher.hpp"
#include "core/textfmt.hpp"
#include "shell/service_hooks.hpp"

namespace connector_services {
namespace {

std::filesystem::path data_dir_or_empty(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// The sign is tested before the cast, because -1 cast directly would become 18446744073709551615.
// An absent or negative value gives nothing, while 0 is kept.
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
  service_hooks::update([](service_hooks::Hooks& h) {
    h.store_connector_policy = [](std::optional<std::int64_t> inactivity_s, std::optional<std::int64_t> track_s) {
      connector_policy::store_connector_policy({non_negative(inactivity_s), non_negative(track_s)});
    };
  });
}

}  // namespace connector_services
