// Figures of the engine-backed tools, through the real engine program:
//   waveform of a 5-minute track: the first call (engine run, decode of the
//     whole file) and the cached calls after it (target: under 20 ms);
//   set preview of 500 tracks end to end: request file, engine `build`,
//     result check, preview store and reply (target: under 1 s).
// Natural floor printed beside: starting the engine program to print its
// usage, which every engine job pays once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/set_commands.hpp"
#include "engine_process/waveform_cache.hpp"
#include "shell/headless_app.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app(tmp.path() / "data", false);
  const auto engine = engine_location::locate_engine_program(app);
  std::printf("engine: %s\n", engine.c_str());

  // A 5-minute track: a kick on every beat under a held chord, MP3.
  const std::string track = (tmp.path() / "five minutes.mp3").string();
  const auto made = subprocess::run(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "aevalsrc='0.9*sin(2*PI*55*t)*exp(-18*mod(t,0.5))+0.15*sin(2*PI*220*t)':d=300:s=44100", "-c:a", "libmp3lame",
       "-b:a", "192k", track});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
    return 1;
  }

  auto t = Clock::now();
  (void)subprocess::run({engine.string(), "--help"});
  std::printf("floor: engine start to usage               %8.1f ms\n", ms_since(t));

  t = Clock::now();
  const std::string cold = waveform_cache::get_waveform(app, track, std::nullopt);
  std::printf("waveform 5 min, cold (engine run)           %8.1f ms  (%zu bytes)\n", ms_since(t), cold.size());
  std::vector<double> cached;
  for (int i = 0; i < runs; ++i) {
    t = Clock::now();
    const std::string again = waveform_cache::get_waveform(app, track, std::nullopt);
    cached.push_back(ms_since(t));
    if (again != cold) {
      std::fprintf(stderr, "cached answer differs\n");
      return 1;
    }
  }
  std::printf("waveform 5 min, cached (median of %d)       %8.3f ms  target < 20 ms\n", runs, median(cached));

  static const char* const kKeys[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                                      "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"};
  nlohmann::json tracks = nlohmann::json::array();
  for (int i = 0; i < 500; ++i)
    tracks.push_back({{"path", "/music/track " + std::to_string(i) + ".mp3"},
                      {"title", "Track " + std::to_string(i)},
                      {"bpm", 118 + (i * 7) % 14},
                      {"camelot", kKeys[(i * 5) % 24]},
                      {"energy", 3 + (i * 3) % 7}});
  const std::string payload = nlohmann::json{{"tracks", tracks}}.dump();
  std::vector<double> previews;
  for (int i = 0; i < std::max(3, runs / 4); ++i) {
    t = Clock::now();
    const std::string reply = set_commands::preview_set(app, payload, "peak", std::nullopt);
    previews.push_back(ms_since(t));
    if (nlohmann::json::parse(reply)["total"].get<int>() <= 0) {
      std::fprintf(stderr, "empty preview: %s\n", reply.c_str());
      return 1;
    }
  }
  std::printf("set preview, 500 tracks (median of %zu)      %8.1f ms  target < 1000 ms\n", previews.size(),
              median(previews));
  return 0;
}
