/*
 * Starts the engine's preparation for one session and translates between the analysis control
 * slot, the run options and the shared prepare task. The engine command is built first, and a
 * failure there is logged and recorded before it is thrown. The run then works through three
 * callbacks that attach, poll and detach the child process. Errors leave as PrepareError, whose
 * text is the code the caller acts on.
 */
#include "prepare_run.hpp"

#include "analysis/analysis_control.hpp"
#include "analysis/event_stream.hpp"
#include "analysis/prepare_task.hpp"
#include "connectors/connector_policy.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "support/support_errors.hpp"

namespace prepare_run {
namespace {

using Json = nlohmann::json;

[[noreturn]] void start_failed(app_handle::AppHandle& app, const SessionPaths& session, const std::string& reason,
                               const std::string& code) {
  // The message goes to the support log and, under the session id, to the recorded engine
  // failures. The exception carries just the code.
  const std::string message = "engine start failed: " + reason;
  const auto dir = engine_jobs::data_dir_or_empty(app);
  support_errors::record_support_error(dir, "analysis", message);
  engine_jobs::record_engine_failure(dir, session.session_id, message);
  throw PrepareError(code);
}

}  // namespace

bool is_activity_event(const Json& line) { return event_stream::is_activity_event(line); }

std::chrono::milliseconds inactivity_limit(std::optional<std::int64_t> policy_seconds) {
  // A negative value is dropped before the cast, as -1 would otherwise become a huge unsigned
  // number. The range check itself is left to the connector policy.
  const auto s = policy_seconds && *policy_seconds >= 0
                     ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*policy_seconds))
                     : std::nullopt;
  return std::chrono::seconds(connector_policy::inactivity_limit_seconds(s));
}

std::optional<std::int64_t> policy_inactivity_seconds() {
  const auto t = connector_policy::policy_analysis_timeouts().inactivity_timeout_s;
  if (!t) return std::nullopt;
  return static_cast<std::int64_t>(*t);
}

Control slot_control(std::uint64_t run_token) {
  Control c;
  // Shared by the attach and detach callbacks, so copies of the Control still see the same pid.
  // Zero means that no child was registered.
  std::shared_ptr<pid_t> child = std::make_shared<pid_t>(0);
  c.attach_child = [run_token, child](pid_t pid) -> std::optional<std::string> {
    // Token 0 stands for no run, so nothing is registered under it.
    if (run_token == 0) return std::string("analysis_session_stale");
    auto code = analysis_control::register_engine_child(run_token, pid);
    if (!code) *child = pid;
    return code;
  };
  // For run 77 the flag counts while the slot still carries token 77, or when it is idle after the
  // cancel. A cancelled slot that is busy with run 78 does not stop run 77. If the slot cannot be
  // read, the answer is false and the run goes on.
  c.cancelled = [run_token] {
    bool cancelled = false;
    try {
      analysis_control::with_slot(
          // A cancel clears the slot of its run and keeps only the flag.
          [&](analysis_control::Slot& slot) {
            cancelled = slot.cancelled &&
                        (slot.run_token == run_token || slot.phase == analysis_control::Phase::Idle);
          });
    } catch (const std::exception&) {
    }
    return cancelled;
  };
  c.detach_child = [run_token, child] {
    // A child that was refused at attach was never stored, so there is nothing to take out.
    if (*child != 0) analysis_control::unregister_engine_child(run_token, *child);
  };
  return c;
}

Json run_prepare_engine(app_handle::AppHandle& app, const SessionPaths& session,
                        const std::optional<std::string>& patch_folder, const Control& control,
                        const Options& options) {
  engine_launch::EngineCommand cmd;
  try {
    cmd = engine_launch::engine_command(app, patch_folder);
  } catch (const engine_location::LocationError& e) {
    start_failed(app, session, e.what(), e.what());
  }
  prepare_task::EngineRunControl run_control;
  run_control.attach = control.attach_child;
  // The pid is not passed on, because slot_control remembers the one it registered. The lambda
  // refers to the caller's control, which must stay alive for the whole run.
  run_control.detach = [&](pid_t) { control.detach_child(); };
  run_control.cancelled = control.cancelled;
  prepare_task::EngineRunOptions run_options;
  run_options.inactivity = options.inactivity;
  run_options.kill_grace = options.terminate_grace;
  try {
    return prepare_task::run_prepare_command(app, engine_link::from_launch(std::move(cmd)),
                                             {session.session_id, session.request, session.output}, run_control,
                                             run_options);
  } catch (const errors::Error& e) {
    // The error's text is taken over as the code. Nothing is logged at this point, unlike a
    // failure to locate the engine.
    throw PrepareError(e.what());
  }
}

Json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run_token, const SessionPaths& session,
                        const std::optional<std::string>& patch_folder) {
  return run_prepare_engine(app, session, patch_folder, slot_control(run_token));
}

}  // namespace prepare_run
