// The services that the shell calls in subsystems built apart from it: the
// engine process layer (its child registry, the engine's location), the AI
// client integration (the MCP modes, the bridge listener), connector
// maintenance (policy, patch check and status) and the support subsystem's
// telemetry half. Each subsystem enters its functions here; a hook left
// empty means the service is not part of this build, and the shell then
// skips the step or answers "not available in this build". Read at each
// call under a lock, replaced for the length of a test by ScopedHooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/binding_slot.hpp"
#include "shell/app_handle.hpp"

namespace service_hooks {

struct ActivePatch {
  std::string patch_id;
  std::uint64_t seq = 0;
};

struct Hooks {
  // Engine process layer: terminates every registered engine child.
  std::function<void()> kill_registered_children;
  // Engine process layer: the engine program's path; throws its error text.
  std::function<std::filesystem::path(app_handle::AppHandle&)> locate_engine_program;
  // AI client integration.
  std::function<int()> run_mcp_stdio_server;
  std::function<void()> run_uninstall_cleanup;
  // Serves the loopback bridge on an already listening socket (owns it).
  std::function<void(int listen_fd, std::string token, app_handle::AppHandle&)> run_bridge_listener;
  // Connector maintenance.
  std::function<void(std::optional<std::int64_t> inactivity_s, std::optional<std::int64_t> track_s)>
      store_connector_policy;
  std::function<void(app_handle::AppHandle&)> check_connector_patches;
  std::function<std::optional<ActivePatch>(app_handle::AppHandle&)> read_connector_patch_status;
  // The connector policy's analysis inactivity and per-track time-outs in
  // seconds, each absent when no policy sets it.
  std::function<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>()> policy_analysis_timeouts;
  // Support: one telemetry upload pass.
  std::function<void(app_handle::AppHandle&)> flush_telemetry;
};

// The table the hooks live in.
binding_slot::Slot<Hooks>& table();
// A copy of the current hooks.
Hooks current();
// Replaces the hooks (a subsystem fills its own members and keeps the rest).
void update(const std::function<void(Hooks&)>& change);

using ScopedHooks = binding_slot::ScopedChange<Hooks, table>;

}  // namespace service_hooks
