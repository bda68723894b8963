#include "dj_synth.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace dj_synth {

namespace {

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

Buffer kick(Rng& r, double sr) {
  const double f_end = r.uniform(38, 62), f_start = r.uniform(110, 220), sweep = r.uniform(18, 45);
  const double decay = r.uniform(5, 14), click = r.uniform(0, 0.35), drive = r.uniform(1.0, 2.5);
  Buffer b(static_cast<std::size_t>(0.4 * sr));
  double ph = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    ph += 2 * M_PI * (f_end + (f_start - f_end) * std::exp(-t * sweep)) / sr;
    const double body = std::tanh(drive * std::sin(ph)) / std::tanh(drive) * std::exp(-t * decay);
    b[i] = static_cast<float>(body + click * r.noise() * std::exp(-t * 250));
  }
  return b;
}

Buffer snare(Rng& r, double sr) {
  const double tone = r.uniform(160, 250), decay = r.uniform(12, 30), mix = r.uniform(0.25, 0.6);
  Biquad hp = Biquad::make("h", r.uniform(700, 1800), 0.7, sr);
  Buffer b(static_cast<std::size_t>(0.3 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const double body = std::sin(2 * M_PI * tone * t) * std::exp(-t * 28);
    b[i] = static_cast<float>(mix * body + (1 - mix) * hp.run(r.noise()) * std::exp(-t * decay));
  }
  return b;
}

Buffer clap(Rng& r, double sr) {
  Biquad bp = Biquad::make("b", r.uniform(1000, 2200), 1.2, sr);
  const double gap = r.uniform(0.007, 0.013);
  Buffer b(static_cast<std::size_t>(0.35 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    double env = std::exp(-t * r.uniform(14, 22)) * 0.6;
    for (int k = 0; k < 3; ++k) {
      const double tk = t - k * gap;
      if (tk >= 0) env = std::max(env, std::exp(-tk * 180));
    }
    b[i] = static_cast<float>(2.5 * bp.run(r.noise()) * env);
  }
  return b;
}

Buffer hat(Rng& r, double sr, bool open) {
  Biquad hp = Biquad::make("h", r.uniform(6000, 9000), 0.7, sr);
  const double decay = open ? r.uniform(6, 14) : r.uniform(35, 90);
  Buffer b(static_cast<std::size_t>((open ? 0.5 : 0.1) * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    b[i] = static_cast<float>(hp.run(r.noise()) * std::exp(-t * decay));
  }
  return b;
}

Buffer shaker(Rng& r, double sr) {
  Biquad bp = Biquad::make("b", r.uniform(4000, 7000), 1.5, sr);
  Buffer b(static_cast<std::size_t>(0.12 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    b[i] = static_cast<float>(2 * bp.run(r.noise()) * std::min(1.0, t / 0.012) * std::exp(-t * 30));
  }
  return b;
}

Buffer perc(Rng& r, double sr) {
  // A rim shot, a conga or a cowbell.
  const int kind = r.pick(3);
  const double f = kind == 0 ? r.uniform(700, 1400) : kind == 1 ? r.uniform(180, 320) : r.uniform(540, 820);
  const double decay = kind == 0 ? 70 : kind == 1 ? 14 : 22;
  Buffer b(static_cast<std::size_t>(0.3 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    double v = std::sin(2 * M_PI * f * t * (kind == 1 ? (1 + 0.3 * std::exp(-t * 40)) : 1.0));
    if (kind == 2) v += 0.6 * std::sin(2 * M_PI * f * 1.48 * t);
    b[i] = static_cast<float>(v * std::exp(-t * decay));
  }
  return b;
}

void add(std::vector<float>& out, const Buffer& b, double at, double sr, double gain) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  for (std::size_t i = 0; i < b.size() && start + i < out.size(); ++i) out[start + i] += static_cast<float>(gain * b[i]);
}

double midi_hz(double m) { return 440.0 * std::pow(2.0, (m - 69.0) / 12.0); }

// A bass note: sine with a few harmonics, short attack and release, an
// optional wobble at `wobble_hz`, optionally decaying like a plucked string.
void bass_note(std::vector<float>& out, double sr, double at, double dur, double hz, double gain, double bright,
               double wobble_hz, double pluck_decay = 0) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  const auto len = static_cast<std::size_t>(dur * sr);
  double ph = 0;
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    ph += 2 * M_PI * hz / sr;
    double v = std::sin(ph) + bright * (0.5 * std::sin(2 * ph) + 0.3 * std::sin(3 * ph) + 0.2 * std::sin(4 * ph));
    double env = std::min(1.0, t / 0.006) * std::min(1.0, (dur - t) / 0.03);
    if (wobble_hz > 0) env *= 0.55 + 0.45 * std::cos(2 * M_PI * wobble_hz * t);
    if (pluck_decay > 0) env *= std::exp(-t * pluck_decay);
    out[start + i] += static_cast<float>(gain * v * env);
  }
}

// A chord stab: three detuned saws through a low-pass filter, decaying.
void chord_stab(std::vector<float>& out, double sr, double at, double base_hz, const std::array<int, 3>& chord,
                double gain, double decay, double cutoff) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  const auto len = static_cast<std::size_t>(std::min(0.6, 6.0 / decay) * sr);
  std::array<double, 3> ph{}, hz{};
  for (std::size_t o = 0; o < 3; ++o) hz[o] = base_hz * std::pow(2.0, chord[o] / 12.0);
  const double a = 1 - std::exp(-2 * M_PI * cutoff / sr);
  double lp = 0;
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    double v = 0;
    for (std::size_t o = 0; o < 3; ++o) {
      ph[o] += hz[o] / sr;
      ph[o] -= std::floor(ph[o]);
      v += 2 * ph[o] - 1;
    }
    lp += a * (v / 3 - lp);
    out[start + i] += static_cast<float>(gain * lp * std::min(1.0, t / 0.003) * std::exp(-t * decay));
  }
}

