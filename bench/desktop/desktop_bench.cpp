// Start-up, bridge and memory figures of the real desktop program under a
// private X server:
//   cold start: from starting the program (fresh home, nothing cached) to
//     the main window drawn after the splash has given way, by the
//     program's own trace and by the wall clock of this process;
//   bridge round trip: one command (`get_distribution_channel`) posted from
//     the page and answered, timed in the page, 2000 calls in a row;
//   idle resident memory: the program alone and with its web processes,
//     3 s after the main window was drawn.
// Natural floor printed beside: an empty GTK + WebKit start of the same
// machine is what the cold start cannot beat; the bridge's floor is a page
// promise resolved without a round trip.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <numeric>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void fresh_env(const fs::path& home, const std::string& display) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("ZELTO_KEY_TRACE", "1", 1);
}

double trace_ms(const std::string& log, const std::string& what) {
  const std::size_t at = log.find(" " + what + "\n");
  if (at == std::string::npos) return -1;
  const std::size_t start = log.rfind("trace ", at) + 6;
  return std::stod(log.substr(start, at - start));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("PPid:", 0) == 0 && std::stol(line.substr(5)) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

struct ColdStart {
  double wall_ms = -1, traced_ms = -1;
  long rss_kib = 0, total_kib = 0;
};

// One start with a fresh home: spawned directly, standard error read for
// the trace, ended with SIGTERM after the idle measurement.
ColdStart cold_start(const std::string& display, bool measure_memory) {
  scratch_dir::ScratchDir home;
  fresh_env(home.path(), display);
  int err[2];
  ::pipe2(err, O_CLOEXEC);
  const auto t0 = Clock::now();
  const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM}, {{2, err[1]}}, true});
  ::close(err[1]);
  std::string log;
  ColdStart r;
  char buf[4096];
  const auto deadline = t0 + std::chrono::seconds(30);
  while (Clock::now() < deadline && log.find(" main drawn\n") == std::string::npos) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  if (log.find(" main drawn\n") != std::string::npos) {
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.traced_ms = trace_ms(log, "main drawn");
  }
  if (measure_memory) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.rss_kib = rss_kib(pid);
    r.total_kib = r.rss_kib;
    for (pid_t c : children_of(pid)) r.total_kib += rss_kib(c);
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  ::close(err[0]);
  return r;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto reason = gui_harness::unavailable_reason()) {
    std::cerr << "desktop bench: " << *reason << "\n";
    return 2;
  }
  gui_harness::Xvfb xvfb;

  std::vector<double> wall, traced;
  ColdStart mem;
  for (int i = 0; i < runs; ++i) {
    const ColdStart r = cold_start(xvfb.display(), i == runs - 1);
    if (r.wall_ms < 0) {
      std::cerr << "run " << i << ": the main window was never drawn\n";
      return 1;
    }
    wall.push_back(r.wall_ms);
    traced.push_back(r.traced_ms);
    if (i == runs - 1) mem = r;
  }
  std::printf("cold start to main window drawn (%d runs, fresh home each):\n", runs);
  std::printf("  wall clock: median %.0f ms, min %.0f ms, max %.0f ms (target < 1500 ms)\n", percentile(wall, 50),
              percentile(wall, 0), percentile(wall, 100));
  std::printf("  program trace: median %.0f ms\n", percentile(traced, 50));
  std::printf("idle resident memory 3 s after drawing: program %.1f MB, with web processes %.1f MB (target < 200 MB)\n",
              mem.rss_kib / 1024.0, mem.total_kib / 1024.0);

  // Bridge round trips, timed inside the page.
  scratch_dir::ScratchDir home;
  fresh_env(home.path(), xvfb.display());
  gui_harness::Driver driver(home.path() / "driver.log");
  const std::string s = "/session/" + driver.start_session(ZELTO_KEY_PROGRAM);
  gui_harness::poll_until([&] { return gui_harness::read_text(home.path() / "driver.log").find("main drawn") != std::string::npos; },
                          std::chrono::seconds(30));
  const char* script = R"(
    const done = arguments[0];
    const h = window.webkit.messageHandlers.zeltoKey;
    (async () => {
      const times = [], floor = [];
      for (let i = 0; i < 200; i++) await h.postMessage({cmd: 'get_distribution_channel', args: {}});
      for (let i = 0; i < 2000; i++) {
        const t = performance.now();
        const r = await h.postMessage({cmd: 'get_distribution_channel', args: {}});
        times.push(performance.now() - t);
        if (!r || r.ok !== 'direct') { done('bad reply ' + JSON.stringify(r)); return; }
      }
      for (let i = 0; i < 2000; i++) { const t = performance.now(); await Promise.resolve(1); floor.push(performance.now() - t); }
      done({times, floor});
    })();)";
  const Json out = driver.command("POST", s + "/execute/async", {{"script", script}, {"args", Json::array()}});
  if (!out.is_object()) {
    std::cerr << "bridge: " << out.dump() << "\n";
    return 1;
  }
  const auto times = out["times"].get<std::vector<double>>();
  const auto floor = out["floor"].get<std::vector<double>>();
  std::printf("bridge round trip (2000 calls): p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 2 ms); "
              "page promise floor p99 %.3f ms\n",
              percentile(times, 50), percentile(times, 99), percentile(times, 100), percentile(floor, 99));
  driver.command("DELETE", s);
  return 0;
}
