// Test support: whether a signal waits to be delivered to a process, read
// from /proc. A process that was sent a signal it has not yet acted on shows
// it here, so a test can tell "no signal was sent" without waiting.
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>

namespace pending_signal_test {

// Whether `sig` is pending for the process `pid` (its own or its group's).
inline bool pending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u) return true;
  return false;
}

}  // namespace pending_signal_test
