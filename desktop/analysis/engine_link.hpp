// How the analysis and sources commands reach the engine program, over the
// engine process layer: the engine's command as plain argument and
// environment lists, captured runs with their own deadline whose child is
// held in the child registry while it runs, and the failure records of a
// run that did not start.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/subprocess.hpp"
#include "engine_process/engine_launch.hpp"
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
  // The run's private copy of the connector patch; keep the command until
  // the run ends.
  std::shared_ptr<const void> patch_copy;
  void set_env(std::string_view name, std::string_view value);
};
// The engine layer's command in this form.
EngineCommand from_launch(engine_launch::EngineCommand command);

// The located engine program. Throws LocateError.
std::filesystem::path locate_engine(app_handle::AppHandle& app);

// The C library settings of these engine runs: transparent huge pages for
// the heap (GLIBC_TUNABLES, unless the environment sets it already).
inline constexpr std::string_view kEngineTunables = "glibc.malloc.hugetlb=1";

// The engine layer's command for the located engine, with the patch folder
// in ZELTO_CONNECTOR_PATCH_DIR (removed when none; the installed patch
// becomes a freshly verified private copy) and kEngineTunables. Throws
// LocateError.
EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<std::filesystem::path>& patch_dir);

// Runs the command to its end, or kills its group at the deadline.
// Throws subprocess::SpawnError when it cannot be started.
subprocess::Result run_captured(const EngineCommand& cmd, std::optional<std::chrono::milliseconds> deadline);

// Classifies a failed engine run and records it (support errors, and the
// recent engine failures under `key`). Returns the class; a run the
// program ended itself records nothing (engine_jobs::engine_failure_message).
std::string engine_failure_message(app_handle::AppHandle& app, std::string_view area, std::string_view key,
                                   std::string_view stderr_text, bool exited, int exit_code,
                                   bool ended_by_program);

// Records "engine start failed: <error>" for a run that could not start.
void record_start_failure(app_handle::AppHandle& app, std::string_view key, std::string_view error);

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace engine_link
