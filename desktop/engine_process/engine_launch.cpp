#include "engine_launch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unistd.h>

#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "connectors/patch_run_copy.hpp"
#include "engine_process/engine_location.hpp"
#include "support/unitext.hpp"

extern char** environ;

namespace engine_launch {
namespace fs = std::filesystem;

namespace {

// The registry of running children. Never destroyed: the threads that wait
// for children ended at the program's exit release them after the exit has
// begun destroying the program's static objects.
struct ChildRegistry {
  std::mutex mu;
  std::vector<std::uint32_t> children;
  // Children the program ended itself, until they are released (same lock).
  std::vector<std::uint32_t> ended_by_program;
  // Held shared by a termination pass from the moment it copies the
  // registry until its last signal; taken exclusively by release_child_pid.
  std::shared_mutex pass_mu;
  std::mutex runner_mu;
  KillRunner runner;
};
ChildRegistry& child_registry() {
  static ChildRegistry* const registry = new ChildRegistry;
  return *registry;
}
std::mutex& g_registry_mu = child_registry().mu;
std::vector<std::uint32_t>& g_registry = child_registry().children;
std::vector<std::uint32_t>& g_ended_by_program = child_registry().ended_by_program;
std::shared_mutex& g_pass_mu = child_registry().pass_mu;
std::mutex& g_runner_mu = child_registry().runner_mu;
KillRunner& g_runner = child_registry().runner;

void run_kill(const std::vector<std::string>& argv, pid_t target) {
  KillRunner runner;
  {
    std::lock_guard lock(g_runner_mu);
    runner = g_runner;
  }
  if (runner) {
    runner(argv);
    return;
  }
  subprocess::Options o;
  o.timeout = std::chrono::seconds(5);
  try {
    (void)subprocess::run(argv, o);
  } catch (const std::exception&) {
    // No `kill` program on the search path: the signal itself still ends it.
    ::kill(target, SIGTERM);
  }
}

bool is_blank(std::string_view s) {
  const std::u32string text = unitext::decode(s);
  return unitext::trim(text).empty();
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

// The extension of the last component, "" when it has none (".." and names
// whose only dot is the first character have none).
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

// Valid text (the common case, and long engine output) is taken as it is;
// only text with invalid bytes goes through the replacing round trip.
std::string lossy_text(std::string_view bytes) {
  if (textfmt::valid_utf8(bytes)) return std::string(bytes);
  return unitext::encode(unitext::decode(bytes));
}

// Exactly the texts that the lossy round trip leaves unchanged: strict UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) { return textfmt::valid_utf8(bytes); }

void take_lines(std::string& pending, const std::function<bool(std::string)>& on_line, std::size_t scanned) {
  std::size_t start = 0;
  std::size_t from = std::min(scanned, pending.size());
  for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos;) {
    std::string line;
    if (start == 0 && nl >= kMovedLineBytes && pending.size() - nl - 1 < nl) {
      std::string rest = pending.substr(nl + 1);
      line = std::move(pending);
      line.resize(nl);
      pending = std::move(rest);
      from = 0;
    } else {
      line = pending.substr(start, nl - start);
      start = from = nl + 1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!on_line(std::move(line))) break;
  }
  pending.erase(0, start);
}

std::vector<std::string> EngineCommand::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> EngineCommand::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : env_changes) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& item) { return item.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

EngineCommand command_for_program(const fs::path& program) {
  EngineCommand cmd;
  if (unitext::ascii_lower(extension_of(program)) == "py") {
    const auto python = env_text(std::string(kPythonVariable).c_str());
    cmd.program = (python && !is_blank(*python)) ? *python : std::string("python3");
    cmd.args.push_back(lossy_text(program.string()));
  } else {
    cmd.program = program.string();
  }
  return cmd;
}

EngineCommand engine_command_for(const fs::path& program, const std::optional<fs::path>& resource_dir,
                                 const std::optional<std::string>& patch_folder) {
  EngineCommand cmd = command_for_program(program);
  cmd.env_changes.emplace_back("PYTHONIOENCODING", "utf-8");
  cmd.env_changes.emplace_back(std::string(kPatchDirVariable), patch_folder);
  if (resource_dir) {
    const fs::path tools = *resource_dir / "tools" / "ffmpeg";
    std::error_code ec;
    (void)fs::status(tools, ec);
    if (!ec && fs::exists(tools, ec)) {
      const std::string own = env_text("PATH").value_or("");
      cmd.env_changes.emplace_back("PATH", lossy_text(tools.string()) + ":" + own);
    }
  }
  return cmd;
}

EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<std::string>& patch_folder) {
  return engine_command(app, engine_location::locate_engine_program(app), patch_folder);
}

