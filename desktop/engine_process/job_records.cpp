/*
 * Turns the outcome of a job into a history entry and reduces free error text to short labels
 * before it is kept. A failed export passes through new_recent_job and store_recent_job, while its
 * coarse class goes to the diagnostics log by a separate call. Both export recorders hand their
 * error text back unchanged, so a caller can record and return in one expression.
 */
#include "job_records.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "support/diagnostics_log.hpp"
#include "support/job_tracking.hpp"
#include "support/scrub.hpp"
#include "support/unitext.hpp"

namespace job_records {

recent_jobs::RecentJob new_recent_job(std::string_view kind, std::string_view mode, std::optional<std::uint64_t> tracks,
                                      std::chrono::nanoseconds duration, const std::optional<std::string>& error) {
  recent_jobs::RecentJob job;
  // One clock reading feeds both the start of the entry in seconds and finished_ms, so the two
  // cannot disagree.
  const std::uint64_t now_ms = recent_jobs::now_unix_ms();
  job.at = now_ms / 1000;
  job.kind = std::string(kind);
  job.mode = job_tracking::detail_label_or_other(mode);
  job.tracks = tracks;
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1. A negative duration gives 0 instead of
  // wrapping to a huge unsigned value.
  job.duration_ms = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count() / 1'000'000) : 0;
  job.ok = !error.has_value();
  if (error) {
    job.error_code = job_tracking::event_label_or_other(*error);
    // The label function leaves a proper label as it is, so a changed text means free text. Only
    // then is a detail kept, and only after scrubbing.
    const bool is_label = *job.error_code == *error;
    if (!is_label) job.error_detail = scrub::scrub_report_text(*error);
  }
  job.finished_ms = now_ms;
  return job;
}

void store_recent_job(const std::filesystem::path& app_data_dir, recent_jobs::RecentJob job) {
  try {
    recent_jobs::push_recent_job(app_data_dir, std::move(job));
  } catch (const std::exception&) {
    // The history never fails a job.
  }
}

// Only error_code reaches the history; the full error text is just passed through to the caller.
// The format takes the place of the mode, and there is no track count.
std::string record_failed_export(const ExportContext& ctx, std::string error, std::string_view error_code) {
  const auto elapsed = std::chrono::steady_clock::now() - ctx.started;
  auto job = new_recent_job("export", ctx.format, std::nullopt,
                            std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(elapsed)),
                            std::string(error_code));
  job.code = recent_jobs::short_reference_code(ctx.operation_id);
  store_recent_job(ctx.app_data_dir, std::move(job));
  return error;
}

std::string export_error_class(std::string_view code) {
  // Whole codes are compared first, with case. Without this step "invalid_cli_path" would fall
  // into "invalid_input", and "not_found" would end as "unknown" because the fragment below has a
  // space.
  static const char* const kExact[] = {"disk_full",      "not_found",        "out_of_memory",
                                       "engine_crashed", "invalid_cli_path", "permission_denied"};
  for (const char* e : kExact)
    if (code == e) return e;
  struct Row {
    const char* cls;
    std::initializer_list<std::string_view> fragments;
  };
  // The first row with a matching fragment wins, so the order matters: "Invalid JSON" is a
  // "parse_error" because that row stands before "invalid", and "export aborted" is "cancelled".
  static const Row kRows[] = {
      {"cancelled", {"cancel", "abort"}},
      {"timeout", {"timeout"}},
      {"spawn_failed", {"spawn", "python", "sidecar", "exec"}},
      {"permission_denied", {"permission", "denied", "unauthorized", "access is"}},
      {"not_found", {"not found", "enoent"}},
      {"network_error", {"network", "fetch", "offline"}},
      {"parse_error", {"parse", "json", "syntax"}},
      {"invalid_input", {"invalid", "unsupported", "bad"}},
      {"export_failed", {"export"}},
  };
  const std::string lower = unitext::encode(unitext::lower(unitext::decode(code)));
  for (const Row& row : kRows)
    for (std::string_view f : row.fragments)
      if (lower.find(f) != std::string::npos) return row.cls;
  return "unknown";
}

// The log gets the class only, never the code itself. Whether the event could be recorded makes no
// difference to the caller.
std::string export_failure_class(const ExportContext& ctx, std::string error_code) {
  const nlohmann::json details = {
      {"operation_id", ctx.operation_id}, {"format", ctx.format}, {"error", export_error_class(error_code)}};
  (void)diagnostics_log::record_diagnostic_event(ctx.app_data_dir, "export", "export_set_failed", &details);
  return error_code;
}

// A format not named here counts as a file export, so a new library format has to be added.
bool is_file_export_format(std::string_view format) {
  return format != "djay" && format != "serato" && format != "djay-playlist" && format != "rekordbox-playlist";
}

bool is_forbidden_name_char(char32_t c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return false;
  }
}

}  // namespace job_records
