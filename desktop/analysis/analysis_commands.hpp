// The command bodies of the analysis and its sources: `prepare_analysis`,
// `execute_prepared_analysis`, `probe_dj_connectors` and `list_dj_playlists`
// (the shell answers `cancel_analysis` and `discard_prepared_analysis`
// itself on the same control slot). The AI tools run the execution through
// the same body with their AI job id in "aiJobId".
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "shell/dispatcher.hpp"

namespace analysis_commands {

void register_analysis_commands(dispatcher::Bindings& bindings);

// Enters the services the analysis takes from other subsystems into its
// hooks: the active connector patch and marking it bad (the connector
// patch store), and the AI job an AI tool's run advances.
void register_analysis_services();

// One forwarded payload of an AI tool's run applied to AI job `id`: its
// done and total counted from the line, then the job's progress update.
void advance_ai_job(app_handle::AppHandle& app, std::uint64_t id, const nlohmann::json& payload);

}  // namespace analysis_commands
