// Phase 2 of an analysis: the command `execute_prepared_analysis` and the
// execution task behind it (also run by the AI tools with their job id). It
// checks that the session is still the prepared one and that none of the
// files it was prepared from changed, checks and writes the consent, moves
// the slot to executing, runs the engine's analyze-prepared (with the
// connector patch fallback) and ends the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/analysis_consent.hpp"
#include "analysis/analysis_control.hpp"
#include "analysis/prepared_manifest.hpp"
#include "shell/app_handle.hpp"

namespace execute_task {

// The run inside the task: reads back `request.json`, checks it against the
// manifest (and the categorical model), starts the engine. The done
// record's text, or throws errors::Error with the code.
std::string run_prepared_analysis(app_handle::AppHandle& app, const analysis_control::SessionPaths& paths,
                                  const prepared_manifest::PreparedManifest& manifest, std::uint64_t run);

// True when both digests of the manifest's model identity are 64
// hexadecimal digits and equal to the request policy's.
bool model_identity_matches(const prepared_manifest::PreparedManifest& manifest, const nlohmann::json& policy);

// The notice of a finished analysis that the front end started: for the
// session the last preparation was labelled for, title and body naming the
// folder's last component; nothing for any other session.
struct Notification {
  std::string title, body;
};
std::optional<Notification> analysis_notification(const std::string& session_id);
// Whether the main window is shown (false without one); the notice is
// handed over with the question.
bool is_main_window_active(app_handle::AppHandle& app, const Notification& notification);
// After a successful run that no AI tool started.
void notify_analysis_finished(app_handle::AppHandle& app, const std::string& session_id);

// The whole execution in its "execution" stage. Throws errors::Error.
std::string run_execute_prepared_analysis(std::optional<std::uint64_t> ai_job, app_handle::AppHandle& app,
                                          const std::string& session_id,
                                          const analysis_consent::AnalysisConsent& consent);

}  // namespace execute_task
