// Two modes:
//   energy --accuracy   reads labelled tracks from standard input (per track,
//                       little-endian: uint64 rows, uint32 channels, float64
//                       label, rows x channels float32 samples at 22,050 Hz),
//                       scores each through the energy front door and prints
//                       the Spearman rank correlation with the labels and the
//                       mean absolute error in energy levels.
//   energy --perf FILE  loads FILE (raw float32 stereo at 22,050 Hz, as the
//                       stereo loader delivers it), runs the front door once
//                       and prints its CPU seconds and the process's peak
//                       resident memory (samples included).
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/textfmt.hpp"
#include "energy/zelto_energy.hpp"
#include "energy/zelto_energy_v5.hpp"
#include "energy/zelto_energy_v6.hpp"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool read_exact(void* out, std::size_t bytes) { return std::fread(out, 1, bytes, stdin) == bytes; }

int accuracy() {
  std::vector<double> predicted, labels;
  std::size_t unscored = 0;
  for (;;) {
    std::uint64_t rows = 0;
    std::uint32_t channels = 0;
    double label = 0.0;
    if (!read_exact(&rows, sizeof rows)) break;
    if (!read_exact(&channels, sizeof channels) || !read_exact(&label, sizeof label)) return 1;
    std::vector<float> data(rows * (channels == 0 ? 1 : channels));
    if (!read_exact(data.data(), data.size() * sizeof(float))) return 1;
    const audio::SampleView view = channels == 0 ? audio::SampleView(std::span<const float>(data))
                                                 : audio::SampleView(data.data(), rows, channels, channels, 1);
    const auto result = zelto_energy::compute_zelto_energy(view, zelto_energy_v6::SAMPLE_RATE);
    if (!result) {
      ++unscored;
      continue;
    }
    predicted.push_back(result->energy);
    labels.push_back(label);
  }
  const auto rho = zelto_energy_v5::rank_correlation(predicted, labels);
  double abs_error = 0.0, level_error = 0.0;
  std::size_t within_one = 0;
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    const double d = std::abs(predicted[i] - labels[i]);
    abs_error += d;
    level_error += std::abs(zelto_energy_v6::energy_level(predicted[i]) - zelto_energy_v6::energy_level(labels[i]));
    if (d <= 1.0) ++within_one;
  }
  const double n = static_cast<double>(predicted.size());
  std::printf("held-out tracks scored: %zu (unscored %zu)\n", predicted.size(), unscored);
  std::printf("spearman(v6 energy, label): %.4f (target >= 0.85)\n", rho ? *rho : std::nan(""));
  std::printf("mean absolute error: %.3f energy levels; integer levels: %.3f; within one level: %zu/%zu\n",
              abs_error / n, level_error / n, within_one, predicted.size());
  return rho && *rho >= 0.85 ? 0 : 3;
}

int perf(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  const auto bytes = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  std::vector<float> data(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
  const std::size_t rows = data.size() / 2;
  const audio::SampleView view(data.data(), rows, 2, 2, 1);
  zelto_energy_v6::_model();  // the one-time model load is not part of a track's cost
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  const auto result = zelto_energy::compute_zelto_energy(view, zelto_energy_v6::SAMPLE_RATE);
  const double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f min track: energy %s, front door CPU %.3f s (wall %.3f s), peak memory %.1f MB "
              "(samples %.1f MB)\n",
              static_cast<double>(rows) / 22050.0 / 60.0, result ? textfmt::format_double(result->energy).c_str() : "none",
              cpu, wall, static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(data.size() * sizeof(float)) / 1e6);
  return result ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--accuracy") return accuracy();
  if (mode == "--perf" && argc > 2) return perf(argv[2]);
  std::fprintf(stderr, "usage: energy --accuracy < tracks | energy --perf FILE\n");
  return 2;
}
