// The analysis functions that the track commands reach through the analysis
// facade `keyhub`, looked up at call time so that tests and a replaced
// facade binding are seen by every command and by every worker.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/worker_pool.hpp"

namespace facade_calls {

using json = nlohmann::ordered_json;

// Loads the facade; throws when it cannot be loaded (the commands turn the
// failure into "Error cargando módulo: ...").
void load();

// Whether the facade offers each function (the analyze command checks
// `analyze_track`, runs phase A only when `phase_a_track` is there and
// de-duplicates only when `deduplicate` is).
bool has_analyze_track();
bool has_phase_a_track();
bool has_deduplicate();

// analyze_track of the facade with the worker's arguments.
json analyze_track(const worker_pool::AnalyzeCall& call);

// Phase A of one file: {path, complete, holes, payload}.
json phase_a_track(const std::string& path, bool trust_tags, const std::string& analysis_policy,
                   const std::string& bpm_source, const std::string& key_source, const std::string& energy_source);

// The kept tracks and the duplicate groups.
struct Dedup {
  std::vector<json> tracks;
  json groups = json::array();
};
Dedup deduplicate(const std::vector<json>& tracks);

// {"total", "bpm", "key", "energy"}; `emit` before each file (1-based).
json count_destination_holes(const std::vector<std::string>& paths, const json& options,
                             const std::function<void(std::size_t, std::size_t, const std::string&)>& emit);

// The shared track payload of a record for progress, error and done lines;
// non-finite numbers are dropped from the record first.
json serialize_track(const json& track, const std::string& path);

// True for the analysis's own cancellation error, which passes every
// per-track handler unchanged.
bool is_cancellation(const std::exception& error);

}  // namespace facade_calls
