/*
 * Runs choose() over a table of command lines and compares the mode and the minimized flag of each
 * result.
 */
#include <gtest/gtest.h>

#include "shell/program.hpp"

namespace {

TEST(Program, ModeSelection) {
  using program::Mode;
  const struct {
    std::vector<std::string> args;
    // With both flags given, --mcp wins in either order, since choose() tests for it first.
    Mode mode;
    // Set only in Application mode, so --uninstall-cleanup with --minimized expects false.
    bool minimized;
  } rows[] = {
      {{"zelto-key"}, Mode::Application, false},
      {{"zelto-key", "--minimized"}, Mode::Application, true},
      {{"zelto-key", "x", "y", "--mcp"}, Mode::Mcp, false},
      {{"zelto-key", "--uninstall-cleanup", "--mcp"}, Mode::Mcp, false},
      {{"zelto-key", "--mcp", "--uninstall-cleanup"}, Mode::Mcp, false},
      {{"zelto-key", "--uninstall-cleanup", "--minimized"}, Mode::UninstallCleanup, false},
      {{"zelto-key", "--MCP"}, Mode::Application, false},
      {{"zelto-key", "--mcp=1"}, Mode::Application, false},
      {{"--mcp"}, Mode::Application, false},  // the program path never counts
      {{"--mcp", "--minimized"}, Mode::Application, true},
      {{"zelto-key", "--dispatch"}, Mode::Dispatch, false},
      {{}, Mode::Application, false},
  };
  for (const auto& r : rows) {
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    // Names a failing row by its command line; EXPECT_EQ lets the later rows still run.
    SCOPED_TRACE(joined);
    const auto c = program::choose(r.args);
    EXPECT_EQ(c.mode, r.mode);
    EXPECT_EQ(c.minimized, r.minimized);
  }
}

}  // namespace
