/*
 * Signals an engine child and its process group through a pidfd that the handle owns. Moving a
 * handle transfers the descriptor and leaves the source empty, so it is closed once.
 */
#include "engine_process/child_handle.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace child_handle {
namespace {

std::mutex g_kill_mu;
GroupKill g_kill;

int group_kill(pid_t pgid, int sig) {
  GroupKill k;
  {
    // The function is copied under the lock and called outside it, so a replacement may itself
    // call the setter without deadlock.
    std::lock_guard lock(g_kill_mu);
    k = g_kill;
  }
  if (k) return k(pgid, sig);
  return ::kill(-pgid, sig);
}

}  // namespace

void set_group_kill_for_tests(GroupKill kill) {
  std::lock_guard lock(g_kill_mu);
  g_kill = std::move(kill);
}

ChildHandle::ChildHandle(pid_t pid) : pid_(pid) {
  // If the call fails, fd_ becomes -1 and terminate() signals nothing.
  if (pid > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ChildHandle::~ChildHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  other.pid_ = -1;
  other.fd_ = -1;
}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak.
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.pid_ = -1;
    other.fd_ = -1;
  }
  return *this;
}

bool ChildHandle::terminate(int sig) const {
  if (fd_ < 0) return false;
  // Fails with ESRCH once the child has been reaped: its pid, and so its
  // group id, may already name someone else's processes.
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0) return false;
  group_kill(pid_, sig);
  return true;
}

}  // namespace child_handle
