// How the analysis and sources commands reach the engine program: its
// command (program, environment with the connector patch folder and the
// decoder's folder first on PATH), short captured runs with a deadline, and
// the request files of short jobs, written into a private folder of the
// process (mode 0700) under random names with an exclusive create, so that
// no other user can read, replace or pre-place them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/subprocess.hpp"
#include "shell/app_handle.hpp"

namespace engine_link {

// The engine program cannot be located; the text is the locator's error.
class LocateError : public errors::Error {
 public:
  explicit LocateError(const std::string& text) : errors::Error(text) {}
};

struct EngineCommand {
  std::vector<std::string> argv;  // program first, then the arguments
  std::vector<std::string> env;   // the child's whole environment
  void set_env(std::string_view name, std::string_view value);
};

// The located engine program. Throws LocateError.
std::filesystem::path locate_engine(app_handle::AppHandle& app);

// The engine's command with the patch folder in ZELTO_CONNECTOR_PATCH_DIR
// (removed when none). Throws LocateError.
EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<std::filesystem::path>& patch_dir);

// Runs the command to its end, or kills its group at the deadline.
// Throws subprocess::SpawnError when it cannot be started.
subprocess::Result run_captured(const EngineCommand& cmd, std::optional<std::chrono::milliseconds> deadline);

// Writes `content` into a new file of the process's private request folder;
// the name begins with `prefix` and ends with random hexadecimal digits and
// ".json". Throws errors::Error("write_failed", system text) on failure.
std::filesystem::path write_private_request(std::string_view prefix, std::string_view content);

// The private request folder (created on first use, mode 0700).
std::filesystem::path private_request_dir();

// The failure class of an engine's error text: "out_of_memory",
// "disk_full", "permission_denied", "not_found", else "engine_crashed".
std::string classify_engine_error(std::string_view text);

// Classifies a failed engine run and records "<class> (exit <code or ->)"
// with the error text in the support errors and, under `key`, in the recent
// engine failures. Returns the class.
std::string engine_failure_message(app_handle::AppHandle& app, std::string_view area, std::string_view key,
                                   std::string_view stderr_text, bool exited, int exit_code);

// Records "engine start failed: <error>" for a run that could not start.
void record_start_failure(app_handle::AppHandle& app, std::string_view key, std::string_view error);

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace engine_link
