#include "ai/ai_service.hpp"

#include "ai/bridge.hpp"
#include "ai/mcp_server.hpp"
#include "ai/tools.hpp"
#include "shell/service_hooks.hpp"

namespace ai_service {

void install() {
  service_hooks::update([](service_hooks::Hooks& h) {
    h.run_mcp_stdio_server = [] { return mcp_server::run_mcp_stdio_server(); };
    h.run_bridge_listener = [](int listen_fd, std::string token, app_handle::AppHandle& app) {
      bridge::run_bridge_listener(listen_fd, std::move(token),
                                  [&app](const std::string& tool, const nlohmann::json& arguments,
                                         const std::string& who) { return tools::handle_tool_call(app, tool, arguments, who); });
    };
  });
}

}  // namespace ai_service
