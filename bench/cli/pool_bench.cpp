// The supervised pool's own cost per track: 1,000 work items through real
// worker processes (this program started again) whose analysis answers at
// once, so what is measured is the start of the workers, the messages both
// ways, the deadline bookkeeping and the clean-up. Prints wall time per track
// for 1 and 8 workers.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/worker_pool.hpp"
#include "cli/zelto_cli.hpp"

namespace {

worker_pool::WorkResult answer(const worker_pool::WorkItem& item) {
  worker_pool::WorkResult r;
  r.idx = item.idx;
  r.track = worker_pool::json{{"path", item.path}, {"bpm", 120.0}, {"camelot", "8A"}, {"energy", 6.0}};
  r.logs = {"120.0 BPM  ·  8A  ·  E:6.0"};
  return r;
}

double run(int workers, std::size_t tracks) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < tracks; ++i) files.push_back("/music/track-" + std::to_string(i) + ".mp3");
  worker_pool::PoolConfig config;
  config.worker_target = "answer";
  config.timeout = 60.0;
  std::size_t reported = 0;
  const auto t0 = std::chrono::steady_clock::now();
  worker_pool::run_supervised_parallel(
      files, worker_pool::json::object(), workers,
      [&](std::size_t, const std::string&, const worker_pool::json&, const std::vector<std::string>&,
          const std::optional<std::string>&, const std::optional<std::string>&) { ++reported; },
      config);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (reported != tracks) std::printf("ERROR: %zu of %zu reported\n", reported, tracks);
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == zelto_cli::WORKER_ARGUMENT) {
    return worker_pool::worker_main(argc, argv, {{"answer", answer}});
  }
  const std::size_t tracks = 1000;
  for (int workers : {1, 8}) {
    const double wall = run(workers, tracks);
    std::printf("pool overhead: %zu tracks, %d workers: wall %.3f s, %.2f ms per track (target < 20 ms at 8)\n",
                tracks, workers, wall, 1000.0 * wall / static_cast<double>(tracks));
  }
  return 0;
}
