// The remote connector policy ("zelto.connector-policy@1"): per DJ program
// the newest tested versions, the broken version ranges and an optional
// switch-off, replacement texts for the connector error codes, and two
// analysis time-outs. The document comes from the maker's service (GET
// /connectors/policy), is rebuilt field by field from what the rules accept
// (one broken rule rejects it whole), and the last accepted one is cached in
// `connector-policy.json` in the application data folder. The time-outs of
// the document in use live in a process-wide slot that the analysis
// inactivity watchdog and the prepared analysis's per-track limit read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace connector_policy {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSchema = "zelto.connector-policy@1";
inline constexpr std::string_view kCacheFileName = "connector-policy.json";
inline constexpr std::string_view kPolicyPath = "/connectors/policy";
inline constexpr int kFetchTimeoutSeconds = 5;
inline constexpr int kMaxRedirects = 10;
// Cap of the policy body (bytes); a real policy is a few KiB.
inline constexpr std::size_t kMaxPolicyBytes = 65536;
inline constexpr std::size_t kMaxBrokenRanges = 10;
inline constexpr std::size_t kMaxVersionBytes = 20;
inline constexpr std::size_t kMaxVersionGroups = 4;
inline constexpr std::size_t kMaxMessageUnits = 240;  // UTF-16 code units
inline constexpr std::uint64_t kInactivityMin = 60, kInactivityMax = 3600;  // seconds
inline constexpr std::uint64_t kTrackMin = 60, kTrackMax = 7200;            // seconds
// The limit the watchdog uses when the policy sets none (seconds).
inline constexpr std::uint64_t kDefaultInactivitySeconds = 360;

// The two analysis time-outs of the policy in use (seconds).
struct ConnectorPolicyTimeouts {
  std::optional<std::uint64_t> inactivity_timeout_s;
  std::optional<std::uint64_t> track_timeout_s;
  bool operator==(const ConnectorPolicyTimeouts&) const = default;
};

// ---- The slot --------------------------------------------------------------

// Replaces the slot's content (the only writer).
void store_connector_policy(const ConnectorPolicyTimeouts& timeouts);
// A copy of the slot's content; both values absent while it is empty.
ConnectorPolicyTimeouts policy_analysis_timeouts();
// The inactivity watchdog's limit: the policy's value in 60..3600, else 360.
std::uint64_t analysis_inactivity_limit_seconds();
std::uint64_t inactivity_limit_seconds(std::optional<std::uint64_t> policy_seconds);
// The prepared analysis's per-track limit when the policy sets one in 60..7200.
std::optional<std::uint64_t> prepared_track_timeout_seconds();
// Empties the slot (tests).
void clear_slot_for_tests();

// ---- The document ----------------------------------------------------------

// The default document: no connectors, no analysis, no copy.
Json default_policy();
// The rebuilt document, or nothing when a rule fails.
std::optional<Json> sanitize_connector_policy(const nlohmann::json& value);
std::optional<std::string> sanitize_policy_message(const nlohmann::json* value);
std::optional<std::string> sanitize_version_text(const nlohmann::json* value);
std::optional<Json> sanitize_broken_range(const nlohmann::json& value);
// The dotted groups as unsigned 128-bit numbers (a group that does not parse reads 0).
std::vector<unsigned __int128> version_components(std::string_view text);
// -1, 0 or 1; missing groups count as 0.
int compare_versions(std::string_view a, std::string_view b);

// The time-outs of an accepted document (each absent when out of range).
ConnectorPolicyTimeouts timeouts_of(const Json& document);

// The accepted document in a file, or nothing (missing, unreadable, not
// JSON, over the body cap, or rejected).
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Start-up: fills the slot from the cached file in `app_data_dir` when it
// holds an accepted document; leaves it empty otherwise.
void load_cached_policy(const std::filesystem::path& app_data_dir);

// The front end's `get_connector_policy`: fetches, sanitises, caches and
// falls back (cache, then the default document); stores the time-outs; the
// reply {"platform", "policy"}. `app_data_dir` empty: no cache. Never throws.
Json get_connector_policy(const std::filesystem::path& app_data_dir);

}  // namespace connector_policy
