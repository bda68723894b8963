/*
 * Turns a TrackPlan into audio with exact beat labels, and builds seeded lists of such plans.
 * synthesise lays out a beat grid from the tempo shape, takes the labels from it, then walks the
 * bars and places the hits of bar_pattern on the same grid, so sound and labels share one clock.
 * The Mixer adds the sounds into one buffer, which is scaled to a common peak at the end. Random
 * draws come from generators seeded by the plan, so their order is part of the result: reordering
 * hits or draws changes the audio of a given seed.
 */
#include "synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace rhythm_bench {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

enum class Voice { kick, snare, clap, closed_hat, open_hat, bass, crash };

struct Hit {
  int step;  // sixteenth within the bar
  Voice voice;
  double gain;
};

// One bar of a style, in sixteenths (16 for 4/4, 12 for 3/4).
std::vector<Hit> bar_pattern(Style style, bool intro) {
  using V = Voice;
  std::vector<Hit> p;
  // The end is exclusive: every(1, 2, 16, ...) places hits on 1, 3, ... 15.
  auto every = [&](int from, int step, int until, V v, double g) {
    for (int s = from; s < until; s += step) p.push_back({s, v, g});
  };
  switch (style) {
    case Style::four_on_floor:
      every(0, 4, 16, V::kick, 0.9);
      p.push_back({0, V::kick, 0.1});  // the bar's first kick a little stronger
      p.push_back({4, V::clap, 0.5});
      p.push_back({12, V::clap, 0.5});
      every(2, 4, 16, V::open_hat, 0.35);
      every(1, 2, 16, V::closed_hat, 0.12);
      every(2, 4, 16, V::bass, 0.35);
      break;
    case Style::sparse_intro:
      if (intro) {
        every(0, 2, 16, V::closed_hat, 0.25);
        p.push_back({0, V::bass, 0.3});
      } else {
        // Later bars are exactly the four-on-the-floor ones; that style never takes this branch,
        // so the recursion is one level deep.
        return bar_pattern(Style::four_on_floor, false);
      }
      break;
    case Style::breakbeat:
      p.push_back({0, V::kick, 1.0});
      p.push_back({6, V::kick, 0.7});
      p.push_back({10, V::kick, 0.8});
      p.push_back({4, V::snare, 0.8});
      p.push_back({12, V::snare, 0.8});
      p.push_back({14, V::snare, 0.2});
      every(0, 2, 16, V::closed_hat, 0.25);
      p.push_back({0, V::bass, 0.45});
      break;
    case Style::half_time:
      p.push_back({0, V::kick, 1.0});
      p.push_back({10, V::kick, 0.5});
      p.push_back({8, V::snare, 0.9});
      every(0, 1, 16, V::closed_hat, 0.12);
      // A second layer on steps 0, 4, 8 and 12 accents the beats over the even sixteenths.
      every(0, 4, 16, V::closed_hat, 0.12);
      p.push_back({0, V::bass, 0.5});
      break;
    case Style::dembow:
      every(0, 4, 16, V::kick, 0.9);
      p.push_back({0, V::kick, 0.1});
      for (int s : {3, 6, 11, 14}) p.push_back({s, V::snare, 0.6});
      every(0, 2, 16, V::closed_hat, 0.2);
      p.push_back({0, V::bass, 0.4});
      p.push_back({8, V::bass, 0.3});
      break;
    case Style::syncopated:
      p.push_back({0, V::kick, 1.0});
      p.push_back({10, V::kick, 0.8});
      p.push_back({7, V::kick, 0.3});
      p.push_back({4, V::snare, 0.75});
      p.push_back({12, V::snare, 0.75});
      every(2, 4, 16, V::closed_hat, 0.3);
      every(1, 2, 16, V::closed_hat, 0.1);
      p.push_back({0, V::bass, 0.4});
      p.push_back({7, V::bass, 0.3});
      break;
    case Style::swung:
      p.push_back({0, V::kick, 1.0});
      p.push_back({6, V::kick, 0.6});
      p.push_back({10, V::kick, 0.7});
      p.push_back({4, V::snare, 0.85});
      p.push_back({12, V::snare, 0.85});
      every(0, 2, 16, V::closed_hat, 0.22);
      p.push_back({0, V::bass, 0.45});
      break;
    case Style::waltz:
      p.push_back({0, V::kick, 1.0});
      p.push_back({4, V::snare, 0.45});
      p.push_back({8, V::snare, 0.45});
      // Steps stay below 12, because step / 4 picks the beat and step 12 would already be the next
      // bar's downbeat.
      every(0, 2, 12, V::closed_hat, 0.2);
      p.push_back({0, V::bass, 0.5});
      break;
  }
  return p;
}

