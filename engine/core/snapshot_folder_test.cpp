#include "core/snapshot_folder.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A folder made but not opened, for want of a free descriptor, is said with
// the system's reason (not as another's lock), and is not left behind.
TEST(SnapshotFolder, AFolderThatCannotBeOpenedSaysWhy) {
  std::string tmpl = (fs::temp_directory_path() / "zelto-snapshot-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor left to open: every number below the limit is taken.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) ::_exit(3);
    ::close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(3);
    try {
      snapshot_folder::Held held(dir, "snap-");
      ::_exit(4);
    } catch (const fs::filesystem_error& e) {
      ::_exit(e.code().value() == EMFILE ? 0 : e.code().value() == EBUSY ? 1 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: said as busy; 2: another reason; 3: no set-up; 4: held";
  EXPECT_TRUE(fs::is_empty(dir)) << "the folder made is not left behind";
  fs::remove_all(dir);
}

}  // namespace
