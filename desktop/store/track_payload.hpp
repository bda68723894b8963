// Reading the engine's per-track payload into a track summary: lenient member
// by member, strict about the file's identity, all-or-nothing for composite
// members (rhythm record, categorical result, tempo pair, energy profile).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/rhythm_records.hpp"
#include "store/track_summary.hpp"

namespace track_payload {

inline constexpr const char* kRhythmSchema = "zelto.rhythm@1";

std::optional<track_summary::TrackSummary> python_track_to_cached(const nlohmann::json& track, bool trust_tags);
std::optional<std::pair<double, double>> positive_number_pair(const nlohmann::json& value);
std::optional<rhythm_records::RhythmAnalysis> parse_engine_track(const nlohmann::json& value);
bool is_valid_rhythm(const rhythm_records::RhythmAnalysis& record);
std::optional<nlohmann::json> clone_track_value(const nlohmann::json& value);
bool track_event_payload(std::uint64_t& completed, std::uint64_t& total, const nlohmann::json& line);

}  // namespace track_payload
