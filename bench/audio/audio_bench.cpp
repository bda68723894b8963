// Decode and onset benchmark.
//
//   audio <file>...
//
// For each file: the three decodes (load_audio, load_rhythm_audio,
// load_energy_audio) against a bare decoder run with the same options
// writing to /dev/null, interleaved and repeated; then the onset envelope of
// the standard decode and the grid envelopes of its first 60 s. Every
// measured operation runs in a fresh child process of this program, so that
// its peak memory is its own. A decode's wall and CPU time (user + system,
// the decoder child included) are taken around the call inside that process;
// the bare decoder's from outside (its start included, as in ours).
//
// The harness starts its children itself (posix_spawn + wait4): it needs
// their resource usage, which the engine's runner does not report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "audio/onset.hpp"
#include "audio/pcmgate.hpp"
#include "audio/pulsemesh.hpp"
#include "core/textfmt.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRepeats = 5;        // decode runs per operation (and bare runs)
constexpr int kComputeRepeats = 15;  // onset / grid computations per child

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long current_rss_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Run {
  double wall = 0.0;
  double cpu = 0.0;  // user + system of the child and everything it waited for
  std::map<std::string, double> values;  // what a measuring child reported
};

// Starts argv with standard output to `out_path` (or /dev/null), waits, and
// returns wall and CPU time.
Run spawn_and_measure(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return run;
}

std::map<std::string, double> read_values(const std::string& path) {
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string key;
  double value = 0;
  while (in >> key >> value) out[key] = value;
  return out;
}

// ---- child side ----

// CPU seconds of this process and of the children it has waited for.
double cpu_with_children() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(kids.ru_utime) + seconds(kids.ru_stime);
}

