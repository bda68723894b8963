// The commands that the command layer answers itself: the readiness
// hand-shake between the splash page and the main page, bringing the main
// window forward, the engine program's path, cancelling or discarding an
// analysis, the connector patch status, the distribution channel (this build
// is the direct distribution), the playback cache, whether the web view
// could keep its data on disk and why AI clients cannot reach the window
// when its bridge could not start. `register_shell_commands` enters
// their bodies into the dispatcher's list, with those of the subsystems
// built into this program.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/service_hooks.hpp"
#include "support/private_files.hpp"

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

// Whether the web view keeps its data (the page's settings and corrections)
// in memory for this run because its folder could not be used: the folder's
// code ("app_folder_refused:<problem>:<folder>") or the DJ's sentence from
// web_storage_refusal, which the command `get_web_storage_status` answers so
// the page can tell the DJ; nothing while the data lives on disk.
void set_web_storage_refusal(std::optional<std::string> code);

// What the page is told of the web view's folder `dir` that could not be
// used: a refusal of the rule as its folder code (the page has the words for
// each), else, where the system did not let it be made or opened (a
// read-only or full disk, a folder above it of the superuser's), the folder
// at fault, why, and what the DJ can do, in the DJ's words.
std::string web_storage_refusal(const private_files::Failure& failure, const std::filesystem::path& dir);

void register_shell_commands();

}  // namespace shell_commands
