// The analysis cache database: one SQLite file in the application data folder
// holding per-field values (reused by later analyses) and per-track summaries.
// Every open brings an older file's schema up to date.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/sqlite_db.hpp"
#include "support/dj_words.hpp"

namespace analysis_cache {

inline constexpr const char* kFileName = "analysis_cache.db";
inline constexpr const char* kAnalyzerVersion = "v8";
inline constexpr int kBusyTimeoutMs = 5000;

// Failure of an open; what() is the full error text ("app_data_dir: ...",
// "mkdir app_data_dir: ...", "cache open failed: ..." for a file that is
// left as it is, "cache recovery failed: ..." when a new file in place of a
// damaged one cannot be opened either).
// `unkept` says where and why in the DJ's words.
class CacheOpenError : public errors::Error {
 public:
  CacheOpenError(std::string code, std::string message, dj_words::Unkept unkept = {})
      : errors::Error(std::move(code), std::move(message)), unkept_(std::move(unkept)) {}
  const dj_words::Unkept& unkept() const noexcept { return unkept_; }

 private:
  dj_words::Unkept unkept_;
};

// Gives the application data folder; throws (any std::exception) when the
// folder cannot be resolved, its message being the resolver's error text.
using AppDataDir = std::function<std::filesystem::path()>;

// Opens `analysis_cache.db` in the application data folder with its schema up
// to date. A file that SQLite reports as damaged or foreign is moved aside
// (with its journal companions) and a new database is created in its place;
// any other failure leaves the file where it is. Where the program cannot
// write the cache (a read-only disk, a folder or file of the superuser's)
// but can read it, it is opened read-only and `read_only_because`, when
// given, says why; a full disk keeps it open for writing, its writes then
// failing as the disk is.
sqlite_db::Connection open_analysis_cache(const AppDataDir& app_data_dir,
                                          std::optional<dj_words::Unkept>* read_only_because = nullptr);

// Where and why, in the DJ's words, for a failure of a cache (its open or a
// write) in the data folder `dir`: the file the rule refused, else the
// folder at fault.
dj_words::Unkept unkept_of(const sqlite_db::DbError& error, const std::filesystem::path& dir);

// Opens the file and brings its schema up to date; throws sqlite_db::DbError
// with the text of the first failing step.
sqlite_db::Connection connect_analysis_cache(const std::filesystem::path& path);

// The name a damaged file is moved to: the extension "db" replaced by
// "db.broken-<seconds>".
std::filesystem::path broken_name(const std::filesystem::path& path, long long unix_seconds);

// Moves a damaged file to its broken name, together with the "-journal",
// "-wal" and "-shm" companions SQLite keeps beside it. Failures are ignored.
void move_aside(const std::filesystem::path& path, long long unix_seconds);

}  // namespace analysis_cache
