// The one runner for child programs: a fixed argument list (never a shell),
// both output pipes drained completely, and a deadline after which the
// child's whole process group is killed and reaped. No zombie or orphan is
// left behind.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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
};

struct Result {
  pid_t pid = -1;          // also the child's process group id
  int exit_code = -1;      // when the child exited normally, else -1
  int term_signal = 0;     // signal that ended it, else 0
  bool timed_out = false;  // killed at the deadline
  std::string out;
  std::string err;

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

}  // namespace subprocess
