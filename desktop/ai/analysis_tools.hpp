// The AI tools that read music: an analysis run through the same
// prepare-and-execute road as the front end (the source consent decided in
// the DJ's stead, or handed back to the AI client as the question
// "source_consent_required"), recent runs reused for 20 minutes, the DJ
// programs' playlists, and the analysis reply with its summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_jobs.hpp"
#include "ai/tool_args.hpp"
#include "ai/tool_error.hpp"
#include "shell/app_handle.hpp"

namespace analysis_tools {

inline constexpr std::chrono::seconds kCacheMaxAge{1200};
inline constexpr std::size_t kCacheEntries = 4;
inline constexpr std::string_view kGenreNote =
    "El género no se detecta del audio: solo puede deducirse del nombre de la carpeta o de la playlist (campo "
    "`folder`).";

// The consent maps, or throws ToolFailure "source_consent_required".
struct ConsentMaps {
  nlohmann::json connector_fallbacks = nlohmann::json::object();
  nlohmann::json audio_fill = nlohmann::json::object();
};
ConsentMaps decide_source_consent(const nlohmann::json& summary, const tool_args::AnalysisSources& sources);

struct AnalysisRun {
  nlohmann::json tracks = nlohmann::json::array();
  nlohmann::json analysis_sources;
  std::optional<nlohmann::json> playlist;
  // The tracks asked for that could not be used: left out before the
  // analysis (unusable_track records), failed in it ({path, reason, message}
  // with the engine's reason and words), and any the engine failed unnamed.
  std::uint64_t failed_count = 0;
  nlohmann::json unusable = nlohmann::json::array();
  std::optional<std::string> cache_notice;  // the run's results could not be kept
};

// The record an answer names a track asked for that could not be used with:
// {path, reason, message}; `reason` one of the inventory's ("missing",
// "not_a_file", "not_audio", "unreadable", "not_absolute") or
// "shared_name", which also names the files sharing the shown name.
nlohmann::json unusable_track(const std::string& path, const std::string& reason);
nlohmann::json shared_name_track(const tool_args::ShownPath& shown);

// One analysis through preparation, consent and execution, with
// danceability added; throws ToolFailure.
struct RunResult {
  nlohmann::json tracks;
  std::uint64_t failed_count = 0;  // every track of `unusable`, and any the engine failed unnamed
  nlohmann::json unusable = nlohmann::json::array();  // the preparation's skipped paths, then the engine's failures
  std::optional<std::string> cache_notice;  // the done record's, when a cache could not be opened
};
RunResult run_ai_analysis(app_handle::AppHandle& app, std::uint64_t job_id, const std::string& folder,
                          const std::optional<std::vector<std::string>>& paths,
                          const std::optional<std::pair<std::string, std::vector<std::string>>>& playlist,
                          const tool_args::AnalysisSources& sources, bool recursive);

AnalysisRun run_tool_analysis(app_handle::AppHandle& app, const ai_jobs::JobHandle& job,
                              const tool_args::AnalysisInput& input, const tool_args::AnalysisSources& sources);

nlohmann::json track_tool_view(const nlohmann::json& track);
nlohmann::json playlist_tool_item(const nlohmann::json& record);
nlohmann::json list_dj_playlists_tool(app_handle::AppHandle& app, const nlohmann::json& arguments);
std::vector<nlohmann::json> list_playlists_for_tools(app_handle::AppHandle& app, const std::vector<std::string>& brands);

// The reply of analyze_folder and read_dj_playlist.
nlohmann::json analysis_reply(app_handle::AppHandle& app, const AnalysisRun& run);
// "full", "peak" or "warmup" from catalogue statistics.
std::string recommended_mode(const nlohmann::json& stats);

// The dispatcher's body of the two analysis tools.
nlohmann::json analysis_tool(app_handle::AppHandle& app, const std::string& tool, const nlohmann::json& arguments,
                             const std::string& who);

// Empties the recent-analysis cache; its clock can be moved (tests).
void reset_cache_for_tests();
void shift_cache_clock_for_tests(std::chrono::seconds by);

}  // namespace analysis_tools
