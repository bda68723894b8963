// Test audio for the key estimators: a cadence (I-IV-V-I in major,
// i-iv-V-i in minor) of chords with a bass note, each note a tone of six
// decaying harmonics. The key is known by construction.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string_view>
#include <vector>

namespace key_test_audio {

inline double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// `seconds` of the cadence on `tonic` (pitch class, 0 = C), repeated, each
// chord lasting `chord_seconds`, at `sr` Hz, peak about 0.8. Oscillators
// advance by complex rotation, so long clips stay cheap to make.
inline std::vector<float> cadence(int tonic, std::string_view mode, double seconds, int sr = 22050,
                                  double chord_seconds = 1.0) {
  const bool major = mode == "major";
  // Chord roots in semitones above the tonic and their thirds.
  const int roots[4] = {0, 5, 7, 0};
  const int thirds[4] = {major ? 4 : 3, major ? 4 : 3, 4, major ? 4 : 3};
  const auto n = static_cast<std::size_t>(seconds * sr);
  const auto per_chord = static_cast<std::size_t>(chord_seconds * sr);
  std::vector<float> out(n);
  for (std::size_t start = 0; start < n; start += per_chord) {
    const std::size_t chord = (start / per_chord) % 4;
    const int root = 48 + (tonic + roots[chord]) % 12;
    const int notes[4] = {root - 12, root, root + thirds[chord], root + 7};
    std::vector<std::complex<double>> osc, step;
    std::vector<double> gain;
    for (int note : notes) {
      for (int h = 1; h <= 6; ++h) {
        osc.emplace_back(1.0, 0.0);
        step.push_back(std::polar(1.0, 2.0 * std::numbers::pi * note_hz(note) * h / sr));
        gain.push_back(1.0 / h);
      }
    }
    const double decay = std::exp(-1.5 / sr);
    double env = 0.12;
    for (std::size_t i = start; i < std::min(n, start + per_chord); ++i) {
      double v = 0.0;
      for (std::size_t k = 0; k < osc.size(); ++k) {
        v += gain[k] * osc[k].imag();
        osc[k] *= step[k];
      }
      out[i] = static_cast<float>(env * v);
      env *= decay;
    }
  }
  return out;
}

// A pure tone.
inline std::vector<float> sine(double hz, double seconds, int sr = 22050, double amplitude = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(seconds * sr));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr));
  }
  return out;
}

}  // namespace key_test_audio
