// Helpers for the command line's tests: running the built engine program,
// reading its JSON lines, and looking in /proc for processes a run left.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/resources.hpp"
#include "core/subprocess.hpp"

namespace cli_test {

// The engine program beside the test program.
inline std::string engine_program() { return (resources::program_dir() / "zelto_cli").string(); }

inline subprocess::Result run_engine(const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  std::vector<std::string> argv{engine_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options o;
  o.timeout = timeout;
  return subprocess::run(argv, o);
}

// Every output line parsed as JSON (a line that does not parse fails the
// caller's expectations through the thrown error).
inline std::vector<nlohmann::ordered_json> json_lines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pids of processes whose command line contains `marker`.
inline std::vector<pid_t> leftover_processes(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && std::stoi(name) != ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes whose command line contains `marker` once they have had
// until `limit` to end: a process killed with SIGKILL still shows its command
// line until the system has run it to its end, which on a busy machine takes
// a while. Empty when all are gone.
inline std::vector<pid_t> lasting_processes(const std::string& marker, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> found = leftover_processes(marker);
  while (!found.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = leftover_processes(marker);
  }
  return found;
}

// Pids of the children of `parent` (zombies included).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// Pids of this process's children (zombies included).
inline std::vector<pid_t> own_children() { return children_of(::getpid()); }

// Reaps what this test program adopted: it is a subreaper like the engine,
// so processes that outlived their own parent (a stopped engine's workers, a
// dying test process's child) become its children. Called by tests that
// leave such processes, so that later tests in the same process see only
// their own children.
inline void reap_adopted_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace cli_test
