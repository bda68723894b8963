/*
 * Each drum builder draws its character from the generator once, then fills a mono Buffer sample
 * by sample from decaying sines, filtered noise or both, and add mixes such a Buffer into a track
 * at a given time. The pitched voices (bass_note, chord_stab, piano_chord, plucked_note) take no
 * generator and add straight into the track. The generator is the shared state: a noise voice
 * takes at least one draw per sample, so changing a length, a sample rate or the order of draws
 * alters whatever is drawn from that generator afterwards. Times are in seconds, and decay rates
 * are per second inside exp(-t * rate).
 */
#include "dj_sounds.hpp"

namespace dj_sounds {

Buffer kick(Rng& r, double sr) {
  const double f_end = r.uniform(38, 62), f_start = r.uniform(110, 220), sweep = r.uniform(18, 45);
  const double decay = r.uniform(5, 14), click = r.uniform(0, 0.35), drive = r.uniform(1.0, 2.5);
  Buffer b(static_cast<std::size_t>(0.4 * sr));
  double ph = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // The phase is summed step by step because the frequency moves; sin(2 * pi * f(t) * t) would
    // give a different pitch curve. With f_end 50, f_start 150 and sweep 30, the pitch starts at
    // 150 Hz and is near 87 Hz after 33 ms.
    ph += 2 * M_PI * (f_end + (f_start - f_end) * std::exp(-t * sweep)) / sr;
    // Dividing by tanh(drive) keeps the saturated sine's peak at 1, so drive changes the harmonics
    // and not the peak level.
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
    // The tail's rate is drawn again for every sample, so each sample takes two draws, first the
    // rate and then the noise.
    double env = std::exp(-t * r.uniform(14, 22)) * 0.6;
    for (int k = 0; k < 3; ++k) {
      const double tk = t - k * gap;
      // Taking the maximum rather than the sum keeps the envelope at or below 1 where bursts
      // overlap. With a gap of 10 ms, the first burst has fallen to 0.17 just before the second,
      // but the tail holds the envelope near 0.5 until it jumps back to 1.
      if (tk >= 0) env = std::max(env, std::exp(-tk * 180));
    }
    b[i] = static_cast<float>(2.5 * bp.run(r.noise()) * env);
  }
  return b;
}

Buffer hat(Rng& r, double sr, bool open) {
  Biquad hp = Biquad::make("h", r.uniform(6000, 9000), 0.7, sr);
  // Only the chosen branch draws, so open and closed hats both use one number here; the open one
  // then takes five times as many noise draws through its longer buffer.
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
    // The 12 ms linear rise softens the onset, unlike the hat, which starts at full level.
    b[i] = static_cast<float>(2 * bp.run(r.noise()) * std::min(1.0, t / 0.012) * std::exp(-t * 30));
  }
  return b;
}

Buffer perc(Rng& r, double sr) {
  // A rim shot, a conga or a cowbell.
  const int kind = r.pick(3);
  // The kinds are 0 for the rim shot, 1 for the conga and 2 for the cowbell; the same numbering
  // selects the decay, the bend and the second partial below.
  const double f = kind == 0 ? r.uniform(700, 1400) : kind == 1 ? r.uniform(180, 320) : r.uniform(540, 820);
  const double decay = kind == 0 ? 70 : kind == 1 ? 14 : 22;
  Buffer b(static_cast<std::size_t>(0.3 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // The bend scales the phase, not the frequency, so the conga starts at 1.3 * f, passes f at 25
    // ms and dips about 4 percent below before settling.
    double v = std::sin(2 * M_PI * f * t * (kind == 1 ? (1 + 0.3 * std::exp(-t * 40)) : 1.0));
    if (kind == 2) v += 0.6 * std::sin(2 * M_PI * f * 1.48 * t);
    b[i] = static_cast<float>(v * std::exp(-t * decay));
  }
  return b;
}

void add(std::vector<float>& out, const Buffer& b, double at, double sr, double gain) {
  // This must come before the cast, since converting a negative double to an unsigned type is
  // undefined. A sound that would start before the track is dropped whole, not trimmed.
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  // A sound running past the end is cut there, and one starting beyond it adds nothing; out is
  // never resized.
  for (std::size_t i = 0; i < b.size() && start + i < out.size(); ++i) out[start + i] += static_cast<float>(gain * b[i]);
}


// A bass note: sine with a few harmonics, short attack and release, an
// optional wobble at `wobble_hz`, optionally decaying like a plucked string.
void bass_note(std::vector<float>& out, double sr, double at, double dur, double hz, double gain, double bright,
               double wobble_hz, double pluck_decay) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  const auto len = static_cast<std::size_t>(dur * sr);
  double ph = 0;
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    ph += 2 * M_PI * hz / sr;
    double v = std::sin(ph) + bright * (0.5 * std::sin(2 * ph) + 0.3 * std::sin(3 * ph) + 0.2 * std::sin(4 * ph));
    // The attack lasts 6 ms and the release 30 ms. As t stays below dur, the release factor never
    // goes negative; a note shorter than 30 ms never reaches full level.
    double env = std::min(1.0, t / 0.006) * std::min(1.0, (dur - t) / 0.03);
    // The wobble moves the level between 0.1 and 1.0 and starts each note at its loudest point.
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
  // At 6 / decay seconds the envelope is down to exp(-6), about 0.0025, so stopping there is
  // barely audible. A decay of 20 gives 0.3 s; a decay below 10 hits the 0.6 s cap.
  const auto len = static_cast<std::size_t>(std::min(0.6, 6.0 / decay) * sr);
  std::array<double, 3> ph{}, hz{};
  // Chord entries are semitones above base_hz: 7 on a base of 220 Hz gives about 329.6 Hz.
  for (std::size_t o = 0; o < 3; ++o) hz[o] = base_hz * std::pow(2.0, chord[o] / 12.0);
  // Coefficient of a one-pole low-pass; it stays between 0 and 1 for a positive cutoff, which
  // keeps the filter stable.
  const double a = 1 - std::exp(-2 * M_PI * cutoff / sr);
  double lp = 0;
  for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // saw_bank advances the phases in place, so it has to run exactly once per output sample.
    const double v = saw_bank(ph.data(), hz.data(), ph.size(), sr);
    lp += a * (v / 3 - lp);
    out[start + i] += static_cast<float>(gain * lp * std::min(1.0, t / 0.003) * std::exp(-t * decay));
  }
}