// Each voice hands render a function of time that is called once per sample in ascending order, so
// it can keep state such as a phase or the last noise value. Overlapping sounds add up with no
// limit on the sum. The voices share one noise generator, so adding or moving a noisy sound
// changes the noise of those after it.
class Mixer {
 public:
  Mixer(std::size_t n, double sr, std::uint64_t seed) : buf_(n, 0.0), sr_(sr), rng_(seed) {}

  void kick(double at, double gain) {
    double phase = 0.0;
    render(at, 0.5, [&](double t) {
      // The pitch falls from 168 Hz towards 48 Hz, about 92 Hz after 30 ms. Since it changes, the
      // phase is summed sample by sample; sin(2 pi f t) with a moving f would sound the wrong
      // pitch.
      const double f = 48.0 + 120.0 * std::exp(-t / 0.03);
      phase += kTwoPi * f / sr_;
      const double click = t < 0.002 ? 0.3 * noise() : 0.0;
      return gain * (std::sin(phase) * std::exp(-t / 0.12) + click);
    });
  }
  void snare(double at, double gain) {
    double prev = 0.0;
    render(at, 0.25, [&](double t) {
      const double n = noise();
      // The difference of neighbouring noise samples cancels the low end, a simple high-pass.
      const double hp = n - prev;
      prev = n;
      return gain * (0.5 * hp * std::exp(-t / 0.06) + 0.5 * std::sin(kTwoPi * 185.0 * t) * std::exp(-t / 0.04));
    });
  }
  void clap(double at, double gain) {
    double prev = 0.0;
    render(at, 0.2, [&](double t) {
      const double n = noise();
      const double hp = n - prev;
      prev = n;
      // The fmod restarts the decay every 11 ms, so bursts begin at 0, 11 and 22 ms; the cut at 33
      // ms leaves only the longer tail.
      const double bursts = std::exp(-std::fmod(t, 0.011) / 0.003) * (t < 0.033 ? 1.0 : 0.0);
      return gain * 0.6 * hp * (bursts + std::exp(-t / 0.05));
    });
  }
  void hat(double at, double gain, double decay) {
    double p1 = 0.0, p2 = 0.0;
    // Six decay times bring the level down to e^-6, about 0.25 %, so a closed hat at 0.018 lasts
    // 108 ms.
    render(at, decay * 6.0, [&](double t) {
      const double n = noise();
      const double hp = n - 2.0 * p1 + p2;  // second difference: mostly high frequencies
      p2 = p1;
      p1 = n;
      return gain * 0.35 * hp * std::exp(-t / decay);
    });
  }
  void bass(double at, double length, double freq, double gain) {
    render(at, length, [&](double t) {
      // A 4 ms attack, a decay that scales with the note's length, and a 10 ms release that
      // reaches zero at its end.
      const double env = std::min(1.0, t / 0.004) * std::exp(-t / (0.6 * length)) * std::min(1.0, (length - t) / 0.01);
      return gain * env * (std::sin(kTwoPi * freq * t) + 0.3 * std::sin(kTwoPi * 2.0 * freq * t));
    });
  }
  void crash(double at, double gain) {
    double prev = 0.0;
    render(at, 1.6, [&](double t) {
      const double n = noise();
      const double hp = n - prev;
      prev = n;
      return gain * 0.3 * hp * std::exp(-t / 0.6);
    });
  }
  // A held chord with soft attack and release.
  void pad(double from, double to, const std::vector<double>& freqs, double gain) {
    const double length = to - from;
    std::vector<double> phases(freqs.size() * 2, 0.0);
    render(from, length, [&](double t) {
      const double env = std::min({1.0, t / 0.25, (length - t) / 0.25});
      double v = 0.0;
      for (std::size_t i = 0; i < freqs.size(); ++i) {
        // Each note is a pair detuned by 0.3 % either way, which beats slowly: 220 Hz swells about
        // 1.3 times a second.
        v += std::sin(kTwoPi * freqs[i] * 1.003 * t) + std::sin(kTwoPi * freqs[i] * 0.997 * t);
      }
      // Dividing by the number of oscillators keeps a chord within gain whatever its size; freqs
      // must not be empty, or this is 0 / 0.
      return gain * env * v / static_cast<double>(2 * freqs.size());
    });
  }

  std::vector<double>& buffer() { return buf_; }

 private:
  double noise() { return dist_(rng_); }

