#include "analysis/engine_link.hpp"

#include <algorithm>

#include "engine_process/engine_jobs.hpp"
#include "support/support_errors.hpp"
#include "engine_process/engine_launch.hpp"
#include "shell/service_hooks.hpp"

namespace engine_link {
namespace fs = std::filesystem;

void EngineCommand::set_env(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + std::string(value));
}

fs::path locate_engine(app_handle::AppHandle& app) {
  const auto hooks = service_hooks::current();
  if (!hooks.locate_engine_program) throw LocateError("invalid_cli_path");
  try {
    return hooks.locate_engine_program(app);
  } catch (const std::exception& e) {
    throw LocateError(e.what());
  }
}

EngineCommand from_launch(engine_launch::EngineCommand command) {
  EngineCommand out{command.argv(), command.environment(), std::move(command.patch_copy)};
  return out;
}

EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<fs::path>& patch_dir) {
  const fs::path program = locate_engine(app);
  EngineCommand cmd = from_launch(engine_launch::engine_command(
      app, program, patch_dir ? std::optional<std::string>(patch_dir->string()) : std::nullopt));
  // These runs read and write the records of a whole library (some hundred
  // MB of parsed records for thousands of tracks); transparent huge pages
  // for the engine's heap spare it most of the page faults that filling so
  // much fresh memory costs. A C library without the setting ignores it,
  // and a value the user set is kept.
  const std::string_view tunables = "GLIBC_TUNABLES=";
  if (std::none_of(cmd.env.begin(), cmd.env.end(), [&](const std::string& e) { return e.starts_with(tunables); }))
    cmd.set_env("GLIBC_TUNABLES", kEngineTunables);
  return cmd;
}

subprocess::Result run_captured(const EngineCommand& cmd, std::optional<std::chrono::milliseconds> deadline) {
  return engine_jobs::run_registered(cmd.argv, cmd.env, deadline);
}

std::string engine_failure_message(app_handle::AppHandle& app, std::string_view area, std::string_view key,
                                   std::string_view stderr_text, bool exited, int exit_code,
                                   bool ended_by_program) {
  return engine_jobs::engine_failure_message(engine_jobs::data_dir_or_empty(app), area,
                                             key.empty() ? std::nullopt : std::optional<std::string>(key),
                                             stderr_text, exited, exit_code, ended_by_program);
}

void record_start_failure(app_handle::AppHandle& app, std::string_view key, std::string_view error) {
  const std::string message = "engine start failed: " + std::string(error);
  const fs::path dir = engine_jobs::data_dir_or_empty(app);
  if (dir.empty()) return;
  support_errors::record_support_error(dir, "analysis", message);
  if (!key.empty()) engine_jobs::record_engine_failure(dir, key, message);
}

std::string lossy_utf8(std::string_view bytes) { return engine_launch::lossy_text(bytes); }

}  // namespace engine_link
