// Writes the key network's input for raw audio files:
//
//   wendra_keynet_features < pairs
//
// Every input line is "<in.f32> <out.f32>": mono little-endian 32-bit
// samples at 22,050 Hz in, the (103 x T) features out as little-endian
// 32-bit floats, row-major, preceded by T as a 32-bit integer. Prints one
// line "<out.f32> <T>" per file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "wendra/wendra_keynet.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string in_path, out_path;
    if (!(fields >> in_path >> out_path)) continue;
    std::ifstream in(in_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(float)),
              reinterpret_cast<char*>(samples.data()));
    const wendra_keynet::Features f =
        wendra_keynet::features(std::span<const float>(samples), wendra_keynet::SR);
    std::ofstream out(out_path + ".partial", std::ios::binary);
    const std::int32_t frames = static_cast<std::int32_t>(f.frames);
    out.write(reinterpret_cast<const char*>(&frames), sizeof frames);
    out.write(reinterpret_cast<const char*>(f.values.data()),
              static_cast<std::streamsize>(f.values.size() * sizeof(float)));
    out.close();
    std::rename((out_path + ".partial").c_str(), out_path.c_str());
    std::cout << out_path << " " << frames << "\n" << std::flush;
  }
  return 0;
}
