/*
 * Binds the AI client integration to the desktop shell: front end commands go into the
 * dispatcher's binding table, and the command-line modes and the bridge listener go into the
 * service hooks. The bodies are thin adapters that take arguments out of JSON and pass them to the
 * job registry or the client configuration. A tool call arriving over the bridge is handed to the
 * tool handler together with the app and the caller's name.
 */
#include "ai/ai_service.hpp"

#include "core/json_input.hpp"
#include "ai/ai_jobs.hpp"
#include "ai/bridge.hpp"
#include "ai/mcp_server.hpp"
#include "ai/tools.hpp"
#include "ai/uninstall.hpp"

#include <iostream>
#include "ai/client_config.hpp"
#include "core/textfmt.hpp"
#include "shell/app_paths.hpp"
#include "shell/dispatcher.hpp"
#include "shell/service_hooks.hpp"

namespace ai_service {

namespace {

using Json = nlohmann::json;

// The running program's executable as the system reports it; empty when
// it cannot.
std::string own_executable() {
  // A failed lookup becomes an empty string, so callers get a value and no exception.
  try {
    return app_paths::own_executable().string();
  } catch (const std::exception&) {
    return {};
  }
}

// Turns key-ordered JSON into the plain type the commands return by writing it out and parsing it
// again; the insertion order of the keys is lost on the way.
Json plain(const nlohmann::ordered_json& v) { return json_input::parse_with_bytes(textfmt::dump_json(v, textfmt::kCompactStyle)); }

}  // namespace

void install() {
  auto& b = dispatcher::bindings();
  b.set("connect_ai_client", [](app_handle::AppHandle&, const Json& a) {
    return plain(client_config::connect_ai_client(a.at("client").get<std::string>(), own_executable()));
  });
  b.set("ai_clients_connected",
        [](app_handle::AppHandle&, const Json&) { return plain(client_config::ai_clients_connected(own_executable())); });
  b.set("get_ai_job", [](app_handle::AppHandle&, const Json&) { return ai_jobs::get_ai_job(); });
  // at() and get() throw when the id is absent or not a number, so the registry is not asked with
  // a made-up id.
  b.set("get_ai_job_result", [](app_handle::AppHandle&, const Json& a) {
    return ai_jobs::get_ai_job_result(a.at("id").get<std::uint64_t>());
  });
  b.set("get_ai_job_retry", [](app_handle::AppHandle&, const Json& a) {
    return ai_jobs::get_ai_job_retry(a.at("id").get<std::uint64_t>());
  });
  b.set("dismiss_ai_job", [](app_handle::AppHandle& app, const Json& a) -> Json {
    return ai_jobs::dismiss_ai_job(app, a.at("id").get<std::uint64_t>());
  });
  b.set("ai_other_app_setup",
        [](app_handle::AppHandle&, const Json&) { return plain(client_config::ai_other_app_setup(own_executable())); });
  service_hooks::update([](service_hooks::Hooks& h) {
    h.run_mcp_stdio_server = [] { return mcp_server::run_mcp_stdio_server(); };
    h.run_uninstall_cleanup = [] { uninstall::run_uninstall_cleanup(std::cerr); };
    // The tool callback keeps a reference to app, so app must outlive the listener.
    h.run_bridge_listener = [](int listen_fd, std::string token, app_handle::AppHandle& app) {
      bridge::run_bridge_listener(listen_fd, std::move(token),
                                  [&app](const std::string& tool, const nlohmann::json& arguments,
                                         const std::string& who) { return tools::handle_tool_call(app, tool, arguments, who); });
    };
  });
}

}  // namespace ai_service
