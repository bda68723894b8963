/*
 * Takes an event through three sinks in a fixed order: the telemetry queue, the job tracking and
 * last the log file. record_diagnostic_event drives this, and write_diagnostic_event stands in
 * front of it, turning away what the telemetry shaping refuses. On the file side append_line holds
 * one process-wide lock from the size check to the append, and trims in between when room is
 * needed. Failed folder and file steps throw DiagnosticsLogError, which record_diagnostic_event
 * turns into its returned text.
 */
#include "support/diagnostics_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/textfmt.hpp"
#include "support/job_tracking.hpp"
#include "support/privacy.hpp"
#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/telemetry_shaping.hpp"
#include "support/telemetry_state.hpp"
#include "support/unitext.hpp"

namespace diagnostics_log {
namespace {

// Serialises the size check, the trim and the append of every writer in the
// process: without it a line appended between another writer's read and its
// rename would be lost, and two trims could interleave.
std::mutex& log_writer_lock() {
  static std::mutex lock;
  return lock;
}

// Counts code points, not bytes, so the cut cannot split a multi-byte character: 81 two-byte
// letters (162 bytes) with max 80 come out as 80 letters (160 bytes).
std::string cut_chars(std::string_view text, std::size_t max) {
  std::u32string u = unitext::decode(text);
  if (u.size() <= max) return unitext::encode(u);
  u.resize(max);
  return unitext::encode(u);
}

std::int64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count, which is logged as 0.
  return ms < 0 ? 0 : ms;
}

// Keeps the tail of the log: read through the folder's handle, written to a
// fresh temporary and renamed over the log.
void trim_log(const private_files::Folder& folder, const std::string& name, const LogLimits& limits) {
  std::string content;
  if (auto f = private_files::read_whole(folder, name, content)) throw DiagnosticsLogError("read diagnostics log", f->text);
  // A view into content, which must stay alive and unchanged until replace_in returns. The caller
  // holds log_writer_lock().
  const std::string_view keep = surviving_tail(content, limits.surviving_tail);
  if (auto f = private_files::replace_in(folder, name, keep, false))
    throw DiagnosticsLogError("trim diagnostics log", f->text);
}

}  // namespace

// prefix is used twice, so it is copied: moving it into the first argument could empty it before
// the second is built.
DiagnosticsLogError::DiagnosticsLogError(std::string prefix, const std::string& message)
    : errors::Error(prefix, prefix + ": " + message) {}

std::filesystem::path diagnostics_dir(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) throw DiagnosticsLogError("diagnostics_dir", "application data folder unavailable");
  return app_data_dir / kDirName;
}

std::filesystem::path ensure_diagnostics_dir(const std::filesystem::path& app_data_dir) {
  auto dir = diagnostics_dir(app_data_dir);
  if (auto err = private_files::ensure_dir(dir)) throw DiagnosticsLogError("create diagnostics dir", *err);
  return dir;
}

std::string make_log_line(std::string_view category, std::string_view event, const nlohmann::json* details,
                          std::int64_t timestamp_unix_ms) {
  nlohmann::json line = nlohmann::json::object();  // keys in ascending byte order
  line["category"] = cut_chars(category, kCategoryChars);
  line["details"] = details ? privacy::redact_json_details(*details, 0) : nlohmann::json(nullptr);
  line["event"] = cut_chars(event, kEventChars);
  line["timestamp_unix_ms"] = timestamp_unix_ms;
  return textfmt::dump_json(line, textfmt::kCompactStyle);
}

std::string_view surviving_tail(std::string_view log, std::uint64_t tail) {
  if (log.size() <= tail) return log;
  const std::size_t start = log.size() - static_cast<std::size_t>(tail);
  // The search begins one byte early so that a tail starting exactly on a line keeps that line.
  // With the 9 bytes "aa\nbb\ncc\n" and tail 6, start is 3, the line feed at 2 is found and
  // "bb\ncc\n" stays. With tail 5 the search from 3 finds the one at 5 and only "cc\n" stays. The
  // early return above keeps start at 1 or more, so start - 1 cannot wrap.
  const std::size_t lf = log.find('\n', start - 1);
  if (lf == std::string_view::npos) return log.substr(log.size());
  return log.substr(lf + 1);
}

void append_line(const std::filesystem::path& log_path, std::string_view line, const LogLimits& limits) {
  std::lock_guard<std::mutex> guard(log_writer_lock());
  private_files::Folder folder;
  if (auto f = private_files::open_folder(log_path.parent_path(), folder, true))
    throw DiagnosticsLogError("open diagnostics log", f->text);
  const std::string name = log_path.filename().string();
  struct stat st {};
  // A missing log, or a name that is a link or no regular file, counts as 0 bytes.
  const std::uint64_t size = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                                 ? static_cast<std::uint64_t>(st.st_size)
                                 : 0;
  // The 1 is the line feed. The size is not checked again after the trim, so a line longer than
  // the threshold is still written whole.
  if (size + line.size() + 1 > limits.trim_threshold) trim_log(folder, name, limits);
  std::string whole(line);
  whole += '\n';  // line and line feed in one write
  if (auto f = private_files::append_in(folder, name, whole))
    throw DiagnosticsLogError(std::string_view(f->step) == "write" ? "write diagnostics log" : "open diagnostics log",
                              f->text);
}

std::optional<std::string> record_diagnostic_event(const std::filesystem::path& app_data_dir,
                                                   std::string_view category, std::string_view event,
                                                   const nlohmann::json* details, const LogLimits& limits) {
  // The telemetry copy: the export events' whitelist has no operation_id,
  // so it is removed from the copy; the log and the job tracking keep it.
  std::optional<nlohmann::json> copy;
  if (details) copy = *details;
  if (category == "export" && event.size() >= 11 && event.starts_with("export_set_") && copy && copy->is_object())
    copy->erase("operation_id");
  auto shaped = telemetry_shaping::classify_telemetry_event(category, event, std::move(copy));
  // A refusal by the shaping only keeps the event out of telemetry; it is still tracked and
  // logged.
  if (auto* ok = std::get_if<nlohmann::json>(&shaped))
    telemetry_state::queue_diagnostic_event(app_data_dir, event, std::move(*ok));

  {
    // The block releases the job state before the file work below.
    recent_jobs::LockedState state(app_data_dir);
    job_tracking::track_job_event(*state, category, event, details ? *details : nlohmann::json(nullptr),
                                  recent_jobs::now_unix_ms());
  }

  try {
    ensure_diagnostics_dir(app_data_dir);
    const auto log_path = diagnostics_dir(app_data_dir) / kLogFileName;
    append_line(log_path, make_log_line(category, event, details, now_unix_ms()), limits);
  } catch (const DiagnosticsLogError& e) {
    // By now telemetry and job tracking have had the event, so a log failure does not undo them.
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace diagnostics_log

namespace diagnostics_log {

std::optional<std::string> write_diagnostic_event(const std::filesystem::path& app_data_dir, std::string_view category,
                                                  std::string_view event, const nlohmann::json* details) {
  std::optional<nlohmann::json> given;
  if (details && !details->is_null()) given = *details;
  auto shaped = telemetry_shaping::classify_telemetry_event(category, event, std::move(given));
  // Returns before anything is queued, tracked or logged.
  if (auto* err = std::get_if<std::string>(&shaped)) return *err;
  const auto& clean = std::get<nlohmann::json>(shaped);
  return record_diagnostic_event(app_data_dir, category, event, &clean);
}

}  // namespace diagnostics_log
