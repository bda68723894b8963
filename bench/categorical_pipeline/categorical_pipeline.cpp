// CPU time of the categorical rhythm stages (temporal decoding, beat
// selection, meter, tempo fit, grids) on ideal network outputs of a 10-minute
// track with a tempo step, without the network. Prints one line per stage and
// the total, the best of several runs.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "categorical/categorical_test_chain.hpp"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace categorical_test;
  using categorical_common::FloatArrayView;
  const int runs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  constexpr std::size_t kFrames = kGuardFrames + 60000;  // 10 minutes at 100 frames per second
  // 5 minutes at 120 BPM, then 126.3 BPM (a 47.5-frame beat, here 48/47 alternating).
  std::vector<double> periods(600, 50.0);
  while (periods.size() < 1400) periods.push_back(periods.size() % 2 ? 47.0 : 48.0);
  const IdealOutputs outputs = ideal_outputs(beats_from_periods(periods, 0.0), kFrames);
  const double duration = 600.0;

  // The state space is built once per process (memoised); time it apart.
  double start = cpu_seconds();
  zelto_categorical_decoder::categorical_state_space();
  const double state_space = cpu_seconds() - start;

  double best_decode = 1e9, best_later = 1e9, best_total = 1e9;
  std::size_t beat_count = 0;
  for (int run = 0; run < runs; ++run) {
    start = cpu_seconds();
    const auto path = zelto_categorical_decoder::decode_temporal_path(FloatArrayView::of(outputs.phase),
                                                                      FloatArrayView::of(outputs.tempo));
    const double decoded = cpu_seconds();
    const ChainResult r = run_chain(outputs, duration, &path);
    const double end = cpu_seconds();
    best_decode = std::min(best_decode, decoded - start);
    best_later = std::min(best_later, end - decoded);
    best_total = std::min(best_total, end - start);
    beat_count = r.beat_seconds.size();
    if (!r.bpm) {
      std::fprintf(stderr, "no tempo came out\n");
      return 1;
    }
  }
  std::printf("categorical_pipeline: 10-minute track, %zu frames, %zu beats, best of %d runs\n", kFrames, beat_count,
              runs);
  std::printf("  state space (once per process)  %.3f s CPU\n", state_space);
  std::printf("  temporal decoding               %.3f s CPU\n", best_decode);
  std::printf("  beats, meter, tempo fit, grids  %.3f s CPU\n", best_later);
  std::printf("  whole stage chain               %.3f s CPU (target < 0.5 s)\n", best_total);
  return 0;
}
