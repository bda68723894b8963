// An engine child held by a process file descriptor (pidfd). The child's
// process id says nothing once the child has been reaped: the number may
// then belong to an unrelated process or group. The handle opens a pidfd
// while the child is known to be alive and signals its process group only
// after the pidfd has confirmed that the process is still this child.
#pragma once

#include <functional>
#include <sys/types.h>

namespace child_handle {

class ChildHandle {
 public:
  ChildHandle() = default;
  // Opens a pidfd for `pid`, the leader of its own process group. Call it
  // before the child can have been reaped (right after the start).
  explicit ChildHandle(pid_t pid);
  ~ChildHandle();
  ChildHandle(ChildHandle&& other) noexcept;
  ChildHandle& operator=(ChildHandle&& other) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  bool valid() const { return fd_ >= 0; }

  // Sends `sig` to the child through its pidfd and, only when that reached
  // the child (not yet reaped), to its process group. False when the child
  // is gone (or was never held), in which case nothing is signalled.
  bool terminate(int sig) const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The group signal, replaceable by tests: kill(-pgid, sig).
using GroupKill = std::function<int(pid_t pgid, int sig)>;
void set_group_kill_for_tests(GroupKill kill);

}  // namespace child_handle
