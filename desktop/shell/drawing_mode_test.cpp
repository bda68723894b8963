/*
 * Runs both functions on scratch folders where plain files take the place of device nodes, so the
 * results don't hang on the graphics card of the machine. One test varies file names and
 * permissions; the other checks what happens to GDK_GL, which is shared by the whole process and
 * therefore put back afterwards.
 */
#include "shell/drawing_mode.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Restores in the destructor so that GDK_GL also comes back when a failed ASSERT leaves the test
// early. An unset variable is held as nullopt and unset again, which keeps it distinct from one
// set to an empty string.
struct EnvRestore {
  std::string name;
  std::optional<std::string> old;
  explicit EnvRestore(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvRestore() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(DrawingMode, RenderNodeDecidesGpuOrSoftware) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    mode_t mode;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"no device folder entries", {}, 0600, false},
      {"a display card without a render node", {"card0"}, 0600, false},
      {"a render node the user may open", {"card0", "renderD128"}, 0600, true},
      // root opens any file, so the refused case only holds for other users
      {"a render node the user may not open", {"renderD128"}, 0000, ::geteuid() == 0},
  };
  for (const Case& c : cases) {
    scratch_dir::ScratchDir dir;
    for (const auto& f : c.files) {
      // The temporary stream closes at the end of this statement, so the file is written before
      // mode 0000 can block opening it.
      std::ofstream(dir.path() / f).put('\0');
      ::chmod((dir.path() / f).c_str(), c.mode);
    }
    EXPECT_EQ(drawing_mode::has_render_node(dir.path()), c.gpu) << c.what;
  }
  EXPECT_FALSE(drawing_mode::has_render_node("/nonexistent/zelto-dri")) << "a missing folder means no GPU";
}

TEST(DrawingMode, SoftwareTurnsToolkitGlOffButKeepsTheUsersChoice) {
  EnvRestore keep("GDK_GL");
  scratch_dir::ScratchDir none;
  ::unsetenv("GDK_GL");
  EXPECT_TRUE(drawing_mode::choose_before_toolkit(none.path()));
  ASSERT_NE(std::getenv("GDK_GL"), nullptr);
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");

  ::setenv("GDK_GL", "always", 1);
  EXPECT_TRUE(drawing_mode::choose_before_toolkit(none.path()));
  EXPECT_STREQ(std::getenv("GDK_GL"), "always");

  scratch_dir::ScratchDir gpu;
  std::ofstream(gpu.path() / "renderD128").put('\0');
  ::unsetenv("GDK_GL");
  EXPECT_FALSE(drawing_mode::choose_before_toolkit(gpu.path()));
  // Still unset, because a render node makes the function return before setenv.
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
}
