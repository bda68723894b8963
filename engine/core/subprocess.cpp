#include "core/subprocess.hpp"

#include "core/hugepages.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidePipeBytes = 1 << 20;          // pipe size asked for large outputs
constexpr std::size_t kBatchBytes = 256 * 1024;   // reads under this wait a little for more
constexpr useconds_t kBatchPauseMicros = 1000;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw SpawnError("pipe", errno);
  r.fd = p[0];
  w.fd = p[1];
}

// A descriptor that becomes readable when the child exits; -1 where the
// kernel does not offer one (then the runner polls with a short period).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

bool child_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid (and group id) cannot be
  // reused before the group has been cleaned up.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// The environment block of a child: the given items, else our own.
char** env_block(const std::optional<std::vector<std::string>>& env, std::vector<char*>& storage) {
  if (!env) return environ;
  for (const auto& e : *env) storage.push_back(const_cast<char*>(e.c_str()));
  storage.push_back(nullptr);
  return storage.data();
}

// Recorded groups: a fixed table of atomics, readable from a signal handler.
constexpr std::size_t kRegistrySize = 4096;
std::atomic<pid_t> g_registry[kRegistrySize];
std::atomic<bool> g_share_group{false};
std::atomic<std::uint64_t> g_started{0};

// `handed_off`: a session of its own, and no parent-death signal (what the
// child starts for the user outlives this process).
enum class Grouping { inherited, own_group, own_session, handed_off };

std::atomic<bool> g_end_with_process{false};

// ---- Starting a child with posix_spawn -----------------------------------------

pid_t posix_start(const std::vector<std::string>& argv, char** envp, bool stdin_null,
                  const std::vector<std::pair<int, int>>& fds, Grouping grouping) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [child_fd, parent_fd] : fds) posix_spawn_file_actions_adddup2(&actions, parent_fd, child_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal dispositions and an empty mask in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grouping == Grouping::own_session || grouping == Grouping::handed_off) flags |= POSIX_SPAWN_SETSID;
  if (grouping == Grouping::own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SpawnError(argv[0], rc);
  return pid;
}

// ---- Starting a child that ends with this process ------------------------------

// Everything the child needs, made before the fork: between the fork and
// the exec the child only makes system calls.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool stdin_null = true;
  const std::vector<std::pair<int, int>>* fds = nullptr;
  Grouping grouping = Grouping::inherited;
  pid_t parent = -1;
  int error_fd = -1;  // write end of a pipe closed by the exec; the errno of a failure goes there
};