EngineCommand engine_command(app_handle::AppHandle& app, const fs::path& program,
                             const std::optional<std::string>& patch_folder) {
  std::optional<fs::path> resources;
  try {
    resources = app.resource_dir();
  } catch (const std::exception&) {
    // PATH is then inherited unchanged.
  }
  auto patch = patch_run_copy::patch_for_engine_run(app, patch_folder);
  EngineCommand cmd = engine_command_for(program, resources, patch.folder);
  cmd.patch_copy = std::move(patch.keep_alive);
  return cmd;
}

void register_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_registry_mu);
  // A new child under a pid whose earlier child was never released.
  std::erase(g_ended_by_program, pid);
  if (std::find(g_registry.begin(), g_registry.end(), pid) == g_registry.end()) g_registry.push_back(pid);
}

void unregister_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_registry_mu);
  std::erase(g_registry, pid);
}

bool release_child_pid(std::uint32_t pid) {
  unregister_child_pid(pid);
  // A pass that copied the pid before it left the registry is still
  // signalling it; wait for that pass before the child may be reaped.
  { std::unique_lock pass(g_pass_mu); }
  std::lock_guard lock(g_registry_mu);
  return std::erase(g_ended_by_program, pid) != 0;
}

namespace {

// Records that the program itself ends `pid`; with the registry's lock held.
void mark_ended_by_program(std::uint32_t pid) {
  if (std::find(g_ended_by_program.begin(), g_ended_by_program.end(), pid) == g_ended_by_program.end())
    g_ended_by_program.push_back(pid);
}

}  // namespace

void end_by_program(std::uint32_t pid) {
  std::lock_guard lock(g_registry_mu);
  if (std::find(g_registry.begin(), g_registry.end(), pid) == g_registry.end()) return;
  mark_ended_by_program(pid);
}

std::vector<std::uint32_t> registered_children() {
  std::lock_guard lock(g_registry_mu);
  return g_registry;
}

void kill_registered_children() {
  std::vector<std::uint32_t> pids;
  std::shared_lock pass(g_pass_mu, std::defer_lock);
  {
    std::lock_guard lock(g_registry_mu);
    pids.swap(g_registry);
    for (std::uint32_t pid : pids) mark_ended_by_program(pid);
    pass.lock();
  }
  for (std::uint32_t pid : pids) terminate_process(pid);
}

void terminate_process(std::uint32_t pid) {
  if (pid == 0) return;
  const std::string n = std::to_string(pid);
  run_kill({"kill", "-TERM", n}, static_cast<pid_t>(pid));
  // "--" first: procps' kill reads a bare "-<pid>" after the signal as
  // something else and signals no group.
  run_kill({"kill", "-TERM", "--", "-" + n}, -static_cast<pid_t>(pid));
}

void set_kill_runner_for_tests(KillRunner runner) {
  std::lock_guard lock(g_runner_mu);
  g_runner = std::move(runner);
}

std::string engine_stderr_reader(int fd) {
  std::string buf;
  buf.reserve(kStderrTailBytes);
  char chunk[kStderrReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
    if (buf.size() > 2 * kStderrTailBytes) buf.erase(0, buf.size() - kStderrTailBytes);
  }
  if (buf.size() > kStderrTailBytes) buf.erase(0, buf.size() - kStderrTailBytes);
  ::close(fd);
  return lossy_text(buf);
}

}  // namespace engine_launch
