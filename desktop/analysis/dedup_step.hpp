// De-duplication of a successful run's delivered tracks through the
// engine's `dedup` command, before the done record is built. The tracks file
// is a new private file (exclusive create) and the engine has a deadline:
// whatever fails, the run is delivered with its tracks unchanged and the
// reason is recorded ("analysis_dedup_skipped") and named in the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "store/track_summary.hpp"

namespace dedup_step {

inline constexpr std::chrono::milliseconds kDeadline{120'000};

struct DedupOutcome {
  std::vector<track_summary::TrackSummary> tracks;
  nlohmann::json groups = nlohmann::json::array();
  std::uint64_t removed = 0;
  std::optional<std::string> skipped;  // the skip reason, when the engine's answer was not used
};

DedupOutcome dedup_analysis_results(app_handle::AppHandle& app, std::vector<track_summary::TrackSummary> tracks,
                                    bool trust_tags);

// Replaces the deadline for the length of the process (tests).
void set_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline);

}  // namespace dedup_step