int child(const std::string& op, const std::string& file) {
  const long base_kb = current_rss_kb();
  std::map<std::string, double> out;
  // The decode is timed inside this process, so that starting and ending
  // the measuring process itself does not count against it.
  const auto call_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_with_children();
  auto stop_clock = [&] {
    out["call_wall"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - call_start).count();
    out["call_cpu"] = cpu_with_children() - cpu_start;
  };
  if (op == "load_audio") {
    const auto a = pcmgate::load_audio(file);
    stop_clock();
    out["samples_bytes"] = static_cast<double>(a.samples.size() * sizeof(float));
  } else if (op == "load_rhythm_audio") {
    const auto a = pcmgate::load_rhythm_audio(file);
    stop_clock();
    out["samples_bytes"] = static_cast<double>(a.samples.size() * sizeof(float));
  } else if (op == "load_energy_audio") {
    const auto a = pcmgate::load_energy_audio(file);
    stop_clock();
    out["samples_bytes"] = static_cast<double>(a.samples.size() * sizeof(float));
  } else if (op == "onset_envelope" || op == "grid_envelopes" || op == "grid_envelopes_joint") {
    const auto a = pcmgate::load_audio(file);
    const long decoded_kb = current_rss_kb();
    std::vector<double> walls, cpus;
    std::size_t frames = 0;
    for (int i = 0; i < kComputeRepeats; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_now();
      if (op == "onset_envelope") {
        frames = onset::onset_strength(a.samples, a.sample_rate).size();
      } else {
        const auto prepared = pulsemesh::_prepare(a.samples, a.sample_rate);
        const auto set = pulsemesh::_envelopes(*prepared, a.sample_rate, pulsemesh::HOP, "auto",
                                               op == "grid_envelopes_joint");
        frames = set ? set->full.size() : 0;
      }
      cpus.push_back(cpu_now() - c0);
      walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    out["seconds_of_audio"] = static_cast<double>(a.samples.size()) / a.sample_rate;
    out["frames"] = static_cast<double>(frames);
    out["wall_min"] = *std::min_element(walls.begin(), walls.end());
    out["wall_median"] = median(walls);
    out["cpu_median"] = median(cpus);
    out["decoded_kb"] = static_cast<double>(decoded_kb);
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  out["base_kb"] = static_cast<double>(base_kb);
  out["peak_kb"] = static_cast<double>(peak_rss_kb());
  for (const auto& [k, v] : out) std::printf("%s %.9g\n", k.c_str(), v);
  return 0;
}

// ---- parent side ----

struct DecodeOp {
  const char* name;
  std::string limit;
  const char* channels;
};

std::string mib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
  return buf;
}

void bench_file(const std::string& self, const std::string& ffmpeg, const fs::path& file, const fs::path& scratch) {
  std::printf("\n== %s (%s)\n", file.filename().c_str(), mib(static_cast<double>(fs::file_size(file))).c_str());
  const std::string abs = fs::absolute(file).string();
  const std::vector<DecodeOp> ops{{"load_audio", "90", "1"},
                                  {"load_rhythm_audio", "900.1", "1"},
                                  {"load_energy_audio", "901", "2"}};
  std::printf("%-18s %9s %9s %9s %9s %8s %8s %10s %10s %8s\n", "decode", "wall s", "cpu s", "bare wall", "bare cpu",
              "wall x", "cpu x", "samples", "peak rss", "peak/smp");
  const std::string values_path = (scratch / "values.txt").string();
  for (const auto& op : ops) {
    std::vector<double> wall, cpu, bare_wall, bare_cpu, ratio_wall, ratio_cpu;
    std::map<std::string, double> values;
    for (int r = 0; r < kRepeats; ++r) {
      const Run bare = spawn_and_measure({ffmpeg, "-v", "error", "-nostdin", "-protocol_whitelist", "file,pipe", "-i",
                                          abs, "-t", op.limit, "-ac", op.channels, "-ar", "22050", "-f", "f32le",
                                          "pipe:1"});
      spawn_and_measure({self, "--child", op.name, abs}, values_path);
      values = read_values(values_path);
      bare_wall.push_back(bare.wall);
      bare_cpu.push_back(bare.cpu);
      wall.push_back(values["call_wall"]);
      cpu.push_back(values["call_cpu"]);
      ratio_wall.push_back(values["call_wall"] / bare.wall);
      ratio_cpu.push_back(values["call_cpu"] / bare.cpu);
    }
    const double samples = values["samples_bytes"];
    const double peak = values["peak_kb"] * 1024.0;
    std::printf("%-18s %9.3f %9.3f %9.3f %9.3f %8.3f %8.3f %10s %10s %8.2f\n", op.name, median(wall), median(cpu),
                median(bare_wall), median(bare_cpu), median(ratio_wall), median(ratio_cpu), mib(samples).c_str(),
                mib(peak).c_str(), peak / samples);
    std::printf("%-18s (rss before decode %s; peak above it %s = %.2f x samples)\n", "", mib(values["base_kb"] * 1024.0).c_str(),
                mib(peak - values["base_kb"] * 1024.0).c_str(), (peak - values["base_kb"] * 1024.0) / samples);
  }
  std::printf("%-22s %10s %10s %10s %8s %10s %12s\n", "computation", "audio s", "wall min", "wall med", "cpu med",
              "frames", "peak-decoded");
  for (const char* op : {"onset_envelope", "grid_envelopes", "grid_envelopes_joint"}) {
    spawn_and_measure({self, "--child", op, abs}, values_path);
    auto v = read_values(values_path);
    std::printf("%-22s %10.1f %8.1f ms %8.1f ms %6.1f ms %10.0f %12s\n", op, v["seconds_of_audio"],
                v["wall_min"] * 1e3, v["wall_median"] * 1e3, v["cpu_median"] * 1e3, v["frames"],
                mib((v["peak_kb"] - v["decoded_kb"]) * 1024.0).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <audio file>...\n", argv[0]);
    return 2;
  }
  const auto ffmpeg = pcmgate::find_ffmpeg();
  if (!ffmpeg) {
    std::fprintf(stderr, "no ffmpeg on PATH\n");
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path scratch = fs::temp_directory_path() / ("zelto-audio-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::printf("decoder: %s; %d runs per decode (medians; ratios are ours / bare ffmpeg of the same file, paired runs)\n",
              ffmpeg->c_str(), kRepeats);
  for (int i = 1; i < argc; ++i) bench_file(self, *ffmpeg, argv[i], scratch);
  fs::remove_all(scratch);
  return 0;
}