  // Adds f(t) to the buffer from time `at`, with t in seconds from the sound's own start. What
  // runs past the buffer's end is cut off, and f is not called for it, so no noise is drawn there
  // either.
  template <class F>
  void render(double at, double length, F&& f) {
    // A negative start would wrap to a huge index, so such a sound is dropped whole, not trimmed.
    if (at < 0.0) return;
    const auto start = static_cast<std::size_t>(std::llround(at * sr_));
    const auto n = static_cast<std::size_t>(length * sr_);
    // Every sound fades out over its last 30 ms (or quarter), so that no cut
    // leaves a click that would read as an onset of its own.
    const std::size_t fade = std::max<std::size_t>(1, std::min(n / 4, static_cast<std::size_t>(0.03 * sr_)));
    for (std::size_t i = 0; i < n && start + i < buf_.size(); ++i) {
      double v = f(static_cast<double>(i) / sr_);
      // A raised cosine from 1 down to nearly 0. At 22050 Hz a closed hat has 2381 samples, so its
      // quarter, 595, is the fade; a snare has 5512 and gets the full 661.
      if (i + fade > n) v *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(n - i) / static_cast<double>(fade));
      buf_[start + i] += v;
    }
  }

  std::vector<double> buf_;
  double sr_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{-1.0, 1.0};
};

// Note 69 is 440 Hz and 12 notes make an octave, so note 33 gives 55 Hz.
double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

}  // namespace

const char* style_name(Style s) {
  switch (s) {
    case Style::four_on_floor: return "four_on_floor";
    case Style::breakbeat: return "breakbeat";
    case Style::half_time: return "half_time";
    case Style::dembow: return "dembow";
    case Style::syncopated: return "syncopated";
    case Style::swung: return "swung";
    case Style::sparse_intro: return "sparse_intro";
    case Style::waltz: return "waltz";
  }
  return "?";
}

Track synthesise(const TrackPlan& plan, double sr) {
  Track track;
  track.plan = plan;
  track.sr = sr;
  track.meter = plan.style == Style::waltz ? 3 : 4;
  const int meter = track.meter;

  // Beat grid: the tempo of each beat follows the shape; a step lands on the
  // bar nearest the middle, a ramp runs through the middle third.
  const double middle = plan.lead_in + (plan.seconds - plan.lead_in) / 2.0;
  double t = plan.lead_in;
  bool stepped = false;
  std::vector<double> grid;
  // The grid runs 4 s past the end so that bars begun near it still find their later beats. The
  // tempo must be positive for t to move forward.
  while (t < plan.seconds + 4.0) {
    grid.push_back(t);
    double bpm = plan.bpm;
    if (plan.shape == TempoShape::step) {
      // grid.size() already counts the beat just pushed, so in 4/4 this matches beat indices 3, 7,
      // 11 and so on, and the interval after that beat is the first at the new tempo. The flag
      // stays set, so later beats keep it.
      if (!stepped && t >= middle && grid.size() % static_cast<std::size_t>(meter) == 0) stepped = true;
      if (stepped) bpm = plan.end_bpm;
    } else if (plan.shape == TempoShape::ramp) {
      const double a = plan.seconds / 3.0, b = 2.0 * plan.seconds / 3.0;
      // In a 90 s track x is 0 until 30 s and 1 from 60 s; a ramp from 120 to 130 passes 125 at 45
      // s.
      const double x = std::clamp((t - a) / (b - a), 0.0, 1.0);
      bpm = plan.bpm + x * (plan.end_bpm - plan.bpm);
    }
    t += 60.0 / bpm;
  }
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Labels stop at the track's end, while the grid keeps its extra beats for placing sounds.
    if (grid[i] >= plan.seconds) break;
    track.beats.push_back(grid[i]);
    if (i % static_cast<std::size_t>(meter) == 0) track.downbeats.push_back(grid[i]);
  }

  Mixer mix(static_cast<std::size_t>(plan.seconds * sr), sr, plan.seed);
  // Timing and gain get their own stream, so a voice that draws more or less noise does not move
  // the hits.
  std::mt19937_64 rng(plan.seed ^ 0x9e3779b97f4a7c15ull);
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  const double key = 33.0 + static_cast<double>(plan.seed % 12);  // bass root, MIDI note
  const int progression[4] = {0, 5, 3, 7};
  // Moves the off-beat eighth from 0.5 to 0.67 of the beat, close to a triplet feel and still
  // ahead of the last sixteenth at 0.75.
  const double swing = plan.style == Style::swung ? 0.17 : 0.0;

  const std::size_t bars = grid.size() / static_cast<std::size_t>(meter);
  // Leaving out the last whole bar guarantees that grid[beat + 1] exists for every step. Written
  // as bar + 1 < bars, it also holds for an empty grid, where bars - 1 would wrap.
  for (std::size_t bar = 0; bar + 1 < bars; ++bar) {
    const std::size_t first_beat = bar * static_cast<std::size_t>(meter);
    const double bar_start = grid[first_beat];
    if (bar_start >= plan.seconds) break;
    const bool intro = bar < 16;
    // The root changes every two bars and repeats after eight: bars 0-1 add 0 semitones, 2-3 add
    // 5, 4-5 add 3, 6-7 add 7.
    const double root = midi_hz(key + progression[(bar / 2) % 4]);
    // Time of a sixteenth inside the bar, swung on the off-beat eighths.
    auto step_time = [&](int step) {
      const std::size_t beat = first_beat + static_cast<std::size_t>(step / 4);
      // Steps divide the beat's own length, so hits follow a tempo change beat by beat.
      const double span = grid[beat + 1] - grid[beat];
      double frac = (step % 4) / 4.0;
      if (step % 4 == 2) frac += swing;
      return grid[beat] + frac * span;
    };
    for (const Hit& h : bar_pattern(plan.style, intro)) {
      // The labels stay on the grid, so a hit lies at most 1.5 ms from its nominal time.
      const double at = step_time(h.step) + 0.0015 * jitter(rng);  // a little human timing
      const double gain = h.gain * (1.0 + 0.08 * jitter(rng));
      const double beat_len = grid[first_beat + 1] - grid[first_beat];
      switch (h.voice) {
        case Voice::kick: mix.kick(at, gain); break;
        case Voice::snare: mix.snare(at, gain); break;
        case Voice::clap: mix.clap(at, gain); break;
        case Voice::closed_hat: mix.hat(at, gain, 0.018); break;
        case Voice::open_hat: mix.hat(at, gain, 0.08); break;
        case Voice::bass: mix.bass(at, (h.step == 0 ? 1.8 : 0.45) * beat_len, root, gain); break;
        case Voice::crash: mix.crash(at, gain); break;
      }
    }
    if (bar % 8 == 0 && !(plan.style == Style::sparse_intro && intro)) mix.crash(bar_start, 0.35);
    if (bar % 2 == 0) {
      // Two bars long, matching the root's changes; the clamp covers a last pair that would reach
      // past the grid.
      const double end = grid[std::min(grid.size() - 1, first_beat + 2 * static_cast<std::size_t>(meter))];
      // Two octaves above the bass root, with a major third (1.26) and a fifth (1.5).
      mix.pad(bar_start, end, {root * 4.0, root * 4.0 * 1.26, root * 4.0 * 1.5}, 0.12);
    }
  }

  std::vector<double>& buf = mix.buffer();
  // The tiny floor keeps a silent buffer from dividing by zero; it comes out as zeros.
  double peak = 1e-12;
  for (double v : buf) peak = std::max(peak, std::fabs(v));
  track.samples.resize(buf.size());
  for (std::size_t i = 0; i < buf.size(); ++i) track.samples[i] = static_cast<float>(0.9 * buf[i] / peak);
  return track;
}

