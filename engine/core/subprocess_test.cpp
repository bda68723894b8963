#include "core/subprocess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/pending_signal_test_support.hpp"

namespace {

using namespace std::chrono_literals;

subprocess::Options with_timeout(std::chrono::milliseconds t) {
  subprocess::Options o;
  o.timeout = t;
  return o;
}

// Members of a process group that are still running. A killed grandchild is
// reparented to init, which may take a moment to reap it; a zombie runs nothing.
int live_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

bool group_alive(pid_t pgid) {
  for (int i = 0; i < 200; ++i) {
    if (live_members(pgid) == 0) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every case runs with children started both ways: by posix_spawn, and
// forked so that they end with this process.
class Subprocess : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { subprocess::set_children_end_with_process(GetParam()); }
  void TearDown() override { subprocess::set_children_end_with_process(false); }
};

INSTANTIATE_TEST_SUITE_P(BothWays, Subprocess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EndingWithTheProcess" : "Spawned"; });

bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST_P(Subprocess, CapturesBothPipesAndExitCode) {
  auto r = subprocess::run({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST_P(Subprocess, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
  // 8 MiB on stdout and 2 MiB on stderr, far beyond the pipe buffers.
  auto r = subprocess::run({"/bin/sh", "-c", "head -c 8388608 /dev/zero; head -c 2097152 /dev/zero >&2"},
                           with_timeout(30s));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 8388608u);
  EXPECT_EQ(r.err.size(), 2097152u);
}

TEST_P(Subprocess, TimeoutKillsAndReapsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The shell starts a grandchild that would outlive it.
  auto r = subprocess::run({"/bin/sh", "-c", "sleep 60 & sleep 60"}, with_timeout(300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The leader is reaped (no zombie to wait for) and no member of its group remains.
  EXPECT_EQ(::waitpid(r.pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(group_alive(r.pid));
}

TEST_P(Subprocess, LeftoverGrandchildIsEndedWhenTheChildExits) {
  // The grandchild keeps stdout open; without cleanup the read would hang.
  auto r = subprocess::run({"/bin/sh", "-c", "sleep 60 & echo done"}, with_timeout(20s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(group_alive(r.pid));
}

TEST_P(Subprocess, SignalsEnvironmentAndStartFailures) {
  auto killed = subprocess::run({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, -1);

  subprocess::Options env_opt;
  env_opt.env = std::vector<std::string>{"ZELTO_X=1"};
  auto env = subprocess::run({"/bin/sh", "-c", "printf %s \"$ZELTO_X\""}, env_opt);
  EXPECT_EQ(env.out, "1");

  auto in = subprocess::run({"/bin/cat"}, with_timeout(5s));
  EXPECT_TRUE(in.ok());  // stdin is /dev/null, so cat ends at once
  EXPECT_EQ(in.out, "");

  try {
    subprocess::run({"/nonexistent/zelto-no-such-program"});
    FAIL() << "expected SpawnError";
  } catch (const subprocess::SpawnError& e) {
    EXPECT_EQ(e.code(), "spawn_failed");
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
  EXPECT_THROW(subprocess::run({}), subprocess::SpawnError);
  try {
    subprocess::run({"zelto-no-such-program-on-path"});
    FAIL() << "expected SpawnError";
  } catch (const subprocess::SpawnError& e) {
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
}

// A long-lived child: its descriptors as asked (the same number kept open
// across the exec too), its own session, standard input from /dev/null
// unless given, a program found on PATH.
TEST_P(Subprocess, SpawnedChildGetsItsDescriptorsAndSession) {
  int out[2], kept[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  const int same = ::fcntl(kept[1], F_DUPFD_CLOEXEC, 7);
  ASSERT_GE(same, 7);
  // bash, since dash takes only one-digit descriptors in a redirection and
  // earlier tests of this program may hold the low ones.
  const std::string script = "read line; echo \"in=$line pgid=$(ps -o pgid= $$ | tr -d ' ') pid=$$\" >&3; echo kept >&" +
                             std::to_string(same);
  const pid_t pid = subprocess::spawn({{"bash", "-c", script}, {{3, out[1]}, {same, same}}, true});
  ::close(out[1]);
  ::close(kept[1]);
  ::close(same);
  std::string got, kept_text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(kept[0], buf, sizeof buf)) > 0;) kept_text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(kept[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "in= pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid) + "\n");
  EXPECT_EQ(kept_text, "kept\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A run's handed descriptors are open in the child at the numbers asked
// (a folder held open reads as that very folder); a number among the
// standard streams or given twice is refused before anything starts.
TEST_P(Subprocess, ARunGetsTheDescriptorsHandedToIt) {
  const int folder = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  subprocess::Options o = with_timeout(20s);
  o.handed_fds = {{5, folder}};
  const auto r = subprocess::run({"/bin/sh", "-c", "readlink /proc/self/fd/5"}, o);
  EXPECT_EQ(r.out, "/proc\n");
  EXPECT_TRUE(r.ok()) << r.err;
  const std::uint64_t started = subprocess::started_count();
  // A child number taken, a number given twice, no descriptor, or one the
  // child's earlier numbers would overwrite before it is handed.
  for (const auto& bad : std::vector<std::vector<std::pair<int, int>>>{{{2, folder}}, {{5, folder}, {5, folder}}, {{4, -1}}, {{6, folder}, {7, 6}}}) {
    o.handed_fds = bad;
    try {
      subprocess::run({"/bin/true"}, o);
      ADD_FAILURE() << "expected SpawnError";
    } catch (const subprocess::SpawnError& e) {
      EXPECT_EQ(e.sys_errno(), EINVAL);
    }
  }
  EXPECT_EQ(subprocess::started_count(), started);
  ::close(folder);
}

std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Whether the process is gone altogether (reaped, no zombie left).
bool reaped(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A handed-off child (the desktop's opener) whose program for the user runs
// in the foreground (the child waits for it until the limit ends the wait),
// in the background (the child ends at once), or in the child itself (the
// child executes it): that program outlives the run, in the child's session,
// away from our pipes. The limit ends the wait and nothing else: the child
// itself goes on running, and is reaped once it ends.
TEST_P(Subprocess, AHandedOffChildsProgramOutlivesTheRun) {
  const struct Row {
    const char* name;
    const char* then;
    bool times_out;
    bool child_is_handler;
  } rows[] = {{"foreground", "wait", true, false},
              {"background", "exit 0", false, false},
              {"executed by the child", "exec sleep 100001", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char dir[] = "/tmp/zelto-hand-off-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string mark = std::string(dir) + "/handler";
    subprocess::Options o;
    o.hand_off = true;
    // The limit counts from the return of on_started, which waits for the
    // handler: a row that waits always ends by the limit.
    o.timeout = row.times_out ? 1ms : std::chrono::milliseconds(10min);
    std::atomic<pid_t> reaping{-1};
    o.on_started = [&](pid_t) {
      for (int i = 0; i < 30000 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(10ms);
    };
    o.before_reap = [&](pid_t pid) { reaping = pid; };
    const std::string script = row.child_is_handler
                                   ? "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; " + std::string(row.then)
                                   : "sleep 100000 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; " + std::string(row.then);
    const auto r = subprocess::run({"/bin/sh", "-c", script, mark}, o);
    std::ifstream in(mark);
    pid_t handler = -1;
    ASSERT_TRUE(in >> handler);
    EXPECT_EQ(r.timed_out, row.times_out);
    EXPECT_EQ(r.exit_code, row.times_out ? -1 : 0);
    if (row.times_out) {
      EXPECT_TRUE(running(r.pid)) << "the limit ended the child";
    } else {
      errno = 0;
      EXPECT_EQ(::waitpid(r.pid, nullptr, WNOHANG), -1);  // reaped: no zombie left
      EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_TRUE(running(handler));
    EXPECT_EQ(::getsid(handler), r.pid);
    EXPECT_NE(::getsid(handler), ::getsid(0));
    for (int fd : {0, 1, 2}) EXPECT_EQ(fd_target(handler, fd), "/dev/null") << fd;
    EXPECT_EQ(r.out + r.err, "");
    ::kill(handler, SIGKILL);
    if (row.times_out) ::kill(r.pid, SIGKILL);
    // A child left running at the limit is reaped once it ends.
    EXPECT_TRUE(reaped(r.pid)) << "the child was left a zombie";
    EXPECT_EQ(reaping.load(), r.pid);
    std::filesystem::remove_all(dir);
  }
}

// A process whose children end with it is killed: every child it started,
// by spawn() or run(), from a thread that has ended or one still waiting,
// ends within seconds; until then the ended thread took none of them along.
// A child it handed off (an opener that executed its handler, the DJ's file
// manager, its run's limit passed) gets no signal and goes on running.
TEST(SubprocessEndingWithTheProcess, ChildrenEndWhenTheirParentIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    subprocess::set_children_end_with_process(true);
    pid_t pids[3] = {-1, -1, -1};
    std::thread([&] { pids[0] = subprocess::spawn({{"/bin/sleep", "60"}, {}, true}); }).join();
    subprocess::Options handed;
    handed.hand_off = true;
    handed.timeout = 1ms;
    pids[2] = subprocess::run({"/bin/sh", "-c", "exec sleep 100002"}, handed).pid;
    std::thread([&] {
      subprocess::Options o;
      o.on_started = [&](pid_t pid) {
        pids[1] = pid;
        (void)!::write(report[1], pids, sizeof pids);
      };
      subprocess::run({"sleep", "60"}, o);
    }).detach();
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t pids[3] = {-1, -1, -1};
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  const pid_t handed = pids[2];
  for (int i = 0; i < 20; ++i) {
    for (pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(parent, SIGKILL);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  // A parent-death signal is sent before the parent can be reaped: by now it
  // would be pending for the handed-off child, or would have ended it.
  EXPECT_TRUE(running(handed));
  EXPECT_FALSE(pending_signal_test::pending(handed, SIGTERM));
  EXPECT_FALSE(pending_signal_test::pending(handed, SIGKILL));
  ::kill(handed, SIGKILL);
  for (pid_t pid : {pids[0], pids[1]}) {
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = !running(pid);
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << pid;
  }
}

}  // namespace
