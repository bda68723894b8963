#include "engine_bindings.hpp"

#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "shell/service_hooks.hpp"

namespace engine_bindings {

void register_engine_services() {
  service_hooks::update([](service_hooks::Hooks& h) {
    h.kill_registered_children = [] { engine_launch::kill_registered_children(); };
    h.locate_engine_program = [](app_handle::AppHandle& app) { return engine_location::locate_engine_program(app); };
  });
}

}  // namespace engine_bindings
