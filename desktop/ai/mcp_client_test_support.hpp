// Test support of the AI integration: runs one of the npm MCP client's
// scripts (desktop/ai/mcp_client_test) against the real `zelto-key --mcp`
// under a private X server, with `home` as the user's home folder, and ends
// the application that the MCP server started, which outlives the client.
// With `as_user`, the client (and so everything it starts) runs as that
// user, with no other group; with `runner`, behind that command (a mount
// namespace of its own).
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"

namespace mcp_client_test {

inline subprocess::Result run_client(const std::string& script, const std::filesystem::path& home,
                                     const std::vector<std::string>& extra_args, std::chrono::seconds timeout,
                                     std::optional<uid_t> as_user = std::nullopt,
                                     const std::vector<std::string>& runner = {}) {
  const char* source = std::getenv("ZELTO_SOURCE_DIR");
  if (!source) throw std::runtime_error("ZELTO_SOURCE_DIR is not set");
  const std::filesystem::path client_dir = std::filesystem::path(source) / "desktop/ai/mcp_client_test";
  if (!std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
    throw std::runtime_error("run scripts/setup.sh: the MCP test client is not installed");
  gui_harness::Xvfb xvfb;
  const std::string marker = "ZELTO_MCP_MARKER=" + std::to_string(::getpid());
  subprocess::Options o;
  o.timeout = timeout;
  o.env = {"HOME=" + home.string(), "DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
           "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin", marker};
  std::vector<std::string> argv{"/usr/bin/node", (client_dir / script).string(), ZELTO_KEY_PROGRAM};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (as_user) {
    const std::string id = std::to_string(*as_user);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  argv.insert(argv.begin(), runner.begin(), runner.end());
  const auto r = subprocess::run(argv, o);
  for (pid_t pid : gui_harness::processes_with_env(marker)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(gui_harness::poll_until([&] { return gui_harness::processes_with_env(marker).empty(); },
                                      std::chrono::seconds(10)))
      << "the application started for the MCP client did not end";
  for (pid_t pid : gui_harness::processes_with_env(marker)) ::kill(pid, SIGKILL);
  return r;
}

}  // namespace mcp_client_test
