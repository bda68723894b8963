// Start-up, bridge and memory figures of the real desktop program under a
// private X server (which has no compositing manager):
//   cold start: from starting the program (fresh home, nothing cached) to
//     the main window on screen with the interface painted, read back from
//     the screen as a user sees it; beside it the program's own trace of the
//     main window being shown, whether the splash ever showed its content
//     (not a black box) and whether the main window showed light grey before
//     the dark interface;
//   bridge round trip: one command (`get_distribution_channel`) posted from
//     the page and answered, timed in the page, 2000 calls in a row;
//   idle resident memory: the program alone and with its web processes,
//     3 s after the interface was painted.
// Natural floor printed beside: the splash's own minimum (1.2 s visible and
// a 0.3 s fade) is what the painted main window cannot beat; the bridge's
// floor is a page promise resolved without a round trip.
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
#include "shell/startup_watch_test_support.hpp"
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
  double painted_ms = -1, shown_ms = -1, splash_content_ms = -1;
  bool splash_black = true;
  long empty_frames = 0, grey_frames = 0;
  long rss_kib = 0, total_kib = 0;
};

// One start with a fresh home: spawned directly, standard error to a file
// for the trace, the screen watched until the interface is painted, ended
// with SIGTERM after the idle measurement.
ColdStart cold_start(const std::string& display, bool measure_memory) {
  scratch_dir::ScratchDir home;
  fresh_env(home.path(), display);
  const fs::path log = home.path() / "program.log";
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto t0 = Clock::now();
  const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM}, {{2, err}}, true, {}});
  ::close(err);
  const startup_watch::Seen seen = startup_watch::watch(display, t0, std::chrono::seconds(30));
  ColdStart r;
  if (seen.main_painted_ms) r.painted_ms = *seen.main_painted_ms;
  r.shown_ms = trace_ms(gui_harness::read_text(log), "window main shown");
  r.splash_black = !seen.splash_painted_ms;
  r.splash_content_ms = seen.splash_painted_ms.value_or(-1);
  r.empty_frames = seen.empty_main_frames;
  r.grey_frames = seen.grey_frames;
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

  std::vector<double> painted, shown;
  long empty_frames = 0, grey_frames = 0;
  int black_splashes = 0;
  double splash_content = 0;
  ColdStart mem;
  for (int i = 0; i < runs; ++i) {
    const ColdStart r = cold_start(xvfb.display(), i == runs - 1);
    if (r.painted_ms < 0) {
      std::cerr << "run " << i << ": the main window never showed the interface\n";
      return 1;
    }
    painted.push_back(r.painted_ms);
    shown.push_back(r.shown_ms);
    empty_frames += r.empty_frames;
    grey_frames += r.grey_frames;
    black_splashes += r.splash_black;
    splash_content = std::max(splash_content, r.splash_content_ms);
    if (i == runs - 1) mem = r;
  }
  std::printf("cold start to main window painted (%d runs, fresh home each, no compositing manager):\n", runs);
  std::printf("  interface on screen: median %.0f ms, min %.0f ms, max %.0f ms (target < 1500 ms; floor: splash minimum 1500 ms)\n",
              percentile(painted, 50), percentile(painted, 0), percentile(painted, 100));
  std::printf("  main window shown (program trace): median %.0f ms\n", percentile(shown, 50));
  std::printf("  splash: %s (latest first content at %.0f ms); empty main window captures: %ld, of them light grey: %ld "
              "(target: none)\n",
              black_splashes == 0 ? "content shown in every run" : "BLACK in some runs", splash_content, empty_frames,
              grey_frames);
  std::printf("idle resident memory 3 s after painting: program %.1f MB, with web processes %.1f MB (target < 200 MB)\n",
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
