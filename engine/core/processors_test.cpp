#include "core/processors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "zelto-processors-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(Processors, QuotaOverPeriodRoundsUpAndNoQuotaIsNone) {
  const struct {
    const char *quota, *period;
    std::optional<long> processors;
  } rows[] = {
      {"300000", "100000", 3}, {"150000", "100000", 2}, {"50000", "100000", 1}, {"100000\n", "100000\n", 1},
      {"max", "100000", std::nullopt}, {"-1", "100000", std::nullopt}, {"0", "100000", std::nullopt},
      {"100000", "0", std::nullopt}, {"", "100000", std::nullopt}, {"1.5", "1", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.quota) + " / " + r.period);
    EXPECT_EQ(processors::quota_processors(r.quota, r.period), r.processors);
  }
}

// The quota of the process's own cgroup and of every cgroup above it, in
// the unified hierarchy and under the older cpu controller, the smallest
// of all; a mount that shows part of the hierarchy is read below that part.
TEST(Processors, TheSmallestQuotaOnTheWayToTheRootCounts) {
  const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1_mount =
      "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "38 36 0:34 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  {
    Tree t;
    t.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    t.write("sys/fs/cgroup/ci/cpu.max", "250000 100000\n");
    t.write("sys/fs/cgroup/ci/job/cpu.max", "max 100000\n");
    EXPECT_EQ(processors::quota(v2_mount, "0::/ci/job\n", t.root()), 3);
    EXPECT_EQ(processors::quota(v2_mount, "0::/\n", t.root()), std::nullopt);
    EXPECT_EQ(processors::quota(v2_mount, "0::/elsewhere\n", t.root()), std::nullopt);
    // The unified line is the one with hierarchy 0 and no controllers.
    EXPECT_EQ(processors::quota(v2_mount, "4:memory:/ci\n0::/ci\n", t.root()), 3);
    t.write("sys/fs/cgroup/ci/job/cpu.max", "120000 100000\n");
    EXPECT_EQ(processors::quota(v2_mount, "0::/ci/job\n", t.root()), 2);
  }
  {
    Tree t;
    t.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "400000\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    const std::string own = "5:memory:/box\n3:cpu,cpuacct:/box\n0::/box\n";
    EXPECT_EQ(processors::quota(v1_mount, own, t.root()), 4);
    EXPECT_EQ(processors::quota(v1_mount, "3:cpu,cpuacct:/\n", t.root()), std::nullopt);
  }
  {
    // A container's mount that shows /docker/abc of the hierarchy as its root.
    Tree t;
    const std::string mount = "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    t.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(processors::quota(mount, "0::/docker/abc\n", t.root()), 2);
    EXPECT_EQ(processors::quota(mount, "0::/docker/other\n", t.root()), std::nullopt);
  }
  EXPECT_EQ(processors::quota("", "0::/\n", "/"), std::nullopt);
}

// A process limited to some processors of the machine counts those.
TEST(Processors, AProcessCountsTheProcessorsOfItsCpuSet) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const auto whole = processors::usable();
  ASSERT_TRUE(whole.has_value());
  EXPECT_LE(*whole, CPU_COUNT(&all));
  std::vector<int> mine;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) mine.push_back(c);
  for (std::size_t want : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (mine.size() < want) break;
    SCOPED_TRACE(want);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < want; ++i) CPU_SET(mine[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) ::_exit(100);
      const auto n = processors::usable();
      // A quota below the set would lower it further; this machine's is the same for both.
      ::_exit(n ? static_cast<int>(std::min<long>(*n, 99)) : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(std::min<long>(static_cast<long>(want), *whole)));
  }
}

}  // namespace
