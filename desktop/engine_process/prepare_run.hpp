// The preparation run of an analysis (its phase A on the engine's side): the
// engine's `prepare-analysis` sub-command over the session's request file,
// started from the engine layer's own command (the engine located in the
// resources). The run itself is the analysis orchestration's
// (prepare_task::run_prepare_command): it relays the engine's progress lines
// to the front end, watches the engine for inactivity, lets a cancellation
// stop it through the analysis control slot, and returns the summary of the
// engine's last "prepared" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "shell/app_handle.hpp"

namespace prepare_run {

// After a termination, how long the engine has before its group is killed.
inline constexpr std::chrono::milliseconds kTerminateGrace = std::chrono::seconds(5);
inline constexpr std::string_view kProgressEvent = "analysis-preparation-progress";
inline constexpr std::string_view kSummarySchema = "zelto.prepared-summary@1";

// A failed run; what() is the code ("analysis_prepare_inactivity_timeout",
// "prepared_contract_invalid", a failure class, ...).
class PrepareError : public errors::Error {
 public:
  explicit PrepareError(const std::string& code) : errors::Error(code) {}
};

struct SessionPaths {
  std::string session_id;           // 32 lower-case hexadecimal digits
  std::filesystem::path request;    // request.json
  std::filesystem::path output;     // prepared.json
};

// The analysis control slot as the run uses it.
struct Control {
  // Puts the started child into the slot when the slot still holds this
  // run; otherwise the code ("analysis_session_stale",
  // "analysis_control_unavailable").
  std::function<std::optional<std::string>(pid_t pid)> attach_child;
  // True once the user has cancelled this run.
  std::function<bool()> cancelled;
  // Takes the child out of the slot again (when it is still this run's).
  std::function<void()> detach_child;
};
// The slot of analysis_control for the run with this token.
Control slot_control(std::uint64_t run_token);

// The inactivity limit: the policy's value when it lies from 60 to 3,600 s,
// else 360 s.
std::chrono::milliseconds inactivity_limit(std::optional<std::int64_t> policy_seconds);
// The policy's value, from the connector policy in force.
std::optional<std::int64_t> policy_inactivity_seconds();

// True for a JSON object whose "event" is one of the activity events.
bool is_activity_event(const nlohmann::json& line);

struct Options {
  // Replaces the limit from the policy (tests).
  std::optional<std::chrono::milliseconds> inactivity;
  std::chrono::milliseconds terminate_grace = kTerminateGrace;
};

// Runs the preparation. Returns the summary object without its "tracks";
// throws PrepareError with the code, or the location error's text for an
// engine that cannot be located. A cancellation by the user ends the run
// with "analysis_cancelled" and records no engine failure.
nlohmann::json run_prepare_engine(app_handle::AppHandle& app, const SessionPaths& session,
                                  const std::optional<std::string>& patch_folder, const Control& control,
                                  const Options& options = {});
// The same with the analysis control slot of the run with this token.
nlohmann::json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run_token, const SessionPaths& session,
                                  const std::optional<std::string>& patch_folder);

}  // namespace prepare_run
