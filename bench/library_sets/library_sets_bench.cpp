// Whole DJ libraries ordered into sets.
//
// 1. The engine's `build --mode full` on random libraries (default 20,000 and
//    100,000 tracks: 118-132 BPM in tenths, all 24 keys, energy 2-9 in
//    tenths, danceability 1-10), without and with crowd psychology, each run
//    pinned to processor 0: wall and user seconds (median of the runs), peak
//    memory, tracks placed. Targets with crowd psychology: 20,000 tracks
//    under 5 s, 100,000 under 30 s and 1 GB.
// 2. The desktop's set paths on the 20,000-track library, through the real
//    engine: the configuration screen's three previews (one per order
//    signal, crowd psychology on), the stored result the generation reads,
//    the M3U8 export of the set; and the AI tool build_set with three
//    alternatives. The analysis step of build_set is stood in by its answer
//    (the analysed records of the folder); from the set phase on the path is
//    the program's own.
//
// Usage: library_sets [runs] [tracks ...]   (runs: 3)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_collaborators.hpp"
#include "ai/tools.hpp"
#include "engine_process/danceability_cache.hpp"
#include "engine_process/engine_bindings.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/preview_store.hpp"
#include "engine_process/set_commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The library: analysed records as the desktop holds them.
Json library(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto tenth = [](double x) { return std::round(x * 10) / 10; };
  Json tracks = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const int code = pick(0, 23);
    tracks.push_back({{"path", "/music/library/track " + std::to_string(i) + ".mp3"},
                      {"title", "Track " + std::to_string(i)},
                      {"bpm", tenth(real(118, 132))},
                      {"bpm_source", "audio"},
                      {"camelot", std::to_string(code % 12 + 1) + (code < 12 ? "A" : "B")},
                      {"energy", tenth(real(2, 9))},
                      {"danceability", pick(1, 10)}});
  }
  return tracks;
}

struct Run {
  double wall = 0, user = 0;
  long peak_kb = 0;
  int status = 0;
};

// The engine program on one processor, its answer written to `out`.
Run timed_engine(const std::vector<std::string>& argv, const std::string& out) {
  Run r;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  rusage usage{};
  ::wait4(pid, &r.status, 0, &usage);
  r.wall = seconds_since(start);
  r.user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  r.peak_kb = usage.ru_maxrss;
  return r;
}

// The `"total": N` of a build answer, without parsing all of it.
long placed_in(const std::string& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.rfind("\"total\": ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {20000, 100000};

  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app(tmp.path() / "data", false);
  const std::string engine = engine_location::locate_engine_program(app).string();
  std::printf("engine: %s\n", engine.c_str());
  std::printf("libraries: 118-132 BPM, 24 keys, energy 2-9, danceability 1-10 (seed 62); "
              "runs pinned to processor 0\n\n");
  std::printf("%8s %8s %7s %10s %10s %9s %8s\n", "tracks", "mode", "crowd", "wall s", "user s", "peak MB", "placed");

  for (std::size_t n : sizes) {
    const std::string file = (tmp.path() / ("library " + std::to_string(n) + ".json")).string();
    std::ofstream(file) << Json{{"tracks", library(n, 62)}}.dump();
    // "full" filters the pool late in the set only, "warmup" (like "closing")
    // at every step.
    for (const char* mode : {"full", "warmup"}) {
      for (bool crowd : {false, true}) {
        std::vector<std::string> args{engine, "build", "--data", file, "--mode", mode};
        if (crowd) args.push_back("--use-crowd-psychology");
        const std::string answer = (tmp.path() / "answer.json").string();
        std::vector<double> wall, user;
        long peak = 0;
        for (int k = 0; k < runs; ++k) {
          const Run r = timed_engine(args, answer);
          if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
            std::fprintf(stderr, "the engine failed on %zu tracks (status %d)\n", n, r.status);
            return 1;
          }
          wall.push_back(r.wall);
          user.push_back(r.user);
          peak = std::max(peak, r.peak_kb);
        }
        std::printf("%8zu %8s %7s %10.2f %10.2f %9.0f %8ld\n", n, mode, crowd ? "on" : "off", median(wall),
                    median(user), static_cast<double>(peak) / 1024.0, placed_in(answer));
        std::fflush(stdout);
      }
    }
  }
  std::printf("targets with crowd psychology: 20000 tracks < 5 s, 100000 < 30 s and < 1024 MB\n\n");

  // The desktop's paths at 20,000 tracks.
  constexpr std::size_t kDesktopTracks = 20000;
  const Json records = library(kDesktopTracks, 62);
  const std::string payload = Json{{"tracks", records}}.dump();
  std::printf("desktop, %zu tracks (%zu bytes of request), crowd psychology on:\n", kDesktopTracks, payload.size());
  std::string preview_id;
  for (const char* signal : {"energy", "energy_dance", "dance"}) {
    set_commands::VexloModeConfig config;
    config.useCrowdPsychology = true;
    config.orderSignal = signal;
    const auto t = Clock::now();
    const Json reply = Json::parse(set_commands::preview_set(app, payload, "full", config));
    const std::string label = std::string("preview, order signal ") + signal;
    std::printf("  %-40s %7.2f s  total %d, rejected %d\n", label.c_str(), seconds_since(t), reply["total"].get<int>(),
                reply["rejected_count"].get<int>());
    if (preview_id.empty()) preview_id = reply["preview_id"].get<std::string>();
  }
  auto t = Clock::now();
  const Json result = preview_store::stored_set_result(preview_id);
  std::printf("  %-40s %7.2f s  %zu ordered\n", "stored result of the first preview", seconds_since(t),
              result["ordered"].size());
  t = Clock::now();
  const Json exported = Json::parse(set_commands::export_set(app, Json{{"ordered", result["ordered"]}}.dump(), "m3u8",
                                                             "Library set", tmp.path().string()));
  std::printf("  %-40s %7.2f s  %s tracks\n", "M3U8 export of the set", seconds_since(t),
              exported.value("tracks_exported", Json()).dump().c_str());

  engine_bindings::register_engine_services();
  tool_collaborators::ScopedCollaborators analysed([&](tool_collaborators::Collaborators& c) {
    c.prepare_analysis = [](auto&, const Json&) {
      return Json{{"session_id", std::string(32, 'a')}, {"requires_consent", false}}.dump();
    };
    c.discard_prepared_analysis = [](auto&, const std::string&) {};
    c.execute_prepared_analysis = [&](auto&, std::uint64_t, const std::string&, const Json&) {
      return Json{{"event", "done"}, {"tracks", records}, {"omitted", 0}}.dump() + "\n";
    };
  });
  // The records carry their danceability already: nothing is measured again.
  dispatcher::ScopedBinding no_measure{"compute_danceability", [](app_handle::AppHandle&, const Json&) -> Json {
                                         return danceability_cache::scores_json({});
                                       }};
  t = Clock::now();
  const Json built =
      tools::handle_tool_call(app, "build_set", Json{{"path", "/music/library"}, {"options", 3}}, "bench");
  std::printf("  %-40s %7.2f s  tracks per set:", "AI build_set, three alternatives", seconds_since(t));
  for (const auto& s : built["sets"]) std::printf(" %d", s["track_count"].get<int>());
  std::printf(" (%zu bytes of reply)\n", built.dump().size());
  return 0;
}
