// The system report: one JSON object describing the machine (system,
// processor, memory, graphics, free space) and the program's state (engine
// present, connector patch, DJ programs seen, analysis cache size, consents,
// last jobs), built afresh whenever support material is assembled. Every
// free text from the system is redacted, every job error scrubbed, and the
// whole report kept to 16,384 bytes of compact JSON where it can be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace system_report {

inline constexpr std::size_t kReportLimitBytes = 16'384;
inline constexpr std::size_t kReportTextChars = 120;
inline constexpr std::uint64_t kMaxAdapterRam = 4'293'918'719;  // 4 GiB minus 1 MiB, minus one byte

// What the report takes from the rest of the program and the machine; each
// defaults to the real source, tests replace them.
struct Sources {
  // The engine program's path, or nothing when it cannot be located.
  std::function<std::optional<std::filesystem::path>()> locate_engine;
  // The sequence number of the active connector patch, if any.
  std::function<std::optional<std::uint64_t>()> connector_patch_seq;
  std::function<std::optional<std::string>()> machine_facts;
  std::function<std::optional<std::string>()> gpus;
  std::function<std::optional<std::uint64_t>(const std::optional<std::filesystem::path>&)> free_disk_bytes;
  std::function<std::uint64_t()> now_ms;
};
Sources default_sources();

// Lenient reading of counts: unsigned integers, non-negative floats
// (truncated, saturating) and decimal texts with an optional "+".
std::optional<std::uint64_t> json_value_as_u64(const nlohmann::json* value);
// A string trimmed, redacted and cut to 120 characters; null otherwise.
nlohmann::json report_text_value(const nlohmann::json* value);
std::size_t report_json_length(const nlohmann::json& value);
// Drops jobs, then adapters and DJ programs, then most of `runtime` until
// the report fits.
void apply_size_limit(nlohmann::json& report);

// Collects the report; blocks while the probes run (run it on a worker).
nlohmann::json collect_system_report(const std::filesystem::path& app_data_dir, const Sources& sources);
nlohmann::json collect_system_report(const std::filesystem::path& app_data_dir);

}  // namespace system_report
