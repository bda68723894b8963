// The sounds of the drum-machine synthesiser (dj_synth): drums, hand
// percussion, cymbals, bass notes, chords and plucked strings, each drawn
// from a random generator, so that a track is a pure function of its seed.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dj_sounds {

// splitmix64: the same numbers on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  bool chance(double p) { return uniform() < p; }
  int pick(int n) { return static_cast<int>(uniform() * n) % n; }
  double normal() {
    const double u1 = std::max(uniform(), 1e-300);
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  float noise() { return static_cast<float>(uniform() * 2.0 - 1.0); }

 private:
  std::uint64_t state_;
};

using Buffer = std::vector<float>;

// RBJ biquad.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  static Biquad make(const char* kind, double f, double q, double sr) {
    const double w = 2 * M_PI * f / sr, c = std::cos(w), alpha = std::sin(w) / (2 * q);
    Biquad bq;
    double a0 = 1 + alpha;
    if (kind[0] == 'l') {
      bq.b0 = (1 - c) / 2, bq.b1 = 1 - c, bq.b2 = (1 - c) / 2;
    } else if (kind[0] == 'h') {
      bq.b0 = (1 + c) / 2, bq.b1 = -(1 + c), bq.b2 = (1 + c) / 2;
    } else {
      bq.b0 = alpha, bq.b1 = 0, bq.b2 = -alpha;
    }
    bq.a1 = -2 * c, bq.a2 = 1 - alpha;
    bq.b0 /= a0, bq.b1 /= a0, bq.b2 /= a0, bq.a1 /= a0, bq.a2 /= a0;
    return bq;
  }
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

Buffer kick(Rng& r, double sr);

Buffer snare(Rng& r, double sr);

Buffer clap(Rng& r, double sr);

Buffer hat(Rng& r, double sr, bool open);

Buffer shaker(Rng& r, double sr);

Buffer perc(Rng& r, double sr);

void add(std::vector<float>& out, const Buffer& b, double at, double sr, double gain);

inline double midi_hz(double m) { return 440.0 * std::pow(2.0, (m - 69.0) / 12.0); }

// One sample of a bank of `n` saw oscillators: each phase advanced by its
// frequency and wrapped, the saws summed (-1 to 1 each).
inline double saw_bank(double* phase, const double* hz, std::size_t n, double sr) {
  double v = 0;
  for (std::size_t o = 0; o < n; ++o) {
    phase[o] += hz[o] / sr;
    phase[o] -= std::floor(phase[o]);
    v += 2 * phase[o] - 1;
  }
  return v;
}

// A bass note: sine with a few harmonics, short attack and release, an
// optional wobble at `wobble_hz`, optionally decaying like a plucked string.
void bass_note(std::vector<float>& out, double sr, double at, double dur, double hz, double gain, double bright,
               double wobble_hz, double pluck_decay = 0);

// A chord stab: three detuned saws through a low-pass filter, decaying.
void chord_stab(std::vector<float>& out, double sr, double at, double base_hz, const std::array<int, 3>& chord,
                double gain, double decay, double cutoff);

// A hand drum's open tone (conga, tambora): a pitched skin with a short
// downward bend and a slap of noise.
Buffer low_drum(Rng& v, double sr);

// A bell (cowbell, campana) or a wood block: two inharmonic partials.
Buffer bell(Rng& v, double sr);

// A struck piano-like chord: a few harmonics per note, the higher ones
// dying sooner.
void piano_chord(std::vector<float>& out, double sr, double at, double base_hz, const std::array<int, 3>& chord,
                 double gain, double decay);

// An acoustic kit's kick: a short low thump with little pitch sweep and the
// beater's click.
Buffer acoustic_kick(Rng& v, double sr);

// An acoustic snare: two skin modes and the wires' band-limited rattle.
Buffer acoustic_snare(Rng& v, double sr);

// A ride (long, with a bell ping) or a crash (longer, all wash): inharmonic
// partials over high-passed noise.
Buffer cymbal(Rng& v, double sr, bool crash);

// A scraper (guiro, guacharaca, guira): band-passed noise cut into ridges.
Buffer scrape(Rng& v, double sr);

// A high hand drum (bongo, quinto): a tight pitched skin and a sharp slap.
Buffer bongo(Rng& v, double sr);

// A plucked string (tres, guitar, requinto): harmonics that die faster the
// higher they are, a sharp attack.
void plucked_note(std::vector<float>& out, double sr, double at, double hz, double gain, double decay, double bright);

}  // namespace dj_sounds
