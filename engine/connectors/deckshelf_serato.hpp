// Serato's library: where its SQLite database lives, how its track rows turn
// into file paths (absolute, or relative to a drive whose mount point the
// `connection` table names), a cheap readiness count, and the records with
// tempo and key. The database is only ever opened read-only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"

struct sqlite3;

namespace deckshelf {

// Candidate track tables, in order of preference; only the first present is read.
inline const std::vector<std::string> _SERATO_TABLES = {"asset", "history_entry"};
// Columns the loader selects, those present, in this order.
inline const std::vector<std::string> _SERATO_COLUMNS = {"file_name", "file_path", "portable_id", "bpm", "key",
                                                         "file_size", "location_id", "length_ms", "length_sec"};
// Location columns in the order they are tried.
inline const std::vector<std::string> kSeratoPathColumns = {"file_path", "portable_id", "file_name"};
inline constexpr const char* kSeratoLocationSuffix = "/_serato_/library/location.sqlite";

// master.sqlite, then root.sqlite (a fallback only: it can be a small decoy).
std::vector<fs::path> _serato_library_candidates();

// The first candidate when it exists, else the first later one that does.
// Absent or empty candidates mean the default ones.
std::optional<fs::path> discover_serato_store(const std::optional<std::vector<fs::path>>& candidates = std::nullopt);

// location_id -> mount root ("/Volumes/USB/", "E:/") from the `connection` table.
using LocationRoots = std::vector<std::pair<Value, std::string>>;
LocationRoots _serato_location_roots(sqlite3* connection, const std::vector<std::string>& tables);

// The audio file path of one track row, or absent.
std::optional<std::string> _serato_record_path(const Row& row, const LocationRoots& roots);

// (rows with a usable location, whether the track table has any row).
// Throws ConnectorProbeFailure "unsupported_schema" or StoreSqliteError.
std::pair<std::int64_t, bool> probe_serato_readiness(const fs::path& db_path);

// Every track with a location and a tempo or key, in row order.
std::vector<deckbridge::ConnectorRecord> load_serato_records(const fs::path& db_path);

}  // namespace deckshelf
