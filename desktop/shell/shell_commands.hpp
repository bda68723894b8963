// The commands that the command layer answers itself: the readiness
// hand-shake between the splash page and the main page, bringing the main
// window forward, the engine program's path, cancelling or discarding an
// analysis, the connector patch status, the distribution channel (this build
// is the direct distribution) and the playback cache. `register_shell_commands` enters
// their bodies into the dispatcher's list, with those of the subsystems
// built into this program.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "shell/service_hooks.hpp"

namespace shell_commands {

inline constexpr std::string_view kDistributionChannel = "direct";

// Process-wide readiness flag: false at start, set once by the main page.
std::atomic<bool>& app_ready();

// The connector patch state the status command reports: the active patch
// slot (read at most once per run unless connector maintenance replaces it)
// and the last patch check's result code.
void set_active_patch(std::optional<service_hooks::ActivePatch> patch);
void set_last_patch_result(const std::string& code);
void reset_patch_state_for_tests();

void register_shell_commands();

}  // namespace shell_commands