// A hand drum's open tone (conga, tambora): a pitched skin with a short
// downward bend and a slap of noise.
Buffer low_drum(Rng& v, double sr) {
  const double f = v.uniform(150, 300), decay = v.uniform(9, 18), slap = v.uniform(0.05, 0.3);
  Biquad bp = Biquad::make("b", v.uniform(1500, 3000), 1.0, sr);
  Buffer b(static_cast<std::size_t>(0.35 * sr));
  double ph = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    ph += 2 * M_PI * f * (1 + 0.15 * std::exp(-t * 30)) / sr;
    b[i] = static_cast<float>(std::sin(ph) * std::exp(-t * decay) + slap * bp.run(v.noise()) * std::exp(-t * 120));
  }
  return b;
}

// A bell (cowbell, campana) or a wood block: two inharmonic partials.
Buffer bell(Rng& v, double sr) {
  const bool block = v.chance(0.3);
  const double f = block ? v.uniform(900, 1600) : v.uniform(520, 850), ratio = block ? 2.3 : v.uniform(1.45, 1.6);
  const double decay = block ? v.uniform(40, 70) : v.uniform(12, 25);
  Buffer b(static_cast<std::size_t>(0.3 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    b[i] = static_cast<float>((std::sin(2 * M_PI * f * t) + 0.6 * std::sin(2 * M_PI * f * ratio * t)) * std::exp(-t * decay));
  }
  return b;
}

// A struck piano-like chord: a few harmonics per note, the higher ones
// dying sooner.
void piano_chord(std::vector<float>& out, double sr, double at, double base_hz, const std::array<int, 3>& chord,
                 double gain, double decay) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  const auto len = static_cast<std::size_t>(std::min(0.8, 5.0 / decay) * sr);
  for (std::size_t o = 0; o < 3; ++o) {
    const double hz = base_hz * std::pow(2.0, chord[o] / 12.0);
    for (int h = 1; h <= 4; ++h) {
      const double w = 2 * M_PI * hz * h / sr, amp = gain / (3.0 * h), d = decay * (1 + 0.7 * (h - 1));
      for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        out[start + i] += static_cast<float>(amp * std::sin(w * static_cast<double>(i)) * std::min(1.0, t / 0.002) * std::exp(-t * d));
      }
    }
  }
}