[[noreturn]] void exec_child(const ForkPlan& plan) noexcept {
  int error_fd = plan.error_fd;
  auto fail = [&](int err) {
    (void)!::write(error_fd, &err, sizeof err);
    ::_exit(127);
  };
  // Signals stay blocked (the starting thread blocks them all) until the
  // exec; the program starts with default dispositions and an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // The kernel sends SIGTERM to the child once the thread that started it
  // ends, and that thread lives as long as the process. A parent that ended
  // before this line is noticed by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.grouping == Grouping::own_session && ::setsid() < 0) fail(errno);
  if (plan.grouping == Grouping::own_group && ::setpgid(0, 0) != 0) fail(errno);
  int highest = 2;
  for (const auto& [child_fd, parent_fd] : *plan.fds) highest = std::max(highest, child_fd);
  if (error_fd <= highest) {
    const int moved = ::fcntl(error_fd, F_DUPFD_CLOEXEC, highest + 1);
    if (moved < 0) fail(errno);
    error_fd = moved;
  }
  if (plan.stdin_null) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    if (null != 0) {
      if (::dup2(null, 0) < 0) fail(errno);
      ::close(null);
    }
  }
  for (const auto& [child_fd, parent_fd] : *plan.fds) {
    if (child_fd == parent_fd) {
      // The same number: kept, and open across the exec.
      const int flags = ::fcntl(child_fd, F_GETFD);
      if (flags < 0 || ::fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
    } else if (::dup2(parent_fd, child_fd) < 0) {
      fail(errno);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

// The one thread that forks these children. The parent-death signal follows
// the thread that forked, not the process, so a child started from a
// short-lived thread would be ended when that thread ends; this thread never
// ends. Its state is never freed, so nothing is destroyed under it at exit.
class Starter {
 public:
  static Starter& get() {
    static Starter* const starter = new Starter();
    return *starter;
  }
  // The child's pid, or -1 with the errno of a failed fork.
  pid_t fork_child(const ForkPlan& plan, int& err) {
    std::lock_guard one(caller_mu_);
    std::unique_lock lock(mu_);
    plan_ = &plan;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    err = err_;
    return pid_;
  }

 private:
  Starter() {
    // Blocked in the thread for good: no handler runs in a child between its
    // fork and its exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  [[noreturn]] void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return plan_ != nullptr; });
      const pid_t pid = ::_Fork();
      if (pid == 0) exec_child(*plan_);
      err_ = pid < 0 ? errno : 0;
      pid_ = pid;
      plan_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex caller_mu_;  // one child at a time
  std::mutex mu_;
  std::condition_variable cv_;
  const ForkPlan* plan_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  int err_ = 0;
};

// The program's file as posix_spawnp finds it: a name with a slash as it
// is, else the first executable file of that name in the folders of PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/bin:/usr/bin";
  int err = ENOENT;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    start = end + 1;
  }
  throw SpawnError(name, err);
}

pid_t forked_start(const std::vector<std::string>& argv, char** envp, bool stdin_null,
                   const std::vector<std::pair<int, int>>& fds, Grouping grouping) {
  const std::string path = find_program(argv[0]);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  Fd error_r, error_w;
  make_pipe(error_r, error_w);
  ForkPlan plan;
  plan.path = path.c_str();
  plan.argv = cargv.data();
  plan.envp = envp;
  plan.stdin_null = stdin_null;
  plan.fds = &fds;
  plan.grouping = grouping;
  plan.parent = ::getpid();
  plan.error_fd = error_w.fd;
  int err = 0;
  Starter* starter = nullptr;
  try {
    starter = &Starter::get();
  } catch (const std::exception&) {
    throw SpawnError(argv[0], EAGAIN);
  }
  const pid_t pid = starter->fork_child(plan, err);
  if (pid < 0) throw SpawnError(argv[0], err);
  error_w.reset();
  // The exec closes the pipe; a failure before it writes its errno first.
  int child_err = 0;
  ssize_t got;
  while ((got = ::read(error_r.fd, &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (got == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw SpawnError(argv[0], got == static_cast<ssize_t>(sizeof child_err) ? child_err : ECHILD);
}

// Starts a child with its descriptors ({child fd, parent fd}, in order) and
// grouping; standard input from /dev/null when `stdin_null`.
pid_t start_child(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                  bool stdin_null, const std::vector<std::pair<int, int>>& fds, Grouping grouping) {
  std::vector<char*> cenv;
  char** envp = env_block(env, cenv);
  // A handed-off child is never made to end with this process.
  if (g_end_with_process.load() && grouping != Grouping::handed_off)
    return forked_start(argv, envp, stdin_null, fds, grouping);
  return posix_start(argv, envp, stdin_null, fds, grouping);
}

}  // namespace

void register_group(pid_t pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : g_registry) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

void unregister_group(pid_t pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : g_registry) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void kill_registered(int sig) noexcept {
  const bool shared = g_share_group.load();
  for (auto& slot : g_registry) {
    pid_t id = slot.load();
    if (id > 0) ::kill(shared ? id : -id, sig);
  }
}

void set_children_share_group(bool share) noexcept { g_share_group.store(share); }

void set_children_end_with_process(bool on) noexcept { g_end_with_process.store(on); }

bool has_exited(pid_t pid) { return child_exited(pid); }

pid_t spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw SpawnError("(empty argument list)", EINVAL);
  bool stdin_given = false;
  for (const auto& [child_fd, parent_fd] : request.fds) stdin_given = stdin_given || child_fd == 0;
  return start_child(request.argv, request.env, !stdin_given, request.fds,
                     request.new_session ? Grouping::own_session : Grouping::inherited);
}

SpawnError::SpawnError(const std::string& program, int err)
    : errors::Error("spawn_failed", "cannot start " + program + ": " + std::strerror(err)), errno_(err) {}

namespace {

// Reaps `pid` (waiting when it still runs) and fills in how it ended.
void reap_into(pid_t pid, const Options& options, Result& result) {
  if (options.before_reap) {
    // Still unreaped: wait for the exit without reaping, so the pid stays ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    options.before_reap(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.timed_out) {
    result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// Options::hand_off: the child in a session of its own on /dev/null, with no
// parent-death signal, waited for alone until the deadline. At the deadline
// the wait ends and nothing is killed: the child may be the user's program
// itself (an opener that executes its handler). A thread of its own then
// reaps it whenever it ends, so no zombie is left. It is not recorded among
// the groups a fast exit ends, since its group holds what it started for the
// user.
Result run_handed_off(const std::vector<std::string>& argv, const Options& options) {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) throw SpawnError(argv[0], errno);
  const pid_t pid = start_child(argv, options.env, true, {{1, null.fd}, {2, null.fd}}, Grouping::handed_off);
  null.reset();
  g_started.fetch_add(1);
  if (options.on_started) options.on_started(pid);
  Fd pidfd(open_pidfd(pid));
  Result result;
  result.pid = pid;
  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  while (!child_exited(pid)) {
    int wait_ms = pidfd.fd < 0 ? 10 : -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      const int until = static_cast<int>(std::min<long long>(left, 1 << 30));
      wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
    }
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      (void)::poll(&p, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
  if (!result.timed_out) {
    reap_into(pid, options, result);
    return result;
  }
  try {
    std::thread([pid, before_reap = options.before_reap] {
      Options later;
      later.before_reap = before_reap;
      Result ended;
      reap_into(pid, later, ended);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the limit still holds; the child, once it ends,
    // waits unreaped until this process ends.
  }
  return result;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw SpawnError("(empty argument list)", EINVAL);
  if (options.hand_off) return run_handed_off(argv, options);

  Fd out_r, out_w, err_r, err_w, extra_r, extra_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  const bool extra = options.extra_output_fd >= 0;
  if (extra) {
    if (options.extra_output_fd <= 2) throw SpawnError(argv[0], EINVAL);
    make_pipe(extra_r, extra_w);
  }

  std::vector<std::pair<int, int>> fds{{1, out_w.fd}, {2, err_w.fd}};
  if (extra) fds.emplace_back(options.extra_output_fd, extra_w.fd);
  for (const auto& handed : options.handed_fds) {
    if (handed.first <= 2 || handed.second < 0 ||
        std::any_of(fds.begin(), fds.end(),
                    [&](const auto& given) { return given.first == handed.first || given.first == handed.second; }))
      throw SpawnError(argv[0], EINVAL);
    fds.push_back(handed);
  }
  // Own process group, so that a time-out can kill everything it started.
  const bool share_group = g_share_group.load();
  const pid_t pid = start_child(argv, options.env, true, fds, share_group ? Grouping::inherited : Grouping::own_group);

  out_w.reset();
  err_w.reset();
  extra_w.reset();
  g_started.fetch_add(1);
  register_group(pid);
  if (options.on_started) options.on_started(pid);
  Fd pidfd(open_pidfd(pid));

  Result result;
  result.pid = pid;
  // Large outputs are written once into the reserved buffer.
  if (!options.out_sink) {
    result.out.reserve(options.stdout_reserve);
    hugepages::prefer(result.out.data(), result.out.capacity());
  }
  if (extra && !options.extra_sink) {
    result.extra_out.reserve(options.extra_reserve);
    hugepages::prefer(result.extra_out.data(), result.extra_out.capacity());
  }
  const bool large_output = std::max(options.stdout_reserve, options.extra_reserve) >= (std::size_t{1} << 22);
  bool wide_pipes = false;
  if (large_output) {
    // A wider pipe means fewer wake-ups per megabyte; failure only costs speed.
    wide_pipes = ::fcntl(out_r.fd, F_SETPIPE_SZ, kWidePipeBytes) >= kWidePipeBytes;
    if (extra) wide_pipes = ::fcntl(extra_r.fd, F_SETPIPE_SZ, kWidePipeBytes) >= kWidePipeBytes && wide_pipes;
  }
  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;

  bool exited = false;     // leader has exited (still a zombie until reaped)
  bool group_killed = false;
  std::vector<char> buf(large_output ? kWidePipeBytes : (1 << 16));

  auto kill_group = [&] {
    if (!group_killed) {
      // A child that shares the caller's group is killed alone.
      ::kill(share_group ? pid : -pid, SIGKILL);
      group_killed = true;
    }
  };

  while (out_r.fd >= 0 || err_r.fd >= 0 || extra_r.fd >= 0 || !exited) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        kill_group();
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (!exited && pidfd.fd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_extra = -1, i_pid = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (extra_r.fd >= 0) fds[i_extra = n++] = {extra_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill_group();
      break;
    }
    std::size_t bulk = 0;  // bytes of the large outputs read in this round
    auto drain = [&](int idx, Fd& fd, std::string& sink, const std::function<void(std::string_view)>* to) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.fd, buf.data(), buf.size());
      if (got > 0) {
        if (to) bulk += static_cast<std::size_t>(got);  // standard output or the second output
        if (to && *to) {
          (*to)(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else {
          sink.append(buf.data(), static_cast<std::size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(i_out, out_r, result.out, &options.out_sink);
    drain(i_err, err_r, result.err, nullptr);
    drain(i_extra, extra_r, result.extra_out, &options.extra_sink);
    if (wide_pipes && bulk > 0 && bulk < kBatchBytes && !exited) {
      // A decoder flushes every packet (a few kilobytes), so reading at each
      // write wakes both processes thousands of times per track. A short
      // pause lets the wide pipe gather a batch; a writer that fills it in
      // that time is read at once from then on (the reads are no longer small).
      ::usleep(kBatchPauseMicros);
    }
    if (!exited && (pidfd.fd < 0 || (i_pid >= 0 && fds[i_pid].revents != 0))) {
      if (child_exited(pid)) {
        exited = true;
        // Anything the child left running in its group would hold the pipes
        // open and outlive it: end it while the group id is still ours.
        kill_group();
      }
    }
  }

  reap_into(pid, options, result);
  unregister_group(pid);
  return result;
}

std::uint64_t started_count() noexcept { return g_started.load(); }

}  // namespace subprocess
