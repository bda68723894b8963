#include "support/diagnostics_export.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dj_permissions.hpp"
#include "core/textfmt.hpp"
#include "shell/own_folders.hpp"
#include "support/device_section.hpp"
#include "support/diagnostics_log.hpp"
#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/support_errors.hpp"
#include "support/system_report.hpp"
#include "support/telemetry.hpp"
#include "support/telemetry_state.hpp"
#include "support/unitext.hpp"

namespace diagnostics_export {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::filesystem::path folder_or_throw(const std::function<std::filesystem::path()>& f) {
  try {
    return f();
  } catch (const diagnostics_log::DiagnosticsLogError& e) {
    throw ExportError(e.what());
  }
}

// The size of the program's own file at `p`; nothing for what is not one
// (missing, a link, another user's file), whose size is not the log's.
std::optional<std::uint64_t> own_size_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || private_files::own_file_problem(st)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Decoding replaces invalid bytes, so only valid UTF-8 survives a round trip.
bool valid_utf8(const std::string& s) { return unitext::encode(unitext::decode(s)) == s; }

std::string os_error(int err) { return std::strerror(err); }

// Names an export tries in a folder the DJ chose: "<stem>.txt", then
// "<stem>-2.txt" and on.
constexpr int kNameTries = 100;

}  // namespace

DiagnosticsStatus diagnostics_status(const std::filesystem::path& app_data_dir) {
  DiagnosticsStatus s;
  s.diagnostics_dir = folder_or_throw([&] { return diagnostics_log::ensure_diagnostics_dir(app_data_dir); });
  s.log_path = folder_or_throw([&] { return diagnostics_log::diagnostics_dir(app_data_dir); }) /
               diagnostics_log::kLogFileName;
  if (const auto size = own_size_of(s.log_path)) {
    s.log_exists = true;
    s.log_size_bytes = *size;
  }
  json telemetry = json::object();
  telemetry["delivery"] = telemetry::delivery_json(telemetry::delivery_status());
  try {
    const auto state = telemetry_state::snapshot_telemetry_state(app_data_dir);
    telemetry["queued_usage"] = state.events.size();
    telemetry["queued_diagnostics"] = state.diagnostic_events.size();
    telemetry["diagnostics_enabled"] = state.diagnostics_enabled;
    telemetry["store_available"] = true;
  } catch (const std::exception&) {
    telemetry["queued_usage"] = nullptr;
    telemetry["queued_diagnostics"] = nullptr;
    telemetry["diagnostics_enabled"] = nullptr;
    telemetry["store_available"] = false;
  }
  s.telemetry = std::move(telemetry);
  return s;
}

ordered_json get_diagnostics_info(const std::filesystem::path& app_data_dir) {
  const auto s = diagnostics_status(app_data_dir);
  ordered_json out = ordered_json::object();
  out["telemetry"] = ordered_json(s.telemetry);
  out["diagnostics_dir"] = unitext::encode(unitext::decode(s.diagnostics_dir.string()));
  out["log_path"] = unitext::encode(unitext::decode(s.log_path.string()));
  out["log_exists"] = s.log_exists;
  out["log_size_bytes"] = s.log_size_bytes;
  return out;
}

