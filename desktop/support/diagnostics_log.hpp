// The diagnostics event log: every desktop subsystem reports what support
// needs to know (start-up, analysis stages, exports, connector probes) as a
// category, an event name and optional details. Each event lets the job
// tracking follow analyses and exports, then becomes one compact JSON line,
// redacted by the privacy guards, in "zelto-key-diagnostics.jsonl". The file
// is kept at or below 5 MiB by cutting its oldest lines. Writers are
// serialised, so lines from several threads stay whole and a trim never drops
// a line that another thread appended meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace diagnostics_log {

inline constexpr std::string_view kDirName = "diagnostics";
inline constexpr std::string_view kLogFileName = "zelto-key-diagnostics.jsonl";
inline constexpr std::size_t kCategoryChars = 80;  // code points kept in the line
inline constexpr std::size_t kEventChars = 120;    // code points kept in the line
inline constexpr std::uint64_t kTrimThreshold = 5'242'880;  // bytes: trim when the log would pass it
inline constexpr std::uint64_t kSurvivingTail = 2'621'440;  // bytes: the most a trim leaves

// Size rules of the log; tests shrink them to trim often.
struct LogLimits {
  std::uint64_t trim_threshold = kTrimThreshold;
  std::uint64_t surviving_tail = kSurvivingTail;
};

// A failure of the folder or log steps; what() is the full text
// ("create diagnostics dir: ..."), code() its fixed prefix without ": ".
class DiagnosticsLogError : public errors::Error {
 public:
  DiagnosticsLogError(std::string prefix, const std::string& message);
};

// The application data folder joined with "diagnostics" (not created). An
// empty `app_data_dir` means the shell could not name it.
std::filesystem::path diagnostics_dir(const std::filesystem::path& app_data_dir);
// The same path after creating the folder and missing parents (0700).
std::filesystem::path ensure_diagnostics_dir(const std::filesystem::path& app_data_dir);

// One log line without its line feed: keys in byte order, compact UTF-8 JSON.
std::string make_log_line(std::string_view category, std::string_view event, const nlohmann::json* details,
                          std::int64_t timestamp_unix_ms);

// The part of a log that survives a trim: the bytes after the first line feed
// at or after index N - tail - 1, so at most `tail` bytes of whole lines.
std::string_view surviving_tail(std::string_view log, std::uint64_t tail);

// Appends `line` and a line feed to the log at `log_path`, trimming first when
// the log would pass the threshold (the surviving tail goes to a fresh
// temporary that is renamed over the log). The folder and the log follow
// the rule of private_files: a link there, or a folder of another user, is
// refused. Throws DiagnosticsLogError.
void append_line(const std::filesystem::path& log_path, std::string_view line, const LogLimits& limits = {});

// Records one event: a shaped copy queued for telemetry when diagnostics are
// on, job tracking, then the redacted line in the log. Returns
// the error text when the folder or the log cannot be written; callers inside
// the program ignore it, the front-end command passes it on. `details` is
// null when the caller has none.
std::optional<std::string> record_diagnostic_event(const std::filesystem::path& app_data_dir,
                                                   std::string_view category, std::string_view event,
                                                   const nlohmann::json* details, const LogLimits& limits = {});

// The front end's command: only whitelisted events with allowed, clean
// details are recorded, with their shaped details; JSON null details count
// as none. The reply is the refusal or the log's error text, else nothing
// (the command then answers null).
std::optional<std::string> write_diagnostic_event(const std::filesystem::path& app_data_dir, std::string_view category,
                                                  std::string_view event, const nlohmann::json* details);

}  // namespace diagnostics_log
