// The support error log: when a job fails (an engine run of an analysis, a
// set build, an export, the start of the AI-client bridge) the failing code
// records one scrubbed line in "support-errors.json" in the application data
// folder, which keeps the last 20. Lines are scrubbed again when read, since
// they are shown to the user and attached to support requests. Nothing here
// reports an error: a missing or invalid file reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support_errors {

inline constexpr std::string_view kFileName = "support-errors.json";
inline constexpr std::size_t kMaxLines = 20;
inline constexpr std::size_t kMaxLineChars = 1000;  // code points of prefix plus detail

// The application data folder joined with the file name; nothing when the
// folder cannot be named (an empty `app_data_dir`).
std::optional<std::filesystem::path> support_errors_path(const std::filesystem::path& app_data_dir);

// Scrubs `detail`, prefixes "[<UTC time>] <kind>: " and appends the line,
// keeping the last 20. A detail that scrubs to nothing records nothing.
void record_support_error(const std::filesystem::path& app_data_dir, std::string_view kind, std::string_view detail);

// The stored lines, oldest first; empty for a missing or invalid file.
std::vector<std::string> read_support_errors(const std::filesystem::path& path);

// The stored lines re-scrubbed, lines that come out empty left out.
std::vector<std::string> recent_support_errors(const std::filesystem::path& app_data_dir);

// One stored line scrubbed again; the "[time] kind: " prefix is kept when it
// has the stored form.
std::string rescrub_support_line(std::string_view line);

// The last `max_chars` code points of `text` (all of it when shorter).
std::string sanitize_error_detail(std::string_view text, std::size_t max_chars);

// "YYYY-MM-DD hh:mm:ssZ" in UTC for whole seconds since the Unix epoch.
std::string format_utc_timestamp(std::int64_t unix_seconds);

}  // namespace support_errors
