// The analysis control slot: the one analysis of the program (idle,
// preparing, prepared and waiting for consent, or executing), its session
// folder under "analysis-sessions" in the application data folder, the
// engine child working for it, the run number that ties child
// registrations and events to one run, and a cancellation mark, all under
// one process-wide lock. A holder that fails while holding the lock leaves
// it poisoned; every operation then refuses with
// "analysis_control_unavailable" and changes nothing.
//
// The run number is compared under the lock by every late step of a run
// (child registration, abandon after a failure, end of an execution), so a
// run that was cancelled or replaced can never touch a newer session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "analysis/prepared_manifest.hpp"
#include "core/errors.hpp"
#include "engine_process/child_handle.hpp"
#include "support/dj_words.hpp"
#include "support/private_files.hpp"

namespace analysis_control {

inline constexpr std::string_view kSessionsDirName = "analysis-sessions";
inline constexpr std::uint64_t kPreparedLifetimeMs = 900'000;  // 15 minutes
inline constexpr std::uint64_t kStaleSessionAgeMs = 86'400'000;  // 24 hours
inline constexpr int kCreateAttempts = 4;

// A refusal with its code as the text ("prepared_session_stale", ...), or
// with a sentence for the DJ when the session's folder or files stop a job.
class ControlError : public errors::Error {
 public:
  explicit ControlError(const std::string& code) : errors::Error(code) {}
};

enum class Phase { Idle, Preparing, Prepared, Executing };

struct SessionPaths {
  std::string session_id;
  std::filesystem::path folder, request, prepared_partial, prepared, consent;
};

// Holds the session folder `folder` for as long as the value lives: a lock
// on the folder's handle (see snapshot_folder), by which no sweep of any
// instance of the program takes a live session. Null when it cannot be
// held (no folder there).
std::shared_ptr<const void> hold_session_folder(const std::filesystem::path& folder);

struct Session {
  std::string id;  // 32 lower-case hexadecimal digits
  std::filesystem::path folder;
  // Set while the prepared session awaits consent: expiry in ms since 1970.
  std::optional<std::uint64_t> consent_expires_at_ms;
  // The folder held from the moment the session is made, while any copy of
  // it lives.
  std::shared_ptr<const void> held = hold_session_folder(folder);
};

struct Slot {
  bool initialised = false;
  Phase phase = Phase::Idle;
  std::filesystem::path sessions_root;
  std::optional<Session> session;   // preparing, prepared, executing
  child_handle::ChildHandle child;  // the engine child of the run, if any
  std::uint64_t run_token = 0;      // preparing and executing
  bool cancelled = false;
  // Prepared: the accepted manifest, the request key and when it was accepted.
  std::shared_ptr<const prepared_manifest::PreparedManifest> manifest;
  std::string request_key;
  std::uint64_t prepared_at_ms = 0;
};

// Runs `fn` with the slot under its lock. Throws ControlError
// ("analysis_control_unavailable") when the lock is poisoned; an exception
// other than ControlError that leaves `fn` poisons it.
void with_slot(const std::function<void(Slot&)>& fn);

// The process-wide run counter shared by preparations and executions
// (starts at 1; one atomic step per run).
std::uint64_t next_run_number();

// Wall clock in ms since 1970 (0 before it); replaceable by tests.
using Clock = std::function<std::uint64_t()>;
void set_clock_for_tests(Clock clock);
void poison_for_tests(bool poisoned);
std::uint64_t now_ms();
// `now` + 15 minutes, the largest value on overflow.
std::uint64_t expiry_after(std::uint64_t now);

bool is_session_id(std::string_view id);
std::string new_session_id();
// Throws ControlError("prepared_contract_invalid") for an invalid id.
SessionPaths session_paths(const std::filesystem::path& sessions_root, std::string_view session_id);

// Removes a folder tree; a path that does not exist is done. On failure,
// the text of folder_not_removed.
std::optional<std::string> remove_dir_if_present(const std::filesystem::path& path);

// ---- What the DJ reads when the session's folder or files stop a job --------
// One sentence naming what failed and where (the page shows it as it is,
// the AI client hears it): a session folder that could not be removed, a
// session file that could not be written, or one that is not the program's
// own, with why, in the DJ's words. "Prueba de nuevo" only where trying
// again may end otherwise.
// No place could keep a session's files: each place and why, and what the
// DJ can do about the first that can be mended.
std::string nowhere_to_keep(const std::vector<dj_words::Unkept>& places);
std::string folder_not_removed(const std::filesystem::path& folder, const private_files::Failure& left);
std::string file_not_written(const std::filesystem::path& file, const private_files::Failure& failure);
std::string file_refused(const std::filesystem::path& file, const private_files::Failure& failure);

// The session's own files are the program's own: opened through the
// checked session folder without following a link or waiting on a pipe,
// each must be a plain file of the DJ's with one name. Reads `file`; throws
// ControlError with file_refused's text ("prepared_contract_invalid" for a
// file larger than `max_bytes`, the contract files' limit).
std::string read_session_file(const std::filesystem::path& file, std::uint64_t max_bytes);
// Judges `file` the same way without reading it, before the engine is
// given its path; throws ControlError with file_refused's text.
void check_session_file(const std::filesystem::path& file);

// The places after the data folder where sessions are kept when the data
// folder cannot keep them (full, read-only, another user's): the runtime
// folder's "analysis-sessions" (empty: none), then a private folder (0700)
// made once per process with mkdtemp in the system's temporary folder
// `temp` (empty: none) and held while the process lives; one a killed
// process left is swept there a day on, with its sessions. Each is judged
// as the program's own; the exit's removal takes every one that held a
// session.
void set_other_places(const std::filesystem::path& runtime_sessions, const std::filesystem::path& temp);

// ---- With the lock held by the caller ----------------------------------------
void init_analysis_control(Slot& slot, const std::filesystem::path& sessions_root);
// Claims the slot for a new preparation, its session folder made in the
// first place that can keep it (the data folder's sessions root, then the
// other places); a place passed over is said once on the error output.
// Stale session folders of earlier runs are swept first; what the sweep
// cannot remove is left, said once on the error output, and the
// preparation goes on. Throws ControlError ("analysis_already_running",
// the texts of folder_not_removed for the prepared session it replaces and
// of nowhere_to_keep).
SessionPaths begin_prepared_session(Slot& slot, std::uint64_t run);
// The preparing session of run `run` could not write its files where it is
// (`why`): its folder there is removed and made anew, with the same id, in
// the next place that can keep it. Throws ControlError
// ("analysis_session_stale", or nowhere_to_keep's text).
SessionPaths move_session_on(Slot& slot, std::uint64_t run, const private_files::Failure& why);
// Deletes the session's folder; on success the slot becomes idle.
std::optional<std::string> remove_prepared_session(Slot& slot);
// A prepared session whose expiry has passed at `now`.
bool prepared_and_expired(const Slot& slot, std::uint64_t now);
// After a failed preparation: when the slot still holds run `run`, stops its
// child (with `stop_child`), marks it cancelled and removes it. False when
// there is nothing of this run; an expired prepared session is removed.
bool abandon_session(Slot& slot, std::uint64_t run, bool stop_child);

// ---- Taking the lock themselves ----------------------------------------------
// Records the engine child of run `run`: nothing, or the refusal code
// ("analysis_control_unavailable", "analysis_session_stale").
std::optional<std::string> register_engine_child(std::uint64_t run, pid_t pid);
// Forgets the child when the slot still holds it for this run.
void unregister_engine_child(std::uint64_t run, pid_t pid);
// True when the slot is no longer executing run `run` or was cancelled (a
// poisoned lock counts as cancelled).
bool run_was_cancelled(std::uint64_t run);

// The body of `discard_prepared_analysis`: true, or throws ControlError.
bool discard_prepared_session(std::string_view session_id);
// The body of `cancel_analysis` after its diagnostics event. Throws ControlError.
bool cancel(int signal_number);
// Deletes "analysis-sessions" in the data folder and each other place that
// held a session, all but a session another instance of the program holds
// or makes meanwhile (then the folder stays); harmless to repeat. What it
// cannot remove is left and said once on the error output.
void clear_analysis_sessions(const std::filesystem::path& app_data_dir);
// Called with each sessions folder clear_analysis_sessions has listed,
// before it removes anything there (none: nothing is called).
void on_sessions_listed_for_tests(std::function<void(const std::filesystem::path& root)> hook);

}  // namespace analysis_control
