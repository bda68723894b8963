// The one runner for child programs: a fixed argument list (never a shell),
// both output pipes drained completely, and a deadline after which the
// child's whole process group is killed and reaped. No zombie or orphan is
// left behind; a process can make its children end with it, however it ends
// (set_children_end_with_process). A child that starts programs for the user
// (the desktop's opener) is handed off instead (Options::hand_off): it is
// waited for until its deadline at most, and neither it nor what it starts
// is ever ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/errors.hpp"

namespace subprocess {

struct Options {
  // No deadline when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the child's environment ("NAME=value" items) when set.
  std::optional<std::vector<std::string>> env;
  // Expected size of standard output, to avoid regrowing large buffers.
  std::size_t stdout_reserve = 0;
  // A second output stream: the child writes it to this descriptor (for
  // example 3), and it is drained into Result::extra_out like standard
  // output. None when negative.
  int extra_output_fd = -1;
  std::size_t extra_reserve = 0;
  // Descriptors handed to the child open: {child fd, this process's fd}.
  // Each child fd lies above 2 and is none of the others' (SpawnError
  // EINVAL otherwise).
  std::vector<std::pair<int, int>> handed_fds;
  // When set, standard output (or the second output) goes to this function
  // piece by piece as it is read, instead of into Result::out (extra_out),
  // so the caller can keep it in its own storage without a second copy.
  // The reserve above is then only a hint of the size to expect.
  std::function<void(std::string_view)> out_sink;
  std::function<void(std::string_view)> extra_sink;
  // Called with the child's pid right after it started, and right before it
  // is reaped (it has exited or been killed, and its pid is still its own).
  // Neither may throw.
  std::function<void(pid_t)> on_started;
  std::function<void(pid_t)> before_reap;
  // A child that hands the user a program of its own (the desktop's opener,
  // which starts a file manager or a browser, in the background or in the
  // foreground) rather than one run for its output. It leads a session of
  // its own, its standard input, output and error are /dev/null (no pipe of
  // ours for what it starts to hold), it is never made to end with this
  // process, and the run waits for the child alone: what it leaves running
  // is neither waited for nor ended. At the deadline the run stops waiting
  // (Result::timed_out) and ends nothing, the child included, which may be
  // the user's program itself (an opener that executes its handler); the
  // child is reaped when it ends, by a thread of its own once the run has
  // returned (before_reap is called there). Result::out and err stay empty.
  // The deadline counts from the return of on_started.
  bool hand_off = false;
};

struct Result {
  pid_t pid = -1;          // also the child's process group id
  int exit_code = -1;      // when the child exited normally, else -1
  int term_signal = 0;     // signal that ended it, else 0
  bool timed_out = false;  // killed at the deadline (a handed-off child: left running)
  std::string out;
  std::string err;
  std::string extra_out;  // what the child wrote to Options::extra_output_fd

  bool ok() const { return !timed_out && exit_code == 0; }
};

// The program could not be started (not found, not executable, no resources).
// Code "spawn_failed"; `sys_errno()` holds the reason.
class SpawnError : public errors::Error {
 public:
  SpawnError(const std::string& program, int err);
  int sys_errno() const noexcept { return errno_; }

 private:
  int errno_;
};

// Runs argv[0] (an absolute path, or a name looked up on PATH) with the given
// arguments, standard input from /dev/null. Throws SpawnError when the
// program cannot be started; any exit status is a normal result.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// How many children run() has started in this process so far.
std::uint64_t started_count() noexcept;

// ---- Long-lived children -------------------------------------------------------

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0]: absolute path, or a name looked up on PATH
  // Descriptors of the child: {child fd, parent fd to dup2 onto it}. Standard
  // input is /dev/null unless given here; other descriptors are inherited.
  std::vector<std::pair<int, int>> fds;
  bool new_session = true;  // leader of a new session and process group (group id = pid)
  // Replaces the child's environment ("NAME=value" items) when set.
  std::optional<std::vector<std::string>> env = std::nullopt;
};

// Starts a child and returns at once with its pid; the caller owns waiting
// for it. Throws SpawnError when it cannot be started.
pid_t spawn(const SpawnRequest& request);

// True once the child has ended; leaves it unreaped (a zombie), so that its
// pid and process group id cannot be reused before the caller reaps it.
bool has_exited(pid_t pid);

// ---- Process groups to end on a fast exit ------------------------------------

// Every child of run() and every registered group is recorded here while it
// lives, so that a process that must end at once (a signal, an abandoned
// thread) can end them first. At most 4096 entries; beyond that a group is
// simply not recorded.
void register_group(pid_t pgid) noexcept;
void unregister_group(pid_t pgid) noexcept;
// Sends `sig` to every recorded group (or pid, for children that share the
// caller's group). Async-signal-safe.
void kill_registered(int sig) noexcept;

// Inside a worker process that leads its own group: children of run() stay
// in the caller's group (so ending the worker's group ends them too) and a
// time-out kills the child alone. Process-wide; off by default.
void set_children_share_group(bool share) noexcept;

// ---- Children that end with this process ---------------------------------------

// When on, every child of run() and spawn() ends with this process, however
// it ends (SIGKILL included): the kernel sends the child SIGTERM when this
// process is gone (its parent-death signal; the children are started from
// one thread that lives as long as the process, since that signal follows
// the thread that started the child). It reaches the child alone: a child
// that starts programs of its own ends them on SIGTERM (the engine and the
// media backend's helper do). Process-wide; off by default. A program that
// a child starts for the user (a browser that the opener starts) is that
// child's child and keeps running.
void set_children_end_with_process(bool on) noexcept;

}  // namespace subprocess
