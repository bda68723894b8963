// A short trace of every finished or failed engine-backed job for support:
// the job entry of the recent jobs history, the record of an export that
// failed before the engine ran, the coarse class of a failed export's error
// in the diagnostics log, and two small rules of the export command (which
// formats write a file, which characters an export name may not hold).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/recent_jobs.hpp"

namespace job_records {

// One job entry: kind as given, mode reduced to a label, duration in whole
// ms, ok without an error; with an error, its label (or "other") as
// error_code and, when the error is not a label, its scrubbed text.
recent_jobs::RecentJob new_recent_job(std::string_view kind, std::string_view mode, std::optional<std::uint64_t> tracks,
                                      std::chrono::nanoseconds duration, const std::optional<std::string>& error);

// Puts the job first in the history (at most 10) and rewrites the file;
// file problems are ignored.
void store_recent_job(const std::filesystem::path& app_data_dir, recent_jobs::RecentJob job);

struct ExportContext {
  std::filesystem::path app_data_dir;
  std::string format;
  std::chrono::steady_clock::time_point started;
  std::string operation_id;
};

// Stores the failed export's job (reference code from the operation id) and
// returns `error` unchanged.
std::string record_failed_export(const ExportContext& ctx, std::string error, std::string_view error_code);

// The coarse class of an export error code ("cancelled", "timeout",
// "spawn_failed", ..., "unknown").
std::string export_error_class(std::string_view error_code);
// Records "export_set_failed" with that class and returns `error_code`.
std::string export_failure_class(const ExportContext& ctx, std::string error_code);

// False only for the formats that write into a DJ program's own library.
bool is_file_export_format(std::string_view format);
// Control characters and < > : " / \ | ? *.
bool is_forbidden_name_char(char32_t c);

}  // namespace job_records
