// Phase 1 of an analysis: the command `prepare_analysis` and the
// preparation task behind it (also run by the AI tools). It resolves the
// audio engine (checking the categorical model), claims the control slot
// and a fresh session folder, collects the inventory, looks up reusable
// cached values, writes `request.json`, runs the engine's prepare-analysis
// under the inactivity watchdog, accepts the manifest the engine wrote and
// answers with the prepared summary and its expiry, 15 minutes ahead.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_control.hpp"
#include "analysis/audio_inventory.hpp"
#include "analysis/engine_link.hpp"
#include "analysis/engine_stream.hpp"
#include "shell/app_handle.hpp"

namespace prepare_task {

// The command's arguments (a JSON null counts as absent).
struct PrepareArgs {
  std::string folder;
  std::optional<bool> recursive;
  std::optional<std::vector<std::string>> paths;
  std::optional<bool> trust_tags;
  std::optional<std::string> bpm_source, key_source, energy_source;
  std::optional<bool> force_reanalyze;
  std::optional<std::string> audio_engine;
  std::optional<std::string> model_directory;
};
PrepareArgs args_from_json(const nlohmann::json& bound);

struct SessionLabel {
  std::string session_id, label;
};
void note_session_label(const std::string& session_id, const std::string& label);
SessionLabel session_label();

// One run of the engine's prepare-analysis over a session's files, under
// the inactivity watchdog, with the progress lines forwarded to the window.
struct PrepareFiles {
  std::string session_id;
  std::filesystem::path request, prepared;
};
// How the run meets the analysis control slot: `attach` puts the started
// child in (or refuses with a code, and the child is stopped), `detach`
// takes it out before it is reaped, `cancelled` tells whether the user
// cancelled the run meanwhile.
struct EngineRunControl {
  std::function<std::optional<std::string>(pid_t pid)> attach;
  std::function<void(pid_t pid)> detach;
  std::function<bool()> cancelled;
};
struct EngineRunOptions {
  std::optional<std::chrono::milliseconds> inactivity;  // replaces the policy's limit
  std::chrono::milliseconds kill_grace = engine_stream::kKillGrace;
};
// Returns the summary of the engine's last "prepared" line without
// `tracks`. Throws errors::Error with the run's code.
nlohmann::json run_prepare_command(app_handle::AppHandle& app, engine_link::EngineCommand cmd,
                                   const PrepareFiles& files, const EngineRunControl& control,
                                   const EngineRunOptions& options = {});

// Runs prepare-analysis for run `run` on the session; returns the summary of
// the engine's last "prepared" line without `tracks`. Throws errors::Error
// with the run's code.
nlohmann::json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run,
                                  const analysis_control::SessionPaths& paths,
                                  const std::optional<std::filesystem::path>& patch_dir);

// Inventory, cache candidates, request file and engine run (with the patch
// fallback). Where the session's folder cannot take the request, the
// session moves on to the next place (analysis_control::move_session_on).
// Returns the summary and sets `request_key`. Throws errors::Error.
nlohmann::json run_prepare_request(app_handle::AppHandle& app, analysis_control::SessionPaths paths,
                                   const nlohmann::json& policy, const PrepareArgs& args, std::uint64_t run,
                                   std::string& request_key);

// The whole preparation in its "preparation" stage: the summary as compact
// JSON text. Throws errors::Error with the code.
std::string run_prepare_analysis(app_handle::AppHandle& app, const PrepareArgs& args);

// The application data folder's session root.
std::filesystem::path sessions_root(app_handle::AppHandle& app);

}  // namespace prepare_task
