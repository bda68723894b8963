// Short engine jobs: the desktop program writes a request file, runs one
// engine sub-command that answers on standard output, waits for it and
// deletes the file. This holds what those jobs share: the captured run of
// one engine child (with a deadline after which its process group is
// killed), request files in a private folder, operation ids, the failure
// classes read from the engine's error text, the failure message that goes
// to the support log, and the "error" member of an engine answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/subprocess.hpp"
#include "engine_process/engine_launch.hpp"

namespace engine_jobs {

// A short job that has not ended after this long is killed with its group.
inline constexpr std::chrono::milliseconds kShortJobTimeout = std::chrono::minutes(15);
inline constexpr std::size_t kFailureTailBytes = 8192;

// Everything a finished child left: how it ended and both output streams.
struct Captured {
  bool exited_normally = false;  // exited on its own (not by a signal)
  int exit_code = 0;             // 0-255, when exited_normally
  int signal = 0;                // the ending signal otherwise
  bool timed_out = false;        // killed at the deadline
  bool ended_by_program = false; // ended by the program itself (window closed, exit)
  std::string out;
  std::string err;
  bool success() const { return exited_normally && exit_code == 0; }
};

// Runs the command (its handed descriptors open in the child) with standard
// input from /dev/null, both outputs read to their ends, the child leading a
// new process group and registered while it runs. Throws subprocess::SpawnError (with the system's errno) when the
// child cannot be started.
Captured run_engine_captured(const engine_launch::EngineCommand& command);

// The same for an argument and environment list, with its own deadline
// (none: no limit); `ended_by_program`, when given, is set to whether the
// program itself ended the child. Throws subprocess::SpawnError.
subprocess::Result run_registered(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  std::optional<std::chrono::milliseconds> deadline,
                                  bool* ended_by_program = nullptr,
                                  const std::vector<std::pair<int, int>>& handed_fds = {});

// The deadline of run_engine_captured (tests shorten it); nothing restores
// kShortJobTimeout.
void set_short_job_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);
std::chrono::milliseconds short_job_timeout();

// "<prefix>_<pid>_<wall-clock ns>_<counter>.json"; the counter is
// process-wide, so two calls never give the same name.
std::string temp_request_path(std::string_view prefix);

// A failure to create or write a request file, with the system's errno.
class RequestFileError : public errors::Error {
 public:
  RequestFileError(int err, const std::string& message);
  int sys_errno() const noexcept { return errno_; }

 private:
  int errno_;
};

// A request file written for one job: a new folder of its own (0700, random
// name) in the system's temporary folder, and in it the file, named by
// temp_request_path plus a random part, created exclusively without
// following links (0600). Both are removed when the object ends (or by
// remove()). Throws RequestFileError.
class RequestFile {
 public:
  RequestFile(std::string_view prefix, std::string_view bytes);
  ~RequestFile();
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// The folder request files are made in (tests point it elsewhere); nothing
// means the system's temporary folder.
void set_temp_base_for_tests(std::optional<std::filesystem::path> base);

// ---- Operations ------------------------------------------------------------------

// The running engine operations, each with its progress counters and the
// AI job it runs for (the current AI job when it began, if that job was
// working on the same kind of task).
enum class OperationKind { Analysis, Set, Export };
struct Operation {
  std::uint64_t id = 0;
  OperationKind kind = OperationKind::Analysis;
  std::uint64_t done = 0, total = 0;
  std::optional<std::uint64_t> ai_job;
  std::optional<std::string> who;  // that AI job's client
};
// Registers an operation with done 0 and `total`; returns its id.
std::uint64_t begin_operation(OperationKind kind, std::uint64_t total = 0);
void end_operation(std::uint64_t id);
std::vector<std::pair<std::uint64_t, OperationKind>> running_operations();
std::vector<Operation> operation_entries();
// Hands the counters of the newest running operation of `kind` to
// `advance` under the registry's lock; when it returns true the registry
// is marked changed. False when no such operation runs or nothing changed.
bool advance_newest_operation(OperationKind kind, const std::function<bool(std::uint64_t& done, std::uint64_t& total)>& advance);
// Whether the registry changed since the last call (and clears the mark).
bool take_operations_changed();

// ---- Failures ----------------------------------------------------------------------

// "out_of_memory", "disk_full", "permission_denied", "not_found" or
// "engine_crashed", from the fragments the engine's error text contains.
std::string classify_engine_error(std::string_view text);

// Records "<class> (exit <code or ->)\n<trimmed standard error>" as a
// support error of `area` and, with a key, as the failure detail of that key
// (both scrubbed by the support subsystem before they are kept); returns
// the class. A child that the program ended itself (the window closed, the
// program quit, a cancel) did not fail: nothing is recorded and the result
// is "<area>_cancelled".
std::string engine_failure_message(const std::filesystem::path& app_data_dir, std::string_view area,
                                   const std::optional<std::string>& key, std::string_view stderr_text,
                                   bool exited_normally, int exit_code, bool ended_by_program);
// The same over the last 8,192 bytes of a captured standard error.
std::string engine_failure_from_output(const std::filesystem::path& app_data_dir, std::string_view area,
                                       const std::optional<std::string>& key, const Captured& output);
// Keeps the scrubbed last 300 characters of `message` for the failure event
// of the same key to pick up.
void record_engine_failure(const std::filesystem::path& app_data_dir, std::string_view key, std::string_view message);

// The "error" member of the engine's JSON answer: a non-blank text as it
// is, another non-null value as compact JSON; nothing otherwise.
std::optional<std::string> engine_output_error(std::string_view stdout_bytes);

// A file-system error as one of the failure-class texts.
std::string io_error_class(int err);

// Writes all of `bytes` to `fd`, retrying interrupted writes; 0, or the
// errno of the failed write.
int write_all(int fd, std::string_view bytes);

// The last 8,192 bytes of a captured standard error as text.
std::string stderr_tail(std::string_view err);

// The application data folder of `app`, or an empty path when it cannot be
// named (support records then go nowhere).
std::filesystem::path data_dir_or_empty(app_handle::AppHandle& app);

}  // namespace engine_jobs
