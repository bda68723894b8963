/*
 * Starts one engine child and moves its output to the caller through `queue_`. The output thread
 * splits what it reads into lines, queues them with `push` and runs the line work on them, while
 * the caller takes them with `next`; the error thread only fills `err_tail_`. Queue, counters and
 * flags are shared under `mu_`, and `cv_` serves the waits of both sides. A run ends with
 * `terminate` if it must be stopped, then `wait_exited`, then `reap_and_join`; the destructor runs
 * these three when the caller left before reaping.
 */
#include "analysis/engine_stream.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "core/subprocess.hpp"
#include "engine_process/engine_launch.hpp"

namespace engine_stream {

namespace {

// Close-on-exec keeps these ends out of other children the program starts; a write end inherited
// there would hold back the end of output.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw subprocess::SpawnError("pipe", errno);
    r = fds[0], w = fds[1];
  }
};

}  // namespace

EngineStream::EngineStream(const engine_link::EngineCommand& cmd, std::chrono::milliseconds kill_grace,
                           LineWork line_work)
    : kill_grace_(kill_grace) {
  Pipe out, err;
  subprocess::SpawnRequest req{cmd.argv, {{1, out.w}, {2, err.w}}, true};
  req.env = cmd.env;
  try {
    pid_ = subprocess::spawn(req);
  } catch (...) {
    ::close(out.r), ::close(out.w), ::close(err.r), ::close(err.w);
    throw;
  }
  ::close(out.w);
  ::close(err.w);
  // The parent's write ends are closed by now; otherwise the readers would never see the end of
  // output.
  handle_ = child_handle::ChildHandle(pid_);
  subprocess::register_group(pid_);
  engine_launch::register_child_pid(static_cast<std::uint32_t>(pid_));
  // Set before the output thread starts, which reads it without the lock.
  work_ = std::move(line_work);
  out_thread_ = std::thread([this, fd = out.r] {
    auto deliver = [this](std::string line) {
      if (engine_launch::is_utf8(line))
        push({Item::Line, std::move(line), {}});
      else
        push({Item::ReadError, {}, {}});
      return true;
    };
    std::string pending;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The length before the append marks where the new bytes begin: with 10 bytes left over and
      // 4,096 read, `scanned` is 10 of 4,106.
      const std::size_t scanned = pending.size();
      pending.append(buf.data(), static_cast<std::size_t>(n));
      engine_launch::take_lines(pending, deliver, scanned);
    }
    // A last line without a line end still counts as a line.
    if (!pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      deliver(std::move(pending));
    }
    ::close(fd);
    // Lines still raw are prepared before `closed_` is set. This can wait for the caller to make
    // room, or for `stopping_`.
    prepare_ahead(true);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  });
  err_thread_ = std::thread([this, fd = err.r] { err_tail_ = engine_launch::engine_stderr_reader(fd); });
}

EngineStream::~EngineStream() {
  if (!reaped_) {
    terminate();
    wait_exited();
    reap_and_join();
  }
}

void EngineStream::push(Item item) {
  {
    std::lock_guard lock(mu_);
    const bool raw = work_ && item.kind == Item::Line;
    queue_.push_back({std::move(item), raw, false});
    cv_.notify_all();
  }
  // Called after the lock is released, since `prepare_ahead` locks `mu_` itself.
  prepare_ahead(false);
}

// Runs on the output thread only, so at most one slot is under work. With 64 slots prepared, a
// 65th line stays raw; once `next` takes one, the count is 63 and the following push prepares it.
void EngineStream::prepare_ahead(bool until_done) {
  if (!work_) return;
  std::unique_lock lock(mu_);
  for (;;) {
    // Slots that need no work join the prepared front as they come.
    while (prepared_ < queue_.size() && !queue_[prepared_].raw) ++prepared_;
    if (prepared_ == queue_.size() || stopping_) return;
    if (prepared_ >= kPrepareAhead) {
      if (!until_done) return;
      cv_.wait(lock, [this] { return prepared_ < kPrepareAhead || stopping_; });
      continue;
    }
    // A deque keeps references to its elements across pushes at the back
    // and pops at the front, and the caller does not take a slot under work.
    Slot& slot = queue_[prepared_++];
    // Both flags change before the unlock, so that `next` waits for this slot instead of moving
    // the item out from under the work.
    slot.raw = false;
    slot.working = true;
    lock.unlock();
    work_(slot.item);
    lock.lock();
    slot.working = false;
    cv_.notify_all();
  }
}

Item EngineStream::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The queue is looked at before `closed_` and the deadline, so queued lines are delivered even
  // after the output ended or the deadline passed.
  cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; });
  if (!queue_.empty()) {
    // A line under work is waiting already: its work is short.
    cv_.wait(lock, [this] { return !queue_.front().working; });
    Item it = std::move(queue_.front().item);
    queue_.pop_front();
    // The count is zero here when the slot taken was still raw; otherwise it must shrink with the
    // front to keep pointing at the first raw slot.
    if (prepared_ > 0) --prepared_;
    cv_.notify_all();
    return it;
  }
  if (closed_) return {Item::Closed, {}, {}};
  return {Item::Timeout, {}, {}};
}

bool EngineStream::ready() {
  std::lock_guard lock(mu_);
  return !queue_.empty() || closed_;
}

void EngineStream::terminate() {
  if (reaped_) return;
  handle_.terminate(SIGTERM);
  std::lock_guard lock(mu_);
  // Only the first call sets the time, so repeated calls do not prolong the grace period. The
  // SIGKILL itself is sent from `wait_exited`.
  if (!terminating_) {
    terminating_ = true;
    term_at_ = std::chrono::steady_clock::now();
  }
}

ExitStatus EngineStream::wait_exited() {
  ExitStatus st;
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT;
    bool escalate = false;
    {
      std::lock_guard lock(mu_);
      escalate = terminating_;
    }
    // Without a terminate the wait blocks; after one it polls every 10 ms, so that the grace
    // period can be checked.
    if (escalate) flags |= WNOHANG;
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    if (rc != 0) {
      if (errno == EINTR) continue;
      return st;  // waiting failed
    }
    // With WNOHANG a child that still runs leaves `si_pid` at zero, which is why `info` is zeroed
    // on each turn.
    if (info.si_pid == 0) {  // still running after a terminate
      std::chrono::steady_clock::time_point at;
      {
        std::lock_guard lock(mu_);
        at = term_at_;
      }
      if (std::chrono::steady_clock::now() - at > kill_grace_) {
        handle_.terminate(SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    st.waited = true;
    st.exited = info.si_code == CLD_EXITED;
    // A child ended by a signal gives `exited` false and code -1.
    st.exit_code = st.exited ? info.si_status : -1;
    return st;
  }
}

bool EngineStream::wait_exited_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0 || info.si_pid != 0) return true;  // ended (or cannot be waited for: wait_exited says so)
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string EngineStream::reap_and_join() {
  if (!reaped_) {
    // Whatever the engine left in its group goes with it; the group id is
    // still ours while the leader is an unreaped zombie.
    ::kill(-pid_, SIGKILL);
    // The pid leaves the child registry before `waitpid` frees it for reuse.
    ended_by_program_ = engine_launch::release_child_pid(static_cast<std::uint32_t>(pid_));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    subprocess::unregister_group(pid_);
    reaped_ = true;
  }
  {
    // The reader may be waiting for the caller to take prepared lines.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // Read without the lock: the error thread, its only writer, has been joined.
  return err_tail_;
}

}  // namespace engine_stream
