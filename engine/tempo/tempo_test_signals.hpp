// In-memory test signals for the tempo tests: drum-like hit trains at a
// known tempo, steady tones and noise. Deterministic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tempo_test {

// A kick drum: a sine sweeping from 150 Hz down to 50 Hz with a fast decay.
inline void add_kick(std::vector<float>& out, double sr, double at_seconds, double gain = 0.9) {
  const auto start = static_cast<std::size_t>(at_seconds * sr);
  const auto len = static_cast<std::size_t>(0.25 * sr);
  double phase = 0.0;
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const double f = 50.0 + 100.0 * std::exp(-t * 30.0);
    phase += 2.0 * M_PI * f / sr;
    out[start + i] += static_cast<float>(gain * std::exp(-t * 12.0) * std::sin(phase));
  }
}

// A short noise burst (a hat or snare stand-in) from a fixed generator.
inline void add_tick(std::vector<float>& out, double sr, double at_seconds, double gain, std::uint32_t& seed) {
  const auto start = static_cast<std::size_t>(at_seconds * sr);
  const auto len = static_cast<std::size_t>(0.04 * sr);
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    out[start + i] += static_cast<float>(gain * noise * std::exp(-static_cast<double>(i) / sr * 80.0));
  }
}

// Kicks on every beat and ticks on the off-beats at `bpm`, from `first` s.
inline std::vector<float> kick_track(double bpm, double seconds, double sr = 22050.0, double first = 0.1,
                                     bool offbeat_ticks = true) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr), 0.0f);
  std::uint32_t seed = 12345u;
  const double beat = 60.0 / bpm;
  for (double t = first; t < seconds; t += beat) {
    add_kick(out, sr, t);
    if (offbeat_ticks) add_tick(out, sr, t + beat / 2, 0.15, seed);
  }
  return out;
}

// A steady sine at constant level.
inline std::vector<float> sine(double hz, double seconds, double sr = 22050.0, double gain = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(gain * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sr));
  }
  return out;
}

// Uniform white noise from a fixed generator.
inline std::vector<float> noise(double seconds, double sr = 22050.0, double gain = 0.3, std::uint32_t seed = 7u) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr));
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(gain * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
  }
  return out;
}

}  // namespace tempo_test
