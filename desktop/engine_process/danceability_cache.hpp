// The danceability cache: one table of scores keyed by path, size,
// modification time and field version, written by the analysis run and by
// the danceability command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite_db.hpp"

namespace danceability_cache {

inline constexpr std::int64_t kFieldVersion = 1;
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the file (creating it and its table); a file that cannot be opened or
// given its table is deleted and opened once more.
sqlite_db::Connection open_danceability_cache(const std::string& path);

// Writes one row of version 1, replacing the row of the same path.
void store_danceability_value(sqlite_db::Connection& conn, const std::string& path, std::uint64_t size,
                              std::uint64_t mtime_ms, std::optional<double> score);

}  // namespace danceability_cache