struct Pattern {
  std::vector<int> kick, snare, clap, hat, open_hat, perc, shaker, bass, keys;
  std::vector<int> perc_b;    // percussion of every second bar, when it differs (a two-bar clave)
  double bass_len = 2;        // steps
  double ghost = 0.0;         // chance of a ghost snare on a free step
  double hat_roll = 0.0;      // chance of a 32nd roll per bar
  double wobble_per_beat = 0; // bass wobble cycles per beat
  // Played variants of the later styles (see add_variant); all off by default.
  std::vector<int> low_drum;  // a low hand drum: conga open tones, tambora
  std::vector<int> bell;      // a tonal bell: cowbell, campana, block
  bool walking_bass = false;  // the bass moves through the chord on every note
  bool piano_keys = false;    // keys sound as a struck, decaying piano chord
  bool plucked_bass = false;  // the bass decays like a plucked string
};

std::vector<int> steps_every(int first, int every) {
  std::vector<int> v;
  for (int s = first; s < 16; s += every) v.push_back(s);
  return v;
}

std::vector<int> random_steps(Rng& r, int count, const std::vector<int>& avoid) {
  std::vector<int> v;
  while (static_cast<int>(v.size()) < count) {
    const int s = r.pick(16);
    if (std::find(avoid.begin(), avoid.end(), s) == avoid.end() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
  }
  std::sort(v.begin(), v.end());
  return v;
}

Pattern pattern_for(Style style, Rng& r) {
  Pattern p;
  auto hats8 = steps_every(0, 2), off8 = steps_every(2, 4), all16 = steps_every(0, 1);
  switch (style) {
    case Style::four_on_floor:
      p.kick = {0, 4, 8, 12};
      if (r.chance(0.85)) (r.chance(0.5) ? p.clap : p.snare) = {4, 12};
      p.hat = r.chance(0.5) ? off8 : all16;
      if (r.chance(0.4)) p.open_hat = off8;
      if (r.chance(0.4)) p.perc = random_steps(r, 2 + r.pick(3), p.kick);
      p.bass = r.chance(0.5) ? off8 : std::vector<int>{1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15};
      p.bass_len = p.bass.size() > 4 ? 1 : 2;
      break;
    case Style::disco:
      p.kick = r.chance(0.7) ? std::vector<int>{0, 4, 8, 12} : std::vector<int>{0, 8, 10};
      p.snare = {4, 12};
      p.open_hat = off8;
      p.hat = hats8;
      if (r.chance(0.5)) p.shaker = all16;
      p.bass = hats8;
      p.bass_len = 1.5;
      break;
    case Style::breakbeat:
      p.kick = r.chance(0.5) ? std::vector<int>{0, 10} : std::vector<int>{0, 6, 10};
      p.snare = {4, 12};
      p.ghost = r.uniform(0.05, 0.2);
      p.hat = r.chance(0.6) ? hats8 : all16;
      if (r.chance(0.3)) p.open_hat = {14};
      p.bass = {0, 10};
      p.bass_len = 5;
      break;
    case Style::drum_and_bass:
      p.kick = r.chance(0.6) ? std::vector<int>{0, 10} : std::vector<int>{0, 7, 10};
      p.snare = {4, 12};
      p.ghost = r.uniform(0.0, 0.15);
      p.hat = r.chance(0.5) ? hats8 : all16;
      if (r.chance(0.4)) p.shaker = all16;
      p.bass = {0, 10};
      p.bass_len = 6;
      break;
    case Style::half_time:
      p.kick = r.chance(0.5) ? std::vector<int>{0} : std::vector<int>{0, 3, 10};
      p.snare = {8};
      if (r.chance(0.5)) p.clap = {8};
      p.hat = r.chance(0.5) ? hats8 : all16;
      p.hat_roll = r.uniform(0.0, 0.5);
      if (r.chance(0.3)) p.perc = random_steps(r, 2, {0, 8});
      p.bass = {0};
      p.bass_len = 16;
      p.wobble_per_beat = r.chance(0.5) ? (r.chance(0.5) ? 1.0 : 2.0) : 0.0;
      break;
    case Style::dembow:
      p.kick = {0, 4, 8, 12};
      p.snare = {3, 6, 11, 14};
      p.hat = hats8;
      if (r.chance(0.5)) p.perc = {2, 10};
      p.bass = {0, 3, 8, 11};
      p.bass_len = 2.5;
      break;
    case Style::syncopated:
      p.kick = r.chance(0.5) ? std::vector<int>{0, 10} : std::vector<int>{0, 7, 10};
      p.clap = {4, 12};
      p.hat = r.chance(0.5) ? off8 : hats8;
      p.shaker = all16;
      p.perc = random_steps(r, 3 + r.pick(3), {0, 4, 8, 12});
      p.bass = {0, 3, 7, 10, 14};
      p.bass_len = 1.5;
      break;
    case Style::swung:
      p.kick = r.chance(0.5) ? std::vector<int>{0, 7, 10} : std::vector<int>{0, 3, 8, 10};
      p.snare = {4, 12};
      p.ghost = r.uniform(0.0, 0.1);
      p.hat = r.chance(0.6) ? hats8 : all16;
      if (r.chance(0.3)) p.open_hat = {6};
      p.bass = {0, 7, 10};
      p.bass_len = 3;
      break;
    case Style::downtempo:
      p.kick = r.chance(0.5) ? std::vector<int>{0, 10} : std::vector<int>{0, 8};
      p.snare = {4, 12};
      p.hat = r.chance(0.5) ? hats8 : std::vector<int>{2, 6, 10, 14};
      if (r.chance(0.4)) p.shaker = hats8;
      p.bass = {0, 8};
      p.bass_len = 7;
      break;
    case Style::minimal:
      p.kick = {0, 4, 8, 12};
      if (r.chance(0.4)) p.hat = off8;
      if (r.chance(0.4)) p.perc = random_steps(r, 2, p.kick);
      if (r.chance(0.5)) p.bass = {2, 6, 10, 14};
      p.bass_len = 1;
      break;
    case Style::offbeat:
      if (r.chance(0.5)) {  // ska: kick on 1 and 3, backbeat, walking bass
        p.kick = r.chance(0.5) ? std::vector<int>{0, 8} : std::vector<int>{0, 4, 8, 12};
        p.snare = {4, 12};
        p.bass = steps_every(0, 4);
        p.bass_len = 3.5;
      } else {  // reggae one drop: kick and rim together on 3 only
        p.kick = {8};
        p.perc = {8};
        p.bass = r.chance(0.5) ? std::vector<int>{0, 3, 6, 10} : std::vector<int>{2, 6, 7, 14};
        p.bass_len = 2.5;
      }
      p.hat = r.chance(0.5) ? off8 : hats8;
      if (r.chance(0.3)) p.open_hat = {14};
      p.keys = off8;
      break;
    case Style::merengue:
      p.kick = r.chance(0.5) ? std::vector<int>{0, 8} : std::vector<int>{0, 4, 8, 12};
      p.snare = {14};
      p.perc = {6, 12, 14};
      p.shaker = all16;
      p.hat = r.chance(0.5) ? std::vector<int>{} : off8;
      p.bass = {0, 6, 8, 14};
      p.bass_len = 1.8;
      p.keys = r.chance(0.5) ? off8 : std::vector<int>{2, 5, 6, 10, 13, 14};
      break;
    case Style::salsa:
      p.kick = r.chance(0.6) ? std::vector<int>{} : std::vector<int>{0};
      p.perc = {0, 6, 12};  // 3-2 clave, three side
      p.perc_b = {4, 8};    // two side
      p.hat = steps_every(0, 4);  // cowbell quarters
      p.snare = {14};             // conga slap on the and of 4
      p.ghost = r.uniform(0.0, 0.1);
      p.bass = {6, 12};           // the anticipated tumbao
      p.bass_len = 5;
      p.keys = r.chance(0.5) ? std::vector<int>{0, 3, 6, 8, 11, 14} : std::vector<int>{2, 6, 8, 10, 14};
      break;
    case Style::trance_offbeat:
      p.kick = {0, 4, 8, 12};
      if (r.chance(0.7)) (r.chance(0.5) ? p.clap : p.snare) = {4, 12};
      p.hat = r.chance(0.5) ? off8 : all16;
      p.open_hat = off8;
      p.bass = r.chance(0.5) ? off8 : std::vector<int>{1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15};
      p.bass_len = p.bass.size() > 4 ? 0.9 : 1.8;
      p.keys = r.chance(0.6) ? off8 : std::vector<int>{};
      break;
  }
  // Keys or guitar chords in the style's usual rhythm, in about half the tracks.
  if (r.chance(0.55)) {
    switch (style) {
      case Style::four_on_floor:
      case Style::minimal:
      case Style::dembow: p.keys = off8; break;
      case Style::disco: p.keys = hats8; break;
      case Style::breakbeat:
      case Style::swung: p.keys = r.chance(0.5) ? steps_every(0, 4) : off8; break;
      case Style::drum_and_bass:
      case Style::half_time: p.keys = r.chance(0.5) ? std::vector<int>{0, 8} : std::vector<int>{0, 6, 12}; break;
      case Style::syncopated: p.keys = random_steps(r, 3, {}); break;
      case Style::downtempo: p.keys = {0, 8}; break;
      default: break;  // the later styles set their own chords
    }
  }
  return p;
}

// A second set of played patterns and sounds for the off-beat and Latin
// styles, closer to a band than to a drum machine: steppers and rockers
// reggae, ska with a walking bass, the organ bubble; merengue with piano
// and the tambora's open tones; salsa in 2-3 clave with bongo eighths, the
// campana bell and the conga's open tones. Drawn from its own generator so that the main draws of the
// track (tempo, sounds, arrangement) stay as they are.
void add_variant(Style style, Pattern& p, Rng& v) {
  auto hats8 = steps_every(0, 2), off8 = steps_every(2, 4);
  p.piano_keys = v.chance(0.6);
  p.plucked_bass = v.chance(0.5);
  switch (style) {
    case Style::offbeat:
      switch (v.pick(4)) {
        case 0:  // steppers: a kick on every beat, the rim on 3
          p.kick = {0, 4, 8, 12};
          p.snare.clear();
          p.perc = {8};
          p.bass = hats8;
          p.bass_len = 1.6;
          break;
        case 1:  // rockers: kick on 1 and 3, snare on 3, bass on the beat and its anticipation
          p.kick = {0, 8};
          p.snare = {8};
          p.perc.clear();
          p.bass = {0, 4, 6, 8, 12, 14};
          p.bass_len = 1.5;
          break;
        case 2:  // ska: a quarter-note walking bass under the backbeat
          p.kick = v.chance(0.5) ? std::vector<int>{0, 8} : std::vector<int>{0, 4, 8, 12};
          p.snare = {4, 12};
          p.perc.clear();
          p.bass = steps_every(0, 4);
          p.bass_len = 3.6;
          p.walking_bass = true;
          break;
        default:  // one drop with the organ bubble on the off-beat sixteenths
          p.kick = {8};
          p.perc = {8};
          p.snare.clear();
          p.bass = {0, 3, 6, 10};
          p.bass_len = 2.5;
          break;
      }
      p.keys = v.chance(0.3) ? std::vector<int>{2, 3, 6, 7, 10, 11, 14, 15} : off8;
      if (v.chance(0.5)) p.hat = v.chance(0.5) ? hats8 : std::vector<int>{};
      break;
    case Style::merengue:
      p.low_drum = v.chance(0.5) ? std::vector<int>{0, 6, 8, 14} : std::vector<int>{6, 7, 14, 15};
      p.bell = v.chance(0.5) ? steps_every(0, 4) : std::vector<int>{};
      p.keys = v.chance(0.5) ? hats8 : std::vector<int>{0, 3, 6, 8, 10, 14};
      p.bass = v.chance(0.5) ? std::vector<int>{0, 6, 8, 14} : std::vector<int>{0, 4, 8, 12};
      p.walking_bass = v.chance(0.5);
      break;
    case Style::salsa: {
      if (v.chance(0.5)) std::swap(p.perc, p.perc_b);  // 2-3 clave
      p.hat = v.chance(0.5) ? hats8 : std::vector<int>{};  // bongo martillo
      p.bell = v.chance(0.6) ? steps_every(0, 4) : std::vector<int>{0, 3, 4, 6, 8, 10, 11, 14};
      p.low_drum = {12, 14};  // tumbao open tones on 4 and its and
      if (v.chance(0.5)) p.kick.clear();
      break;
    }
    default: break;
  }
}

void tempo_range(Style style, Rng& r, double& lo, double& hi) {
  switch (style) {
    case Style::four_on_floor:
      if (r.chance(0.2)) {
        lo = 150, hi = 190;
      } else {
        lo = 115, hi = 150;
      }
      break;
    case Style::disco: lo = 100, hi = 128; break;
    case Style::breakbeat: lo = 110, hi = 145; break;
    case Style::drum_and_bass: lo = 160, hi = 180; break;
    case Style::half_time:
      if (r.chance(0.6)) {
        lo = 130, hi = 152;
      } else {
        lo = 160, hi = 178;
      }
      break;
    case Style::dembow: lo = 85, hi = 108; break;
    case Style::syncopated: lo = 118, hi = 138; break;
    case Style::swung:
      if (r.chance(0.7)) {
        lo = 78, hi = 100;
      } else {
        lo = 115, hi = 126;
      }
      break;
    case Style::downtempo: lo = 60, hi = 95; break;
    case Style::minimal: lo = 116, hi = 132; break;
    case Style::offbeat:
      if (r.chance(0.5)) {
        lo = 120, hi = 170;
      } else {
        lo = 66, hi = 98;
      }
      break;
    case Style::merengue: lo = 118, hi = 165; break;
    case Style::salsa: lo = 145, hi = 190; break;
    case Style::trance_offbeat: lo = 128, hi = 145; break;
  }
}

bool contains(const std::vector<int>& v, int s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

const char* style_name(Style s) {
  static constexpr std::array<const char*, kStyleCount> kNames{
      "four_on_floor", "disco", "breakbeat", "drum_and_bass", "half_time",
      "dembow", "syncopated", "swung", "downtempo", "minimal",
      "offbeat", "merengue", "salsa", "trance_offbeat"};
  return kNames[static_cast<std::size_t>(s)];
}

Track render(std::uint64_t seed, double seconds, double sr) {
  Rng r(seed);
  Track tr;
  tr.sr = sr;
  tr.style = static_cast<Style>(r.pick(kFirstStyleCount));
  Rng later(seed ^ 0x5DEECE66Dull);
  if (later.chance(kLaterStyleShare)) tr.style = static_cast<Style>(kFirstStyleCount + later.pick(kStyleCount - kFirstStyleCount));
  double lo = 0, hi = 0;
  tempo_range(tr.style, r, lo, hi);
  tr.bpm = std::round(r.uniform(lo, hi) * 100.0) / 100.0;
  tr.sparse_intro = r.chance(0.2);
  const std::size_t n = static_cast<std::size_t>(seconds * sr);

  Pattern p = pattern_for(tr.style, r);
  // The played variants of the off-beat and Latin styles come from a generator of their
  // own, for half of those tracks; every other track renders as before.
  Rng variant(seed ^ 0x2F6B3C1D9A85E407ull);
  const bool band_style = tr.style == Style::offbeat || tr.style == Style::merengue || tr.style == Style::salsa;
  const bool played = band_style && variant.chance(kPlayedVariantShare);
  if (played) add_variant(tr.style, p, variant);
  const Buffer k = kick(r, sr), s = snare(r, sr), c = clap(r, sr), h = hat(r, sr, false), oh = hat(r, sr, true);
  const Buffer sh = shaker(r, sr), pc = perc(r, sr);
  const Buffer ld = played ? low_drum(variant, sr) : Buffer{}, bl = played ? bell(variant, sr) : Buffer{};
  const double pluck = p.plucked_bass ? variant.uniform(3, 9) : 0.0;

  const double beat = 60.0 / tr.bpm, step = beat / 4, bar = 4 * beat;
  double swing = 0.5;
  if (tr.style == Style::swung) swing = r.uniform(0.54, 0.66);
  if (tr.style == Style::syncopated) swing = r.uniform(0.5, 0.6);
  if (tr.style == Style::breakbeat && r.chance(0.3)) swing = r.uniform(0.52, 0.58);
  const double jitter = (tr.style == Style::swung || tr.style == Style::downtempo || tr.style == Style::breakbeat)
                            ? r.uniform(0.0, 0.008)
                            : r.uniform(0.0, 0.002);
  const double offset = r.uniform(0.0, 2.0);  // lead-in before the first downbeat
  const double intro = tr.sparse_intro ? r.uniform(16.0, 40.0) : 0.0;
  const int bars = static_cast<int>(std::ceil(seconds / bar)) + 1;
  // Arrangement in 8-bar phrases: a mixable intro of kick and hats, a
  // breakdown without kick and bass after 32 or 48 bars, and a one-bar drop
  // before some phrases.
  const int first_beat_bar = tr.sparse_intro ? static_cast<int>(std::ceil((intro - offset) / bar)) : 0;
  const int dj_intro = r.chance(0.5) ? 8 * (1 + r.pick(2)) : 0;
  const int break_start = r.chance(0.6) ? first_beat_bar + 32 + 16 * r.pick(2) : -1;
  const int break_len = 8;
  const double drop_chance = r.uniform(0.0, 0.3);

  // The second bar of every pair varies the kick and the bass a little.
  std::vector<int> kick_b = p.kick, bass_b = p.bass;
  const bool straight_kick = p.kick.size() == 4 && p.kick[1] == 4;
  if (!straight_kick && r.chance(0.6)) {
    const int extra = 1 + 2 * r.pick(8);
    if (!contains(kick_b, extra)) kick_b.push_back(extra);
  }
  if (!bass_b.empty() && r.chance(0.6)) {
    if (bass_b.size() > 2 && r.chance(0.5)) {
      bass_b.erase(bass_b.begin() + 1 + r.pick(static_cast<int>(bass_b.size()) - 1));
    } else {
      const int extra = 2 * r.pick(8);
      if (!contains(bass_b, extra)) bass_b.push_back(extra);
    }
  }

  const double g_kick = r.uniform(0.6, 1.0), g_snare = r.uniform(0.3, 0.7), g_hat = r.uniform(0.06, 0.25);
  const double g_perc = r.uniform(0.1, 0.3), g_bass = r.uniform(0.15, 0.45), g_pad = r.uniform(0.02, 0.2);
  const bool skank = tr.style == Style::offbeat || tr.style == Style::salsa || tr.style == Style::merengue;
  const double g_keys = skank ? r.uniform(0.25, 0.5) : r.uniform(0.1, 0.35), keys_decay = r.uniform(6, 25), keys_cutoff = r.uniform(1200, 4000);
  const std::array<int, 3> keys_chord{0, r.chance(0.5) ? 3 : 4, 7};

  std::vector<float> out(n, 0.0f);
  auto time_of = [&](int b, double st) {
    double t = offset + b * bar + st * step;
    if (static_cast<int>(st) % 2 == 1) t += (2 * swing - 1) * step;
    return t + jitter * r.normal();
  };
  auto vel = [&](double base) { return base * std::clamp(1.0 + 0.12 * r.normal(), 0.6, 1.3); };

  const int root = 28 + r.pick(12);  // E1 .. D#2
  static constexpr std::array<int, 4> kProgression{0, 5, 3, 7};
  const double bright = r.uniform(0.0, 0.8);
  for (int b = 0; b < bars; ++b) {
    const double bar_start = offset + b * bar;
    const int phrase_bar = b - first_beat_bar;
    const bool in_intro = b < first_beat_bar;
    const bool in_break = break_start >= 0 && b >= break_start && b < break_start + break_len;
    const bool kick_intro = phrase_bar >= 0 && phrase_bar < dj_intro;
    const bool drop = phrase_bar > 0 && phrase_bar % 8 == 7 && r.chance(drop_chance);
    // A sparse intro keeps at most hats, and only in its second half.
    const bool drums = !in_intro;
    const bool hats = !in_intro || (bar_start > intro / 2 && r.chance(0.7));
    const bool kicks = drums && !in_break && !drop;
    const bool full = drums && !kick_intro;
    const int note = root + kProgression[static_cast<std::size_t>((b / 2) % 4)];
    const bool fill = (b % 8 == 7) && r.chance(0.3) && full && !in_break;
    const std::vector<int>& kick_pattern = b % 2 ? kick_b : p.kick;
    const std::vector<int>& bass_pattern = b % 2 ? bass_b : p.bass;
    for (int st = 0; st < 16; ++st) {
      if (kicks && contains(kick_pattern, st)) add(out, k, time_of(b, st), sr, vel(g_kick));
      if (full && contains(p.snare, st) && !(fill && st >= 8)) add(out, s, time_of(b, st), sr, vel(g_snare));
      if (full && contains(p.clap, st)) add(out, c, time_of(b, st), sr, vel(g_snare));
      if (full && p.ghost > 0 && !contains(p.snare, st) && r.chance(p.ghost)) add(out, s, time_of(b, st), sr, vel(0.25 * g_snare));
      if (fill && st >= 8) add(out, s, time_of(b, st), sr, vel(g_snare * (0.4 + 0.06 * (st - 8))));
      if (hats && contains(p.hat, st)) add(out, h, time_of(b, st), sr, vel(g_hat * (st % 4 == 2 ? 1.0 : 0.7)));
      if (full && contains(p.open_hat, st)) add(out, oh, time_of(b, st), sr, vel(g_hat * 0.8));
      if (full && contains(p.shaker, st)) add(out, sh, time_of(b, st), sr, vel(g_perc * 0.5));
      const std::vector<int>& perc_pattern = b % 2 && !p.perc_b.empty() ? p.perc_b : p.perc;
      if (full && contains(perc_pattern, st)) add(out, pc, time_of(b, st), sr, vel(g_perc));
      if (full && contains(p.low_drum, st)) add(out, ld, time_of(b, st), sr, vel(g_perc * 1.2));
      if (full && contains(p.bell, st)) add(out, bl, time_of(b, st), sr, vel(g_perc * (st % 4 == 0 ? 0.8 : 0.6)));
      if (kicks && !kick_intro && contains(bass_pattern, st)) {
        static constexpr std::array<int, 4> kWalk{0, 4, 7, 9};
        const int walk = p.walking_bass ? kWalk[static_cast<std::size_t>(st / 4)] : 0;
        bass_note(out, sr, time_of(b, st), p.bass_len * step * 0.95,
                  midi_hz(note + walk + (tr.style == Style::disco && st % 4 == 2 ? 12 : 0)), vel(g_bass), bright,
                  p.wobble_per_beat > 0 ? p.wobble_per_beat / beat : 0.0, pluck);
      }
    }
    if (full && !in_break) {
      for (int st : p.keys) {
        if (p.piano_keys) {
          piano_chord(out, sr, time_of(b, st), midi_hz(note + 24), keys_chord, vel(g_keys), keys_decay);
        } else {
          chord_stab(out, sr, time_of(b, st), midi_hz(note + 24), keys_chord, vel(g_keys), keys_decay, keys_cutoff);
        }
      }
    }
    if (full && p.hat_roll > 0 && r.chance(p.hat_roll)) {
      const int at = 8 + 4 * r.pick(2);
      for (int i = 0; i < 8; ++i) add(out, h, bar_start + (at + i * 0.5) * step, sr, vel(g_hat * 0.6));
    }
  }

  // Pads: a chord of detuned saws per two bars with a slow attack, optionally
  // ducked on every beat.
  const bool pump = r.chance(0.4) && tr.style != Style::downtempo;
  const double attack = r.uniform(0.2, 1.5), cutoff = r.uniform(900, 2600);
  const std::array<int, 3> chord{0, r.chance(0.5) ? 3 : 4, 7};
  std::array<double, 6> ph{}, hz{};
  int hz_base = -1;
  double lp = 0;
  const double lp_a = 1 - std::exp(-2 * M_PI * cutoff / sr);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sr;
    const double rel = t - offset;
    const int b = rel < 0 ? 0 : static_cast<int>(rel / bar);
    const double seg_t = rel < 0 ? t : rel - (b / 2) * 2 * bar;
    const int base = root + 24 + kProgression[static_cast<std::size_t>((b / 2) % 4)];
    if (base != hz_base) {
      for (std::size_t o = 0; o < 6; ++o) hz[o] = midi_hz(base + chord[o / 2]) * (o % 2 ? 1.003 : 0.997);
      hz_base = base;
    }
    double v = 0;
    for (std::size_t o = 0; o < 6; ++o) {
      ph[o] += hz[o] / sr;
      ph[o] -= std::floor(ph[o]);
      v += 2 * ph[o] - 1;
    }
    lp += lp_a * (v / 6 - lp);
    double env = std::min(1.0, seg_t / attack);
    if (pump && rel > intro) {
      const double since = std::fmod(std::max(rel, 0.0), beat);
      env *= 1 - 0.6 * std::exp(-since * 9);
    }
    out[i] += static_cast<float>(g_pad * lp * env);
  }

  // Master: soft clip, a faint noise floor, peak at 0.9.
  const double drive = r.uniform(1.0, 2.5);
  double peak = 1e-9;
  for (float& v : out) {
    v = static_cast<float>(std::tanh(drive * v) + 3e-4 * r.noise());
    peak = std::max(peak, static_cast<double>(std::fabs(v)));
  }
  for (float& v : out) v = static_cast<float>(v * 0.9 / peak);
  tr.samples = std::move(out);
  return tr;
}

}  // namespace dj_synth
