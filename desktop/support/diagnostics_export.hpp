// What the program knows about its own health: `diagnostics_status` (where
// the diagnostics log lies, whether it exists, its size, and the telemetry
// status: store readable, queue lengths, diagnostics consent, last upload),
// and the diagnostics export, one plain-text file for support holding the
// same facts, every log line passed again through the privacy guards, and
// the device data section with the system report and recent support errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace diagnostics_export {

struct DiagnosticsStatus {
  nlohmann::json telemetry;  // delivery, diagnostics_enabled, queued_*, store_available
  std::filesystem::path diagnostics_dir;
  std::filesystem::path log_path;
  bool log_exists = false;
  std::uint64_t log_size_bytes = 0;
};

// A failure of the folder steps or of writing the export; what() is the
// command's error text.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DiagnosticsStatus diagnostics_status(const std::filesystem::path& app_data_dir);
// The command's reply: telemetry, diagnostics_dir, log_path, log_exists,
// log_size_bytes in that order. Throws ExportError.
nlohmann::ordered_json get_diagnostics_info(const std::filesystem::path& app_data_dir);

// Writes "zelto-key-diagnostics-<ms>.txt" into `target_folder` (or the
// diagnostics folder when it is absent or blank) and answers {path,
// log_size_bytes: the bytes of the log it read, or null when it read none}. Throws ExportError. `collect_report` replaces the system
// report collector (tests).
nlohmann::ordered_json export_diagnostics(
    const std::filesystem::path& app_data_dir, const std::optional<std::string>& target_folder,
    const std::function<nlohmann::json(const std::filesystem::path&)>& collect_report = {});

}  // namespace diagnostics_export
