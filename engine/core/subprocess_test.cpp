#include "core/subprocess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

TEST(Subprocess, CapturesBothPipesAndExitCode) {
  auto r = subprocess::run({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(Subprocess, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
  // 8 MiB on stdout and 2 MiB on stderr, far beyond the pipe buffers.
  auto r = subprocess::run({"/bin/sh", "-c", "head -c 8388608 /dev/zero; head -c 2097152 /dev/zero >&2"},
                           with_timeout(30s));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 8388608u);
  EXPECT_EQ(r.err.size(), 2097152u);
}

TEST(Subprocess, TimeoutKillsAndReapsTheWholeGroup) {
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

TEST(Subprocess, LeftoverGrandchildIsEndedWhenTheChildExits) {
  // The grandchild keeps stdout open; without cleanup the read would hang.
  auto r = subprocess::run({"/bin/sh", "-c", "sleep 60 & echo done"}, with_timeout(20s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(group_alive(r.pid));
}

TEST(Subprocess, SignalsEnvironmentAndStartFailures) {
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
}

}  // namespace