namespace {

// A struck skin: a pitch bending down onto `f` and a band of noise for the
// slap, each drawn within its range.
struct Skin {
  // Skin is filled by position in low_drum and bongo, so reordering these fields would silently
  // change both sounds.
  double f_lo, f_hi, decay_lo, decay_hi, slap_lo, slap_hi, band_lo, band_hi;
  double seconds, bend, bend_rate, slap_rate;
};

Buffer skin(Rng& v, double sr, const Skin& k) {
  const double f = v.uniform(k.f_lo, k.f_hi), decay = v.uniform(k.decay_lo, k.decay_hi), slap = v.uniform(k.slap_lo, k.slap_hi);
  Biquad bp = Biquad::make("b", v.uniform(k.band_lo, k.band_hi), 1.0, sr);
  Buffer b(static_cast<std::size_t>(k.seconds * sr));
  double ph = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // The bend is a fraction of f: with f at 200 Hz and a bend of 0.15 the pitch starts at 230 Hz
    // and falls towards 200.
    ph += 2 * M_PI * f * (1 + k.bend * std::exp(-t * k.bend_rate)) / sr;
    b[i] = static_cast<float>(std::sin(ph) * std::exp(-t * decay) + slap * bp.run(v.noise()) * std::exp(-t * k.slap_rate));
  }
  return b;
}

}  // namespace

Buffer low_drum(Rng& v, double sr) { return skin(v, sr, {150, 300, 9, 18, 0.05, 0.3, 1500, 3000, 0.35, 0.15, 30, 120}); }

// A bell (cowbell, campana) or a wood block: two inharmonic partials.
Buffer bell(Rng& v, double sr) {
  const bool block = v.chance(0.3);
  // A block has a fixed ratio and so takes one draw fewer than a bell; later draws from the same
  // generator shift accordingly.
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
      // Dividing by 3 shares the gain among the notes, and by h weakens the upper harmonics. The
      // fourth harmonic fades 3.1 times as fast as the first.
      const double w = 2 * M_PI * hz * h / sr, amp = gain / (3.0 * h), d = decay * (1 + 0.7 * (h - 1));
      // The frequency is constant, so the phase can come straight from i, and each of the twelve
      // partials makes its own pass over the track.
      for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        out[start + i] += static_cast<float>(amp * std::sin(w * static_cast<double>(i)) * std::min(1.0, t / 0.002) * std::exp(-t * d));
      }
    }
  }
}

// An acoustic kit's kick: a short low thump with little pitch sweep and the
// beater's click.
Buffer acoustic_kick(Rng& v, double sr) {
  const double f = v.uniform(52, 78), start = v.uniform(85, 125), decay = v.uniform(12, 22), click = v.uniform(0.15, 0.5);
  Biquad bp = Biquad::make("b", v.uniform(2500, 4500), 1.0, sr);
  Buffer b(static_cast<std::size_t>(0.3 * sr));
  double ph = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    ph += 2 * M_PI * (f + (start - f) * std::exp(-t * 60)) / sr;
    b[i] = static_cast<float>(std::sin(ph) * std::exp(-t * decay) + click * bp.run(v.noise()) * std::exp(-t * 300));
  }
  return b;
}

