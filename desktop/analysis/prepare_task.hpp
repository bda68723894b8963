// Phase 1 of an analysis: the command `prepare_analysis` and the
// preparation task behind it (also run by the AI tools). It resolves the
// audio engine (checking the categorical model), claims the control slot
// and a fresh session folder, collects the inventory, looks up reusable
// cached values, writes `request.json`, runs the engine's prepare-analysis
// under the inactivity watchdog, accepts the manifest the engine wrote and
// answers with the prepared summary and its expiry, 15 minutes ahead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_control.hpp"
#include "analysis/audio_inventory.hpp"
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

// Runs prepare-analysis for run `run` on the session; returns the summary of
// the engine's last "prepared" line without `tracks`. Throws errors::Error
// with the run's code.
nlohmann::json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run,
                                  const analysis_control::SessionPaths& paths,
                                  const std::optional<std::filesystem::path>& patch_dir);

// Inventory, cache candidates, request file and engine run (with the patch
// fallback). Returns the summary and sets `request_key`. Throws errors::Error.
nlohmann::json run_prepare_request(app_handle::AppHandle& app, const analysis_control::SessionPaths& paths,
                                   const nlohmann::json& policy, const PrepareArgs& args, std::uint64_t run,
                                   std::string& request_key);

// The whole preparation in its "preparation" stage: the summary as compact
// JSON text. Throws errors::Error with the code.
std::string run_prepare_analysis(app_handle::AppHandle& app, const PrepareArgs& args);

// The application data folder's session root.
std::filesystem::path sessions_root(app_handle::AppHandle& app);

}  // namespace prepare_task
