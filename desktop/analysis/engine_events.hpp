// The execution run's event reader: starts the engine's analyze-prepared,
// registers it with the control slot so that a cancel can stop it, reads its
// lines under the inactivity watchdog, stores every finished track, forwards
// each line as "analysis-progress" (or to the AI job of an AI tool's run),
// and after a successful run has the tracks de-duplicated and answers with
// the done record that replaces the engine's own done line.
#pragma once

#include "support/dj_words.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/dedup_step.hpp"
#include "analysis/engine_link.hpp"
#include "analysis/prepared_manifest.hpp"
#include "shell/app_handle.hpp"
#include "store/sqlite_db.hpp"
#include "store/track_store.hpp"

namespace engine_events {

struct RunContext {
  app_handle::AppHandle& app;
  std::uint64_t run = 0;
  const prepared_manifest::PreparedManifest& manifest;
  engine_link::EngineCommand command;
  sqlite_db::Connection* analysis_cache = nullptr;
  const track_store::Inventory& inventory;
  bool trust_tags = false;
  std::string source_policy;
  bool progress = false;  // set by any line other than "start" and "heartbeat"
  // What the DJ is told, once, in the done record, when a cache this run
  // keeps its results in could not be opened or cannot keep them (the run
  // goes on without it).
  std::optional<std::string> cache_notice;
  // The data folder, where the caches are (empty: unknown).
  std::filesystem::path data_dir;
};

// What a cache cannot do: be opened at all, or keep what the run writes
// (opened read-only, or its writes refused).
enum class CacheLoss { not_opened, not_kept };

// The notice of a run whose results the analysis cache (`danceability`
// false) or the danceability cache cannot keep: the place and why, and
// what the DJ can do, in the DJ's words.
std::string cache_notice(bool danceability, CacheLoss loss, const dj_words::Unkept& unkept);

// The reader: the done record's JSON text, or throws errors::Error with the
// run's code.
std::string read_engine_events(RunContext& ctx);

// AI job runs: (run number, AI job id) while an AI tool's run is going.
void add_ai_job_run(std::uint64_t run, std::uint64_t ai_job);
void remove_ai_job_runs(std::uint64_t run);
std::optional<std::uint64_t> ai_job_for_run(std::uint64_t run);

// Reason texts of the post-run diagnostics.
std::optional<std::string> key_fallback_reason_of(const nlohmann::json& track);
std::string exclusion_reason(const nlohmann::json& reason);

// Forwards one payload: to the AI job named in `ai_job`, else as
// "analysis-progress" (compact JSON text, sorted members).
void emit_analysis_progress(app_handle::AppHandle& app, const nlohmann::json& payload);
// The same with the payload's text already written (compact, sorted keys).
void emit_analysis_progress(app_handle::AppHandle& app, const nlohmann::json& payload, const std::string* text);

// Builds, forwards and records the done record (with `cache_notice` when
// given); returns its text. `failed` names the tracks the engine could not
// finish ({path, reason, message} each), in its lines' order.
std::string emit_done_unified(app_handle::AppHandle& app, const dedup_step::DedupOutcome& outcome,
                              std::uint64_t total, std::uint64_t run, const nlohmann::json& failed,
                              const std::optional<std::string>& cache_notice = std::nullopt);

}  // namespace engine_events