// An acoustic snare: two skin modes and the wires' band-limited rattle.
Buffer acoustic_snare(Rng& v, double sr) {
  const double f1 = v.uniform(170, 230), f2 = f1 * v.uniform(1.5, 1.7), decay = v.uniform(10, 20);
  Biquad bp = Biquad::make("b", v.uniform(2000, 5000), 0.6, sr);
  Buffer b(static_cast<std::size_t>(0.35 * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    const double skin = (std::sin(2 * M_PI * f1 * t) + 0.5 * std::sin(2 * M_PI * f2 * t)) * std::exp(-t * 35);
    // The skin fades at 35 per second and the wires at 10 to 20, so the rattle outlasts the tone.
    b[i] = static_cast<float>(0.4 * skin + 1.4 * bp.run(v.noise()) * std::exp(-t * decay));
  }
  return b;
}

// A ride (long, with a bell ping) or a crash (longer, all wash): inharmonic
// partials over high-passed noise.
Buffer cymbal(Rng& v, double sr, bool crash) {
  const double f = v.uniform(2800, 4200), decay = crash ? v.uniform(1.8, 3.0) : v.uniform(4, 8);
  const double ping = crash ? 0.1 : v.uniform(0.2, 0.6);
  static constexpr std::array<double, 5> kRatio{1.0, 1.34, 1.71, 2.09, 2.56};
  Biquad hp = Biquad::make("h", crash ? 3000 : v.uniform(4000, 7000), 0.7, sr);
  Buffer b(static_cast<std::size_t>((crash ? 1.5 : 0.7) * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    double tone = 0;
    // Dividing by the five partials keeps tone within -1 to 1. The highest can reach 4200 * 2.56 =
    // 10752 Hz, which needs a sample rate above about 21.5 kHz.
    for (double k : kRatio) tone += std::sin(2 * M_PI * f * k * t) / 5.0;
    const double wash = hp.run(v.noise()) * std::exp(-t * decay);
    b[i] = static_cast<float>(0.6 * wash + ping * tone * std::exp(-t * decay * 1.5));
  }
  return b;
}

// A scraper (guiro, guacharaca, guira): band-passed noise cut into ridges.
Buffer scrape(Rng& v, double sr) {
  const double len = v.uniform(0.05, 0.11), ridges = v.uniform(120, 320);
  Biquad bp = Biquad::make("b", v.uniform(2500, 6000), 1.2, sr);
  Buffer b(static_cast<std::size_t>(len * sr));
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    // A raised cosine between 0 and 1: 200 ridges per second puts a peak every 5 ms.
    const double ridge = 0.5 + 0.5 * std::cos(2 * M_PI * ridges * t);
    // The noise has no exponential decay here, so the last 10 ms are faded to avoid a click at the
    // cut.
    b[i] = static_cast<float>(2.5 * bp.run(v.noise()) * ridge * std::min(1.0, t / 0.004) * std::min(1.0, (len - t) / 0.01));
  }
  return b;
}

Buffer bongo(Rng& v, double sr) { return skin(v, sr, {330, 560, 18, 35, 0.1, 0.4, 2500, 4500, 0.2, 0.08, 50, 150}); }

// A plucked string (tres, guitar, requinto): harmonics that die faster the
// higher they are, a sharp attack.
void plucked_note(std::vector<float>& out, double sr, double at, double hz, double gain, double decay, double bright) {
  if (at < 0) return;
  const auto start = static_cast<std::size_t>(at * sr);
  const auto len = static_cast<std::size_t>(std::min(0.9, 6.0 / decay) * sr);
  // Harmonics at or above half the sample rate would fold back as false pitches, so the loop stops
  // early: for 5000 Hz at 44100 only four are played.
  for (int h = 1; h <= 6 && hz * h < sr / 2; ++h) {
    // The fundamental keeps the full gain whatever bright is; at 0.5 the third harmonic has 0.25 /
    // 3, about 0.083 of it.
    const double w = 2 * M_PI * hz * h / sr, amp = gain * std::pow(bright, h - 1) / h, d = decay * (1 + 0.5 * (h - 1));
    for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / sr;
      out[start + i] += static_cast<float>(amp * std::sin(w * static_cast<double>(i)) * std::min(1.0, t / 0.001) * std::exp(-t * d));
    }
  }
}

}  // namespace dj_sounds
