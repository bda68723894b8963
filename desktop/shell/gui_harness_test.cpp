// How the window tests learn the way the program ended: the recorder that
// runs it, and the reading of its error output.
#include "shell/gui_harness.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "core/subprocess.hpp"
#include "support/scratch_dir.hpp"

namespace {

struct RecordedEnd {
  const char* child;  // a shell command run under the recorder
  int status;
};

TEST(GuiHarness, EndRecorderPassesOnAndWritesTheChildsStatus) {
  scratch_dir::ScratchDir tmp;
  const auto recorder = tmp.path() / "run.sh";
  gui_harness::write_end_recorder(recorder);
  for (const RecordedEnd& c : {RecordedEnd{"echo in; exit 0", 0}, RecordedEnd{"exit 3", 3},
                               RecordedEnd{"kill -KILL $$", 128 + SIGKILL},
                               // a TERM to the recorder reaches the child, which ends on its own terms
                               RecordedEnd{"trap 'kill $!; exit 7' TERM; sleep 5 >/dev/null 2>&1 & kill -TERM $PPID; wait", 7}}) {
    const auto r = subprocess::run({recorder.string(), "/bin/sh", "-c", c.child});
    EXPECT_EQ(r.exit_code, c.status) << c.child;
    // (the shell may first say how its job ended, e.g. "Killed")
    EXPECT_TRUE(r.err.ends_with("program ended with status " + std::to_string(c.status) + "\n")) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "in\n");
    }
  }
}

TEST(GuiHarness, UncleanEndsAreNamed) {
  const std::string asan = "==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n";
  const std::string ubsan = "store.cpp:12:3: runtime error: signed integer overflow\n";
  const std::string lsan = "==41==ERROR: LeakSanitizer: detected memory leaks\n";
  const struct {
    std::string log, problems;
  } cases[] = {
      {"trace 12 exit\nprogram ended with status 0\n", ""},
      {"trace 12 exit\nprogram ended with status 139\n", "the program ended with status 139\n"},
      {"trace 12 window main shown\n", "the program did not end\n"},
      {asan + "program ended with status 1\n", asan + "the program ended with status 1\n"},
      {"x\n" + ubsan + lsan + "program ended with status 0\n", ubsan + lsan},
  };
  for (const auto& c : cases) EXPECT_EQ(gui_harness::unclean_end_in(c.log), c.problems) << c.log;
}

}  // namespace
