// The danceability cache and the danceability command: one table of scores
// keyed by path, size, modification time and field version, written by the
// analysis run and by `compute_danceability`, which answers cached scores
// at once and sends the remaining paths to the engine in one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "shell/app_handle.hpp"
#include "store/sqlite_db.hpp"

namespace danceability_cache {

inline constexpr std::int64_t kFieldVersion = 1;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kFileName = "danceability_cache.db";
inline constexpr std::string_view kProgressEvent = "danceability-progress";
// An engine run that prints nothing for this long is ended.
inline constexpr std::chrono::milliseconds kInactivityLimit = std::chrono::minutes(10);

// A command failure; what() is the command's error text.
class DanceabilityError : public errors::Error {
 public:
  explicit DanceabilityError(const std::string& text) : errors::Error(text) {}
};

// Opens the file (creating it and its table). A file that SQLite calls not
// a database or corrupt is moved aside and a new one made; any other
// failure (a lock, a full disk) leaves the file alone and is thrown.
sqlite_db::Connection open_danceability_cache(const std::string& path);

// Writes one row of version 1, replacing the row of the same path.
void store_danceability_value(sqlite_db::Connection& conn, const std::string& path, std::uint64_t size,
                              std::uint64_t mtime_ms, std::optional<double> score);

// The cache file in the application data folder (created with its parents).
// Throws DanceabilityError ("app_data_dir: ...", "mkdir app_data_dir: ...").
std::filesystem::path danceability_cache_path(app_handle::AppHandle& app);

using Scores = std::map<std::string, std::optional<double>>;

// The `values` of the engine's "done" line: finite numbers from 1 to 10
// kept, everything else no score.
Scores read_danceability_values(const nlohmann::json& values);

// The command's body: path -> score or null. Where the cache cannot be
// opened, every score is measured by the engine and none is kept. Throws
// DanceabilityError when the engine run fails.
Scores danceability_for_paths(app_handle::AppHandle& app, const std::vector<std::string>& paths);
// The answer map as compact JSON text.
std::string scores_json(const Scores& scores);

// The inactivity limit of the engine run (tests shorten it).
void set_inactivity_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace danceability_cache
