// The recent jobs store: a short history of the last analyses, exports and
// set builds, and the last probe result of each DJ program, kept in memory in
// one process-wide DiagnosticsState under the diagnostics lock and persisted
// as "recent-jobs.json" in the diagnostics folder. Support requests name a
// failed job by its reference code; the front end asks for the code of the
// last failed job. Nothing here reports an error: a missing or invalid file
// gives an empty history, a failed write leaves the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace recent_jobs {

inline constexpr std::string_view kFileName = "recent-jobs.json";
inline constexpr std::size_t kMaxJobs = 10;
inline constexpr std::size_t kMaxStages = 8;
inline constexpr std::size_t kMaxPendingAnalyses = 4;
inline constexpr std::size_t kMaxEngineFailures = 4;
inline constexpr std::size_t kEngineFailureChars = 300;
inline constexpr std::uint64_t kFailedJobWindowMs = 600'000;  // 10 minutes

struct Stage {
  std::string name;
  std::uint64_t ms = 0;
  bool operator==(const Stage&) const = default;
};

struct RecentJob {
  std::optional<std::string> code;
  std::uint64_t at = 0;  // whole seconds since the epoch
  std::string kind;      // "analysis", "export" or "set"
  std::optional<std::string> mode;
  std::optional<std::uint32_t> stems;  // kept from the file, set by no writer
  std::optional<std::uint64_t> tracks;
  std::optional<std::string> device;  // kept from the file, set by no writer
  std::uint64_t duration_ms = 0;
  std::vector<Stage> stages;
  bool ok = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;
  // Memory only: when the job finished, ms since the epoch.
  std::optional<std::uint64_t> finished_ms;
};

struct ConnectorSeen {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> version;
  bool operator==(const ConnectorSeen&) const = default;
};

struct Persisted {
  std::vector<RecentJob> recent;
  std::map<std::string, ConnectorSeen> connectors;  // brand -> last probe, byte order
};

struct PendingAnalysis {
  std::optional<std::uint64_t> run_id;
  std::optional<std::uint64_t> tracks;
  std::string operation_id;
  std::string code;
  std::vector<Stage> stages;
  std::optional<std::string> source;
  std::uint64_t start = 0;  // whole seconds
};

struct PendingExport {
  std::string mode;
  std::uint64_t start_ms = 0;
  std::optional<std::string> operation_id;
};

struct EngineFailure {
  std::string operation_id;
  std::optional<std::string> detail;
};

struct DiagnosticsState {
  std::vector<RecentJob> recent;  // newest first
  std::map<std::string, ConnectorSeen> connectors;
  std::vector<PendingAnalysis> pending_analyses;  // oldest first
  std::optional<PendingExport> pending_export;
  std::vector<EngineFailure> engine_failures;  // oldest first
  bool stage_failure_recorded = false;
  bool loaded = false;
  // The application data folder the state belongs to (empty: memory only).
  std::filesystem::path app_data_dir;
};

// The diagnostics lock held over the process-wide state, loaded from
// "recent-jobs.json" of `app_data_dir` when not loaded yet (or loaded for
// another folder, which only tests do).
class LockedState {
 public:
  explicit LockedState(const std::filesystem::path& app_data_dir);
  DiagnosticsState& operator*() { return state_; }
  DiagnosticsState* operator->() { return &state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  DiagnosticsState& state_;
};

// Drops the in-memory state so that the next user loads the file again.
void reset_state_for_tests();

// The application data folder joined with "diagnostics/recent-jobs.json";
// nothing when the folder cannot be named (empty).
std::optional<std::filesystem::path> recent_jobs_path(const std::filesystem::path& app_data_dir);

Persisted read_recent_jobs(const std::optional<std::filesystem::path>& path);
Persisted parse_recent_jobs(std::string_view text);
nlohmann::ordered_json job_to_json(const RecentJob& job);
// The compact JSON text of the persisted part of the state.
std::string write_recent_jobs(const DiagnosticsState& state);
void save_recent_jobs(const DiagnosticsState& state);
void insert_recent_job(DiagnosticsState& state, RecentJob job);

// Eight upper-case hexadecimal digits from four random bytes.
std::string new_reference_code();
// The last eight ASCII letters and digits of `text`, upper-cased; nothing
// when it has none.
std::optional<std::string> short_reference_code(std::string_view text);

// For jobs made outside the event tracking: insert under the lock and save.
void push_recent_job(const std::filesystem::path& app_data_dir, RecentJob job);

// Keeps the scrubbed last 300 characters of an engine failure for the failed
// job of the same operation to pick up.
void record_engine_failure(const std::filesystem::path& app_data_dir, std::string_view operation_id,
                           std::string_view failure);

// The reference code of the newest failed, not cancelled job of `kind`
// ("analysis" or "export") that ended at most 10 minutes before `now_ms`;
// JSON null when there is none.
nlohmann::json last_failed_job_code(const std::filesystem::path& app_data_dir, std::string_view kind,
                                    std::uint64_t now_ms);
nlohmann::json last_failed_job_code(const std::filesystem::path& app_data_dir, std::string_view kind);

std::uint64_t now_unix_ms();

}  // namespace recent_jobs
