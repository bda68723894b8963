#include "core/subprocess.hpp"

#include "core/hugepages.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

bool has_exited(pid_t pid) { return child_exited(pid); }

pid_t spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw SpawnError("(empty argument list)", EINVAL);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool stdin_given = false;
  for (const auto& [child_fd, parent_fd] : request.fds) stdin_given = stdin_given || child_fd == 0;
  if (!stdin_given) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [child_fd, parent_fd] : request.fds) posix_spawn_file_actions_adddup2(&actions, parent_fd, child_fd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : request.argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = env_block(request.env, cenv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, request.argv[0].c_str(), &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SpawnError(request.argv[0], rc);
  return pid;
}

SpawnError::SpawnError(const std::string& program, int err)
    : errors::Error("spawn_failed", "cannot start " + program + ": " + std::strerror(err)), errno_(err) {}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw SpawnError("(empty argument list)", EINVAL);

  Fd out_r, out_w, err_r, err_w, extra_r, extra_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  const bool extra = options.extra_output_fd >= 0;
  if (extra) {
    if (options.extra_output_fd <= 2) throw SpawnError(argv[0], EINVAL);
    make_pipe(extra_r, extra_w);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (extra) posix_spawn_file_actions_adddup2(&actions, extra_w.fd, options.extra_output_fd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that a time-out can kill everything it started;
  // default signal dispositions and an empty mask in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  const bool share_group = g_share_group.load();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!share_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = env_block(options.env, cenv);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw SpawnError(argv[0], rc);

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
  unregister_group(pid);
  if (result.timed_out) {
    result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::uint64_t started_count() noexcept { return g_started.load(); }

}  // namespace subprocess
