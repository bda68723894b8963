// Probes of the machine for the system report: operating system and
// processor facts, graphics adapters and the free space of a volume, each
// read from the system's command-line tools through a runner that never lets
// a hanging tool block the report (5-second deadline, then the tool is killed;
// output counts only after a clean exit). The builders that turn command
// output into facts are separate so that every rule can be checked on text.
//
// This build runs on Linux, which has no sw_vers, no macOS sysctl keys and no
// system_profiler: a small layer answers those three commands from uname,
// /etc/os-release, /proc/cpuinfo and /proc/meminfo in the same output form
// (adapters are not known there, so the adapter list is empty). df is run
// for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine_facts {

inline constexpr std::chrono::milliseconds kProbeDeadline{5'000};

// The trimmed standard output of a command that exited with status 0, else
// nothing (not started, non-zero exit, killed at the deadline).
std::optional<std::string> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds deadline = kProbeDeadline);

// How a probe runs one command; tests replace it.
using Runner = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
// The default: the platform layer above, or the real command.
Runner default_runner();

// MachineFacts as compact JSON text, from the three command outputs.
std::optional<std::string> machine_facts_from(std::string_view os_name, const std::optional<std::string>& product_version,
                                              const std::optional<std::string>& build_version,
                                              const std::optional<std::string>& sysctl_output);
// The adapter list as compact JSON text, from system_profiler's JSON output.
std::optional<std::string> gpus_from(const std::optional<std::string>& profiler_output);
// Bytes available from `df -k` output (second line, fourth field).
std::optional<std::uint64_t> free_bytes_from_df(std::string_view df_output);
// "<number> GB|MB" in bytes.
std::optional<std::uint64_t> vram_bytes_from(std::string_view text);

std::optional<std::string> probe_machine_facts(const Runner& run = default_runner());
std::optional<std::string> probe_gpus(const Runner& run = default_runner());
std::optional<std::uint64_t> probe_free_disk_bytes(const std::optional<std::filesystem::path>& folder,
                                                   const Runner& run = default_runner());

}  // namespace machine_facts
