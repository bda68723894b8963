// Start-up and exit of the application. `setup_app` runs once on the main
// thread when both windows exist (hidden): it places the main window,
// honours --minimized, starts the loopback bridge for the MCP server
// process, loads the cached connector policy, starts the background
// services (cache housekeeping, connector patch check, telemetry) and
// records the start-up event last. Every step that fails is reported or
// skipped and the next one runs. `on_run_event` makes sure that no engine
// process outlives the main window and that no session folder is left:
// closing or destroying the main window, the exit request and the exit
// terminate every engine child and delete the analysis sessions; the exit
// also removes the bridge file while it still carries this process's token.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/placement.hpp"

namespace lifecycle {

inline constexpr std::string_view kPolicyFileName = "connector-policy.json";

// Set once from --minimized before the shell is built; read by setup_app.
std::atomic<bool>& start_minimized();

struct PolicyTimeouts {
  std::optional<std::int64_t> inactivity_timeout_s;  // 60 .. 3600
  std::optional<std::int64_t> track_timeout_s;       // 60 .. 7200
  bool operator==(const PolicyTimeouts&) const = default;
};

// The analysis time-outs of a cached policy document; each value judged on
// its own (JSON integers in range only).
PolicyTimeouts policy_timeouts(const nlohmann::json& policy);

// The name of an I/O error's kind ("NotFound", "PermissionDenied", ...).
std::string error_kind_name(int err);

// Writes the standard-error line, the support error and the diagnostics
// event of a failed bridge start.
void report_bridge_start_failure(app_handle::AppHandle& app, const std::string& stage, int err,
                                 const std::string& text);

// The bridge's listener body: gets the listening socket (which it owns), the
// token and the application.
using BridgeListener = std::function<void(int listen_fd, std::string token, app_handle::AppHandle&)>;

// Binds 127.0.0.1 on a free port, writes the bridge file and starts the
// listener on its own thread; a bridge file that cannot be written leaves
// the bridge running, found through the window (bridge_status). Returns
// whether the bridge runs; one that cannot listen says why in
// bridge_status.
bool start_bridge(app_handle::AppHandle& app, const std::string& app_version, const BridgeListener& listener);

// The start-up hook. Returns the main window's event watcher (or nothing
// when there is no main window).
std::shared_ptr<placement::MainWindowWatcher> setup_app(app_handle::AppHandle& app, const std::string& app_version);

enum class RunEvent { MainCloseRequested, MainDestroyed, ExitRequested, Exit, Other };

void on_run_event(app_handle::AppHandle& app, RunEvent event);

}  // namespace lifecycle