ordered_json export_diagnostics(const std::filesystem::path& app_data_dir,
                                const std::optional<std::string>& target_folder,
                                const std::function<json(const std::filesystem::path&)>& collect_report) {
  auto work = std::async(std::launch::async, [&]() -> ordered_json {
    const DiagnosticsStatus status = diagnostics_status(app_data_dir);
    // In a folder the DJ chose the file is the DJ's, with the DJ's
    // permissions; by default it stays among the program's private files.
    const bool chosen = target_folder && !textfmt::strip(*target_folder).empty();
    const std::filesystem::path target =
        chosen ? std::filesystem::path(*target_folder)
               : folder_or_throw([&] { return diagnostics_log::ensure_diagnostics_dir(app_data_dir); });
    // A folder the DJ chose inside the program's own would be emptied or
    // changed by the program later: refused before anything is made there.
    if (chosen)
      if (auto refusal = own_folders::destination_refusal(target, app_data_dir)) throw ExportError(*refusal);
    if (chosen)
      if (const std::error_code ec = dj_permissions::make_folders(target))
        throw ExportError("create export dir: " + ec.message());
    const std::string stem = "zelto-key-diagnostics-" + std::to_string(recent_jobs::now_unix_ms());
    std::string file_name = stem + ".txt";

    // The log is read as one of the program's own files: what stands at its
    // name that is not (another user's file, a link) is not read, and its
    // size is not the log's.
    const auto log = private_files::read_own_file(status.log_path);
    std::string text;
    text += "Zelto Key Diagnostics Export\n";
    text += std::string(28, '=') + "\n";
    text += "export_timestamp_unix_ms: " + std::to_string(recent_jobs::now_unix_ms()) + "\n";
    text += "app_version: " + std::string(telemetry_state::kAppVersion) + "\n";
    text += "os: " + std::string(telemetry_state::kPlatform) + "\n";
    text += "arch: " + std::string(kArch) + "\n";
    text += std::string("log_exists: ") + (status.log_exists ? "true" : "false") + "\n";
    text += "log_size_bytes: " + (log ? std::to_string(log->size()) : std::string("none")) + "\n";
    text += "telemetry_delivery: " + textfmt::dump_json(status.telemetry, textfmt::kCompactStyle) + "\n";
    text += "\nEvents (JSONL)\n" + std::string(14, '-') + "\n";

    std::vector<std::string> rendered;
    if (log && valid_utf8(*log)) {
      std::size_t start = 0;
      while (start < log->size()) {
        const std::size_t nl = log->find('\n', start);
        std::string line = log->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        rendered.push_back(device_section::render_event_line(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    for (std::size_t i = 0; i < rendered.size(); ++i) text += (i ? "\n" : "") + rendered[i];
    text += "\n";
    const json report =
        collect_report ? collect_report(app_data_dir) : system_report::collect_system_report(app_data_dir);
    text += device_section::render_device_section(report, support_errors::recent_support_errors(app_data_dir));

    if (chosen) {
      // The folder is opened once and checked by that handle, and the file
      // is made through it: what was checked is what is written into.
      const own_folders::Opened dest =
          own_folders::open_destination(target, own_folders::program_folders(app_data_dir));
      if (dest.refusal) throw ExportError(*dest.refusal);
      if (!dest.folder) throw ExportError("write diagnostics export: " + os_error(dest.error));
      const int dir = dest.folder->fd();
      // The DJ's file, with the DJ's permissions, made new: whatever is at
      // its name already (in a folder others may add to, another user's
      // second name of a file of the DJ's) is never written through; the
      // next free name is taken instead.
      int fd = -1;
      for (int n = 1; fd < 0 && n <= kNameTries; ++n) {
        if (n > 1) file_name = stem + "-" + std::to_string(n) + ".txt";
        fd = ::openat(dir, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      dj_permissions::kFileDefault);
        if (fd < 0 && errno != EEXIST) throw ExportError("write diagnostics export: " + os_error(errno));
      }
      if (fd < 0)
        throw ExportError("write diagnostics export: " + target.string() + " already holds " + stem + ".txt and " +
                          std::to_string(kNameTries - 1) + " names after it");
      int err = dj_permissions::set_mode(fd, dj_permissions::file_mode());
      const bool ok = err == 0 && private_files::write_all(fd, text);
      if (!ok && err == 0) err = errno;
      ::close(fd);
      if (!ok) throw ExportError("write diagnostics export: " + os_error(err));
      // Answered by its path: a folder that path no longer leads to keeps nothing.
      if (!dest.folder->still_at(target)) {
        ::unlinkat(dir, file_name.c_str(), 0);
        throw ExportError(std::string(folder_identity::kChangedMessage));
      }
    } else if (const auto failure = private_files::write_file(target / file_name, text)) {
      // Among the program's private files, by their rule.
      throw ExportError("write diagnostics export: " + failure->text);
    }

    ordered_json out = ordered_json::object();
    out["path"] = unitext::encode(unitext::decode((target / file_name).string()));
    out["log_size_bytes"] = log ? json(log->size()) : json(nullptr);
    return out;
  });
  try {
    return work.get();
  } catch (const ExportError&) {
    throw;
  } catch (...) {
    throw ExportError("write diagnostics export: task failed");
  }
}

}  // namespace diagnostics_export
