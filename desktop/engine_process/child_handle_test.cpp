#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <vector>

#include "core/subprocess.hpp"
#include "engine_process/child_handle.hpp"

namespace {

TEST(ChildHandle, SignalsTheGroupOnlyWhileTheChildIsOurs) {
  std::vector<pid_t> group_kills;
  child_handle::set_group_kill_for_tests([&](pid_t pgid, int sig) {
    group_kills.push_back(pgid);
    return ::kill(-pgid, sig);
  });
  // Alive: the child and its group are signalled.
  const pid_t alive = subprocess::spawn({{"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, {}, true});
  child_handle::ChildHandle h(alive);
  ASSERT_TRUE(h.valid());
  EXPECT_TRUE(h.terminate(SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(alive, &status, 0), alive);
  EXPECT_EQ(group_kills, std::vector<pid_t>{alive});

  // Reaped: the pid may now name another process, so nothing is signalled.
  const pid_t gone = subprocess::spawn({{"/bin/true"}, {}, true});
  child_handle::ChildHandle g(gone);
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  group_kills.clear();
  EXPECT_FALSE(g.terminate(SIGTERM));
  EXPECT_TRUE(group_kills.empty());

  // An empty handle signals nothing.
  EXPECT_FALSE(child_handle::ChildHandle().terminate(SIGTERM));
  child_handle::set_group_kill_for_tests(nullptr);
}

}  // namespace
