// Second analysis of an already analysed folder: every field comes from the
// analysis cache, so the time from prepare to delivered results is the
// desktop program's own work plus the engine's phase A and an execution with
// nothing to decode (target: under 5 s for 2,000 files).
//
// The folder (copies of 20 generated 20-second tracks) and the application data
// with its analysis cache are kept between runs under the temporary folder;
// the first run analyses the folder once to fill the cache (not measured).
// Usage: bench/run.sh analysis_rerun [files]
// (ZELTO_BENCH_DONE_FILE=FILE writes the last run's delivered record to FILE.)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/analysis_consent.hpp"
#include "analysis/execute_task.hpp"
#include "analysis/prepare_task.hpp"
#include "shell/headless_app.hpp"
#include "shell/service_hooks.hpp"
#include "testutil/audio_fixtures.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

Json prepare(app_handle::AppHandle& app, const fs::path& music) {
  return Json::parse(prepare_task::run_prepare_analysis(
      app, prepare_task::args_from_json({{"folder", music.string()}, {"trustTags", true}})));
}

std::string execute_text(app_handle::AppHandle& app, const Json& summary);

Json execute(app_handle::AppHandle& app, const Json& summary) { return Json::parse(execute_text(app, summary)); }

std::string execute_text(app_handle::AppHandle& app, const Json& summary) {
  Json fallbacks = Json::object();
  for (const Json& b : summary.value("connector_blocks", Json::array())) fallbacks[b["brand"].get<std::string>()] = true;
  const Json consent = {{"schema", analysis_consent::kSchema},
                        {"session_id", summary["session_id"]},
                        {"connector_fallbacks", fallbacks},
                        {"audio_fill", {{"bpm", true}, {"key", true}, {"energy", true}}}};
  return execute_task::run_execute_prepared_analysis(std::nullopt, app, summary["session_id"],
                                                     analysis_consent::read_consent(consent));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 2000;
  const fs::path base = fs::temp_directory_path() / ("zelto-bench-analysis-rerun-" + std::to_string(::getuid()));
  const fs::path music = base / ("music-" + std::to_string(files));
  fs::create_directories(music);
  std::vector<fs::path> sources;
  for (int i = 0; i < 20; ++i)
  {
    const double root = 110.0 * std::pow(2.0, (i % 12) / 12.0);
    char expr[400];
    std::snprintf(expr, sizeof expr,
                  "0.8*sin(2*PI*55*t)*exp(-16*mod(t,%.6f))+0.12*(sin(2*PI*%.3f*t)+sin(2*PI*%.3f*t)+sin(2*PI*%.3f*t))",
                  60.0 / (90.0 + 3.0 * i), root, root * 1.189, root * 1.498);
    sources.push_back(audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::expression(expr, 20.0)));
  }
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "track-%05d.mp3", i);
    if (!fs::exists(music / name)) fs::copy_file(sources[static_cast<std::size_t>(i % 20)], music / name);
  }
  headless_app::HeadlessApp app(base / ("data-" + std::to_string(files)), false);
  service_hooks::update([](service_hooks::Hooks& h) {
    // ZELTO_BENCH_ENGINE names another engine program (a wrapper that times or
    // records its runs, or another build to compare with).
    h.locate_engine_program = [](app_handle::AppHandle&) {
      const char* other = std::getenv("ZELTO_BENCH_ENGINE");
      return fs::path(other && *other ? other : ZELTO_CLI_PROGRAM);
    };
  });
  try {
    Json summary = prepare(app, music);
    if (summary["requires_consent"] == true || summary["cache_field_hits"]["bpm"] != files) {
      std::cerr << "filling the analysis cache (first analysis of " << files << " files, not measured) ..." << std::endl;
      const auto t = clock_type::now();
      execute(app, summary);
      std::cerr << "first analysis: " << seconds_since(t) << " s" << std::endl;
    } else {
      analysis_control::discard_prepared_session(summary["session_id"].get<std::string>());
    }
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = clock_type::now();
      const Json again = prepare(app, music);
      const double prepared = seconds_since(t0);
      const std::string done_text = execute_text(app, again);
      const Json done = Json::parse(done_text);
      const double total = seconds_since(t0);
      best = std::min(best, total);
      // ZELTO_BENCH_DONE_FILE keeps the delivered record of the last run
      // (to compare the results of two builds).
      if (const char* keep = std::getenv("ZELTO_BENCH_DONE_FILE"); keep && *keep && run == 2) {
        std::ofstream(keep, std::ios::binary) << done_text;
      }
      std::printf("run %d: files %d, cache hits bpm/key/energy %s, consent %s, delivered %zu (+%s removed): "
                  "prepare %.3f s, prepare to delivered %.3f s\n",
                  run + 1, files, again["cache_field_hits"].dump().c_str(), again["requires_consent"].dump().c_str(),
                  done["tracks"].size(), done["removed"].dump().c_str(), prepared, total);
    }
    std::printf("best prepare-to-delivered: %.3f s (target < 5 s): %s\n", best, best < 5.0 ? "met" : "missed");
  } catch (const std::exception& e) {
    std::cerr << "analysis failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
