// The entry of `zelto-key`. The mode comes from the command line before
// anything else happens: "--mcp" runs the MCP server on standard
// input/output for AI clients, "--uninstall-cleanup" removes the program's
// traces, and otherwise the desktop application runs. Flags count wherever
// they stand and only when written exactly; the program path (the first
// argument) never counts. "--dispatch" serves the command table on standard
// input/output without any window (for tests and scripts).
#pragma once

#include <string>
#include <vector>

namespace program {

enum class Mode { Mcp, UninstallCleanup, Dispatch, Application };

struct Choice {
  Mode mode = Mode::Application;
  bool minimized = false;
  bool automation = false;
};

// The mode and flags for `args` (args[0] is the program path).
Choice choose(const std::vector<std::string>& args);

// The process entry; returns the exit code.
int program_main(const std::vector<std::string>& args);

}  // namespace program
