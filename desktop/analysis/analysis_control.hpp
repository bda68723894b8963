// The analysis control slot: the one analysis in progress (its session
// folder, the prepared session that awaits the user's consent with its
// expiry, the engine child running for it, its run token and a cancellation
// mark), under one process-wide lock. A holder that fails while holding the
// lock leaves it poisoned, and every operation then refuses with
// "analysis_control_unavailable". The session folders live in
// "analysis-sessions" in the application data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "engine_process/child_handle.hpp"

namespace analysis_control {

inline constexpr std::string_view kSessionsDirName = "analysis-sessions";

// A refusal with its code as the text ("prepared_session_stale", ...).
class ControlError : public errors::Error {
 public:
  explicit ControlError(const std::string& code) : errors::Error(code) {}
};

struct Session {
  std::string id;  // 32 lower-case hexadecimal digits
  std::filesystem::path folder;
  // Set while the prepared session awaits consent: expiry in ms since 1970.
  std::optional<std::int64_t> consent_expires_at_ms;
};

struct Slot {
  std::optional<Session> session;
  child_handle::ChildHandle child;  // the engine child of the analysis, if any
  std::uint64_t run_token = 0;
  bool cancelled = false;
};

// Runs `fn` with the slot under its lock. Throws ControlError
// ("analysis_control_unavailable") when the lock is poisoned; an exception
// that leaves `fn` poisons it.
void with_slot(const std::function<void(Slot&)>& fn);

// Test hooks: the clock (ms since 1970) and poisoning.
using Clock = std::function<std::int64_t()>;
void set_clock_for_tests(Clock clock);
void poison_for_tests(bool poisoned);
std::int64_t now_ms();

// True for exactly 32 characters of 0-9 and a-f.
bool is_session_id(std::string_view id);

// With the lock held: deletes the session's folder tree and empties the
// session. The deletion's error code ("analysis_session_cleanup_failed")
// when it fails, the slot left as it was.
std::optional<std::string> remove_prepared_session(Slot& slot);

// The body of `discard_prepared_analysis`: true, or throws ControlError.
bool discard_prepared_session(std::string_view session_id);

// The body of `cancel_analysis` after its diagnostics event: false with no
// session; otherwise stops the engine child (through its pidfd), marks the
// run cancelled, discards the session and returns true. Throws ControlError.
bool cancel(int signal_number);

// Deletes "analysis-sessions" in the data folder; harmless to repeat.
// "analysis_session_cleanup_failed" when the folder cannot be deleted.
std::optional<std::string> clear_analysis_sessions(const std::filesystem::path& app_data_dir);

}  // namespace analysis_control