std::vector<TrackPlan> evaluation_set(std::uint64_t first_seed, int count, double seconds) {
  struct Range {
    Style style;
    double lo, hi;
  };
  const Range ranges[] = {
      {Style::four_on_floor, 118, 150}, {Style::breakbeat, 125, 176}, {Style::half_time, 135, 150},
      {Style::dembow, 88, 102},         {Style::syncopated, 126, 138}, {Style::swung, 78, 100},
      {Style::sparse_intro, 120, 130},  {Style::waltz, 96, 168},       {Style::breakbeat, 62, 80},
  };
  const int kinds = static_cast<int>(std::size(ranges));
  std::vector<TrackPlan> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(i);
    // A generator per plan makes plan i independent of count, so a longer set begins with the same
    // plans as a shorter one.
    std::mt19937_64 rng(seed * 7919u + 17u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Range& r = ranges[i % kinds];
    TrackPlan s;
    s.style = r.style;
    s.seed = seed;
    s.seconds = seconds;
    s.bpm = std::round((r.lo + unit(rng) * (r.hi - r.lo)) * 10.0) / 10.0;
    s.end_bpm = s.bpm;
    // Tempo and lead-in are drawn before the shape's own numbers, so the extra draws below cannot
    // shift them.
    s.lead_in = std::round(unit(rng) * 3.0 * 1000.0) / 1000.0;
    // Every seventh track steps its tempo, every eleventh ramps it (never the
    // 3/4 tracks, which stay steady).
    if (r.style != Style::waltz && i % 7 == 3) {
      // The step is tested first, so it wins where both rules match, as at i = 38.
      s.shape = TempoShape::step;
      // Up by 10 to 30 % or down by 10 to 20 %, never a change too small to matter; a ramp only
      // goes up, by 4 to 10 %.
      const double factor = unit(rng) < 0.5 ? 1.10 + 0.2 * unit(rng) : 0.80 + 0.1 * unit(rng);
      s.end_bpm = std::round(s.bpm * factor * 10.0) / 10.0;
    } else if (r.style != Style::waltz && i % 11 == 5) {
      s.shape = TempoShape::ramp;
      s.end_bpm = std::round(s.bpm * (1.04 + 0.06 * unit(rng)) * 10.0) / 10.0;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace rhythm_bench
