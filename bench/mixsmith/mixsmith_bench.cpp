// Times build_harmonic_set on synthetic DJ libraries of growing size, with
// the default options and with crowd psychology on, and prints how the time
// grows (ratio to the previous size and the exponent it implies). With the
// default options it also times the plain full scan of every pool (the
// reference the tempo index must match) up to 20,000 tracks, and checks that
// both give the same set.
//
// Usage: mixsmith [size ...]
//   (default sizes: 100 500 2000 10000 20000 50000)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sets/mixsmith.hpp"

namespace {

// A small fixed generator so that every machine builds the same libraries.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  std::uint64_t s_;
};

double round1(double x) { return std::round(x * 10.0) / 10.0; }

// A library shaped like a DJ's: mostly house and techno, some hip-hop and
// drum and bass, keys all over the wheel, energies 3 to 9, danceability on
// most tracks, and a few tracks whose tempo changes.
std::vector<mixsmith::Record> library(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<mixsmith::Record> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double genre = rng.uniform();
    double bpm = genre < 0.6 ? rng.between(118, 132) : genre < 0.8 ? rng.between(85, 100) : rng.between(140, 175);
    bpm = round1(bpm);
    const int wheel = 1 + static_cast<int>(rng.next() % 12);
    const char letter = rng.uniform() < 0.5 ? 'A' : 'B';
    mixsmith::Record t{{"path", "/music/track_" + std::to_string(i) + ".mp3"},
                       {"title", "Track " + std::to_string(i)},
                       {"bpm", bpm},
                       {"camelot", std::to_string(wheel) + letter},
                       {"energy", round1(rng.between(3, 9))},
                       {"bpm_source", "audio"}};
    if (rng.uniform() < 0.7) t["danceability"] = round1(rng.between(4, 9));
    if (rng.uniform() < 0.02) {
      t["bpm_ver"] = mixsmith::WENDRA_BPM_FIELD_VERSION;
      t["tempo_change"] = {round1(bpm * 0.8), bpm};
    }
    out.push_back(std::move(t));
  }
  return out;
}

struct Timing {
  double seconds;  // median of the runs
  int runs;
  std::size_t placed;
};

Timing time_build(const std::vector<mixsmith::Record>& tracks, const mixsmith::RunConfig& cfg) {
  std::vector<double> times;
  std::size_t placed = 0;
  double total = 0.0;
  // Repeat short builds so the median means something; stop after ~2 s.
  while (times.size() < 7 && (times.size() < 1 || total < 2.0)) {
    const auto start = std::chrono::steady_clock::now();
    auto set = mixsmith::build_harmonic_set(tracks, std::nullopt, std::string("full"), cfg);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    placed = set.ordered.size();
    times.push_back(s);
    total += s;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], static_cast<int>(times.size()), placed};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {100, 500, 2000, 10000, 20000, 50000};

  mixsmith::RunConfig defaults;
  mixsmith::RunConfig crowd;
  crowd.use_crowd_psychology = true;
  struct Mode {
    const char* name;
    const mixsmith::RunConfig* cfg;
  };
  const Mode modes[] = {{"defaults", &defaults}, {"crowd psychology", &crowd}};

  std::printf("set type \"full\"; synthetic libraries (seed 42); median of up to 7 runs\n");
  for (const auto& mode : modes) {
    const bool defaults_mode = mode.cfg == &defaults;
    std::printf("\n%s\n%8s %12s %5s %8s %10s %9s%s\n", mode.name, "tracks", "seconds", "runs", "placed", "x previous",
                "exponent", defaults_mode ? "  full scan s  speed-up  same set" : "");
    double prev_t = 0.0;
    std::size_t prev_n = 0;
    for (std::size_t n : sizes) {
      const auto tracks = library(n, 42);
      const Timing t = time_build(tracks, *mode.cfg);
      std::printf("%8zu %12.6f %5d %8zu", n, t.seconds, t.runs, t.placed);
      if (prev_n) {
        const double ratio = t.seconds / prev_t;
        std::printf(" %10.2f %9.2f", ratio, std::log(ratio) / std::log(static_cast<double>(n) / prev_n));
      } else {
        std::printf(" %10s %9s", "", "");
      }
      if (defaults_mode && n <= 20000) {
        const auto fast = mixsmith::build_harmonic_set(tracks, std::nullopt, std::string("full"), *mode.cfg);
        mixsmith::testing::ScopedFullScan full_scan;
        const auto start = std::chrono::steady_clock::now();
        const auto plain = mixsmith::build_harmonic_set(tracks, std::nullopt, std::string("full"), *mode.cfg);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  %11.6f %9.1f  %s", s, s / t.seconds, fast.ordered == plain.ordered ? "yes" : "NO");
      }
      std::printf("\n");
      std::fflush(stdout);
      prev_t = t.seconds;
      prev_n = n;
    }
  }
  return 0;
}
