// Developer program for model building: reads tracks from standard input and
// writes their v6 feature vectors, one JSON line per track, so that offline
// training sees exactly the engine's feature arithmetic.
//
// Input, repeated until end of input (little-endian):
//   uint64 rows, uint32 channels (0 for a one-dimensional series),
//   rows x max(channels, 1) float32 samples at 22,050 Hz.
// Output per track: {"features": [139 numbers], "thirds": null or three lists},
// the thirds being the early/middle/late parts of tracks of 90 s or more.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "core/textfmt.hpp"
#include "energy/zelto_energy_v6.hpp"

namespace {

bool read_exact(void* out, std::size_t bytes) {
  return std::fread(out, 1, bytes, stdin) == bytes;
}

nlohmann::ordered_json vector_json(const zelto_energy_v6::FeatureRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (double v : record.values) out.push_back(v);
  return out;
}

}  // namespace

int main() {
  namespace v6 = zelto_energy_v6;
  for (;;) {
    std::uint64_t rows = 0;
    std::uint32_t channels = 0;
    if (!read_exact(&rows, sizeof rows)) return 0;
    if (!read_exact(&channels, sizeof channels)) return 1;
    const std::size_t width = channels == 0 ? 1 : channels;
    std::vector<float> data(rows * width);
    if (!read_exact(data.data(), data.size() * sizeof(float))) return 1;
    const audio::SampleView view = channels == 0
                                       ? audio::SampleView(std::span<const float>(data))
                                       : audio::SampleView(data.data(), rows, channels, channels, 1);
    nlohmann::ordered_json line;
    line["features"] = vector_json(v6::spectral_features(view, v6::SAMPLE_RATE));
    if (static_cast<double>(rows) / v6::SAMPLE_RATE >= 90.0) {
      nlohmann::ordered_json thirds = nlohmann::ordered_json::array();
      for (const auto& [start, size] : v6::profile_parts(rows))
        thirds.push_back(vector_json(v6::spectral_features(view, start, size, v6::SAMPLE_RATE)));
      line["thirds"] = thirds;
    } else {
      line["thirds"] = nullptr;
    }
    std::cout << textfmt::dump_json(line, textfmt::kCompactStyle) << '\n' << std::flush;
  }
}
