// Content checks of a prepared manifest before its session may be executed:
// the session id, the audio engine with its runtime revision, the sizes of
// the lists, the connector records kept per DJ program, every track entry
// with its three field records and its match records, and the preparation's
// counters. One yes or no; nothing is repaired or recorded.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/prepared_manifest.hpp"

namespace manifest_checks {

inline constexpr std::size_t kMaxText = 32768;   // bytes
inline constexpr std::size_t kMaxList = 100000;  // entries
inline constexpr std::size_t kMaxRequestKey = 256;

bool is_valid_prepared_manifest(const prepared_manifest::PreparedManifest& m);
bool is_valid_connector_entry(std::string_view key, const nlohmann::json& entry);
bool is_valid_track_entry(const nlohmann::json& entry);
bool is_valid_field_record(std::string_view field, const nlohmann::json& record, bool candidate);
bool is_valid_field_value(std::string_view field, const nlohmann::json& value);
bool is_valid_origin(const nlohmann::json& origin);
bool is_valid_manifest_metrics(const nlohmann::json& metrics);

}  // namespace manifest_checks
