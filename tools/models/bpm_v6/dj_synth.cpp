#include "dj_synth.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dj_sounds.hpp"

namespace dj_synth {

namespace {

using namespace dj_sounds;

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
  // Extended patterns (see extend and latin_pattern); all off by default.
  std::vector<int> ghost_steps;       // quiet snares at fixed steps (a chopped break)
  std::vector<int> ride;              // ride cymbal
  bool crash = false;                 // a crash on the first beat of every 8-bar phrase
  std::vector<int> scrape;            // guiro, guacharaca, guira
  std::vector<int> bongo;             // a high hand drum
  std::vector<int> conga;             // a low hand drum of the extended patterns
  std::vector<int> block;             // clave, cascara, wood block
  std::vector<int> block_b;           // the block of every second bar, when it differs (a two-bar clave)
  std::vector<int> pluck;             // plucked string notes (tres montuno, guitar arpeggios, the skank's chop)
  std::vector<int> pluck_notes;       // semitones above the chord's root, one per entry of `pluck`
  bool pluck_chord = false;           // each pluck is a strummed triad instead of one note
  std::array<int, 16> bass_shift{};   // semitones added to the bass note at each step (octaves, fifths)
  double swing = 0;                   // a shuffle, when above 0.5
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
    case Style::latin: break;  // latin_pattern draws these from a generator of its own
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

// The kinds of the Latin style.
enum class Latin { son, cumbia, bachata, cha_cha, mambo };
constexpr int kLatinKinds = 5;

// A montuno or arpeggio line for the plucked strings: chord tones on the
// given steps, cycling through `tones`.
void pluck_line(Pattern& p, const std::vector<int>& steps, const std::vector<int>& tones) {
  p.pluck = steps;
  p.pluck_notes.clear();
  for (std::size_t i = 0; i < steps.size(); ++i) p.pluck_notes.push_back(tones[i % tones.size()]);
}

// Extended patterns and sounds for the styles whose tempo a drum machine's
// patterns teach least: drum and bass (chopped breaks with ghost snares,
// ride patterns, the half-time feel, rollers, jungle; rolling and
// syncopated bass), fast half-time, off-beat (the guitar's chop beside the
// keys, shuffles, cross-stick, ride), salsa (tumbao variants, bongo martillo,
// cascara, a plucked montuno) and merengue (guira, tambora, guitar
// arpeggios). Drawn from a generator of its own.
void extend(Style style, Pattern& p, Rng& v) {
  auto hats8 = steps_every(0, 2), off8 = steps_every(2, 4), all16 = steps_every(0, 1), quarters = steps_every(0, 4);
  const bool dnb = style == Style::drum_and_bass || style == Style::half_time;
  if (dnb) {
    const int kind = style == Style::half_time ? 2 : v.pick(5);
    p.ghost = v.uniform(0.05, 0.3);
    p.hat_roll = 0;
    p.wobble_per_beat = 0;
    switch (kind) {
      case 0:  // a chopped break: a kick pickup, ghost snares around the backbeat
        p.kick = v.chance(0.5) ? std::vector<int>{0, 2, 10} : std::vector<int>{0, 2, 10, 11};
        p.snare = {4, 12};
        p.ghost_steps = v.chance(0.5) ? std::vector<int>{7, 9, 15} : std::vector<int>{6, 9, 14};
        p.hat = v.chance(0.5) ? hats8 : all16;
        break;
      case 1:  // two-step on the ride
        p.kick = v.chance(0.6) ? std::vector<int>{0, 10} : std::vector<int>{0, 6, 10};
        p.snare = {4, 12};
        p.ride = v.chance(0.6) ? hats8 : std::vector<int>{0, 4, 6, 8, 12, 14};
        p.hat = v.chance(0.5) ? std::vector<int>{} : off8;
        break;
      case 2:  // half-time feel: one snare per bar over the full-tempo hats or ride
        p.kick = v.chance(0.5) ? std::vector<int>{0} : std::vector<int>{0, 10, 11};
        p.snare = {8};
        p.clap.clear();
        p.hat = v.chance(0.5) ? all16 : hats8;
        if (v.chance(0.5)) p.ride = hats8;
        break;
      case 3:  // rollers: a plain two-step under a shaker and a busy bass
        p.kick = {0, 10};
        p.snare = {4, 12};
        p.shaker = all16;
        p.hat = hats8;
        break;
      default:  // jungle: a busier break with ghosts and a bongo
        p.kick = v.chance(0.5) ? std::vector<int>{0, 6, 11} : std::vector<int>{0, 3, 10};
        p.snare = v.chance(0.5) ? std::vector<int>{4, 12} : std::vector<int>{4, 10, 12};
        p.ghost_steps = {2, 7, 14};
        p.hat = all16;
        p.bongo = {3, 6, 11, 15};
        break;
    }
    switch (v.pick(3)) {
      case 0: break;  // the long sub notes as drawn before
      case 1:         // rolling eighths, jumping the octave on the off-beats
        p.bass = hats8;
        p.bass_len = 1.7;
        for (int st : off8) p.bass_shift[static_cast<std::size_t>(st)] = 12;
        break;
      default:  // a syncopated line through root, octave and fifth
        p.bass = {0, 3, 6, 10, 13};
        p.bass_len = 2.2;
        p.bass_shift[6] = 12;
        p.bass_shift[13] = 7;
        break;
    }
    p.crash = v.chance(0.6);
    return;
  }
  switch (style) {
    case Style::offbeat:
      // The guitar's chop on the off-beats beside the keys, a shuffle or a
      // cross-stick backbeat in some, the ride in others.
      pluck_line(p, off8, {0});
      p.pluck_chord = true;
      if (v.chance(0.5)) p.keys = v.chance(0.5) ? off8 : std::vector<int>{3, 7, 11, 15};
      if (v.chance(0.4)) p.swing = v.uniform(0.56, 0.64);
      if (v.chance(0.4) && !p.snare.empty()) {
        p.block = p.snare;
        p.snare.clear();
      }
      if (v.chance(0.3)) p.ride = hats8;
      p.crash = v.chance(0.4);
      break;
    case Style::salsa:
      switch (v.pick(3)) {  // the conga's tumbao
        case 0: p.conga = {12, 14}; break;
        case 1: p.conga = {6, 12, 14}; break;
        default: p.conga = {4, 7, 12, 14}; break;
      }
      p.bongo = v.chance(0.6) ? hats8 : std::vector<int>{};
      p.block = v.chance(0.5) ? std::vector<int>{0, 3, 4, 6, 8, 10, 11, 14} : std::vector<int>{};  // cascara
      if (v.chance(0.6)) pluck_line(p, {0, 3, 4, 6, 8, 10, 11, 14}, {0, 7, 12, 4, 7, 16, 12, 7});
      switch (v.pick(3)) {  // the bass's tumbao
        case 0: p.bass = {6, 12}; break;
        case 1: p.bass = {6, 12, 14}; p.bass_shift[14] = 7; break;
        default: p.bass = {0, 6, 12}; p.bass_shift[6] = 7; break;
      }
      p.bass_len = 3;
      if (v.chance(0.5)) p.kick.clear();
      break;
    case Style::merengue:
      p.scrape = v.chance(0.5) ? quarters : hats8;
      p.conga = v.chance(0.5) ? std::vector<int>{6, 8, 14} : std::vector<int>{0, 6, 7, 14, 15};
      if (v.chance(0.6)) pluck_line(p, hats8, {0, 4, 7, 12});
      if (v.chance(0.5)) {
        p.bass = {0, 6, 8, 14};
        p.bass_shift[6] = 7;
        p.bass_shift[14] = 7;
      }
      break;
    default: break;
  }
}

// The Latin style's patterns, drawn from the same generator as `extend`.
// Tempos are the quarter note as a dancer counts it.
Pattern latin_pattern(Latin kind, Rng& v) {
  Pattern p;
  auto hats8 = steps_every(0, 2), off8 = steps_every(2, 4), quarters = steps_every(0, 4);
  const bool three_two = v.chance(0.5);
  const std::vector<int> clave_a{0, 6, 12}, clave_b{4, 8};
  switch (kind) {
    case Latin::son:
      p.block = three_two ? clave_a : clave_b;
      p.block_b = three_two ? clave_b : clave_a;
      p.bongo = hats8;
      p.conga = {12, 14};
      p.shaker = hats8;  // maracas
      pluck_line(p, {0, 3, 4, 6, 8, 11, 12, 14}, {12, 7, 4, 7, 0, 7, 12, 4});
      p.bass = {6, 12};
      p.bass_shift[6] = 7;
      p.bass_len = 4;
      break;
    case Latin::cumbia:
      p.scrape = {0, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15};  // the guacharaca
      p.conga = {0, 8};                                     // the tambora
      if (v.chance(0.5)) p.kick = {0, 8};
      p.bass = v.chance(0.5) ? std::vector<int>{0, 8} : std::vector<int>{0, 6, 8};
      p.bass_shift[8] = 7;
      p.bass_len = 2.5;
      p.keys = off8;  // the accordion's or the organ's chords
      if (v.chance(0.5)) p.bell = off8;
      if (v.chance(0.4)) pluck_line(p, {0, 4, 8, 12}, {12, 7, 12, 4});
      break;
    case Latin::bachata:
      pluck_line(p, v.chance(0.5) ? steps_every(0, 1) : hats8, {0, 7, 12, 16, 12, 7});  // the requinto's arpeggios
      p.bongo = {0, 2, 4, 8, 10, 12};
      p.conga = {6, 14};
      p.scrape = v.chance(0.5) ? hats8 : std::vector<int>{0, 2, 3, 4, 6, 8, 10, 11, 12, 14};
      p.bass = {0, 6, 8, 14};
      p.bass_shift[6] = 7;
      p.bass_len = 1.8;
      p.plucked_bass = true;
      if (v.chance(0.5)) p.kick = {0, 8};
      break;
    case Latin::cha_cha:
      p.scrape = {0, 4, 8, 12, 14};
      p.bell = quarters;
      p.conga = {12, 14};
      if (v.chance(0.5)) {
        p.block = three_two ? clave_a : clave_b;
        p.block_b = three_two ? clave_b : clave_a;
      }
      pluck_line(p, {0, 3, 6, 8, 11, 14}, {12, 7, 4, 12, 7, 4});
      p.pluck_chord = v.chance(0.5);
      p.bass = {0, 6, 12};
      p.bass_shift[6] = 7;
      p.bass_len = 3;
      break;
    case Latin::mambo:
      p.bell = quarters;
      p.block = three_two ? clave_a : clave_b;
      p.block_b = three_two ? clave_b : clave_a;
      p.conga = {12, 14};
      p.keys = v.chance(0.5) ? std::vector<int>{3, 6, 11, 14} : std::vector<int>{2, 6, 10, 14};  // brass hits
      pluck_line(p, {0, 3, 4, 6, 8, 10, 11, 14}, {0, 7, 12, 4, 7, 16, 12, 7});
      p.bass = {6, 12};
      p.bass_len = 3;
      if (v.chance(0.3)) p.kick = {0};
      break;
  }
  p.piano_keys = v.chance(0.5);
  if (p.plucked_bass || v.chance(0.5)) p.plucked_bass = true;
  return p;
}

void latin_tempo(Latin kind, double& lo, double& hi) {
  switch (kind) {
    case Latin::son: lo = 95, hi = 130; break;
    case Latin::cumbia: lo = 85, hi = 112; break;
    case Latin::bachata: lo = 120, hi = 150; break;
    case Latin::cha_cha: lo = 108, hi = 130; break;
    case Latin::mambo: lo = 165, hi = 200; break;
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
    case Style::latin: lo = 90, hi = 130; break;  // replaced by the kind's own range (latin_tempo)
  }
}

bool contains(const std::vector<int>& v, int s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

const char* style_name(Style s) {
  static constexpr std::array<const char*, kStyleCount> kNames{
      "four_on_floor", "disco", "breakbeat", "drum_and_bass", "half_time",
      "dembow", "syncopated", "swung", "downtempo", "minimal",
      "offbeat", "merengue", "salsa", "trance_offbeat", "latin"};
  return kNames[static_cast<std::size_t>(s)];
}

Track render(std::uint64_t seed, double seconds, double sr) {
  Rng r(seed);
  Track tr;
  tr.sr = sr;
  tr.style = static_cast<Style>(r.pick(kFirstStyleCount));
  Rng later(seed ^ 0x5DEECE66Dull);
  if (later.chance(kLaterStyleShare)) tr.style = static_cast<Style>(kFirstStyleCount + later.pick(kLaterStyleCount));
  // The Latin style and the extended patterns come from a third generator;
  // the seeds it leaves alone render as before.
  Rng extra(seed ^ 0x6A09E667F3BCC909ull);
  const bool latin = extra.chance(kLatinShare);
  const Latin latin_kind = latin ? static_cast<Latin>(extra.pick(kLatinKinds)) : Latin::son;
  if (latin) tr.style = Style::latin;
  double lo = 0, hi = 0;
  tempo_range(tr.style, r, lo, hi);
  tr.bpm = std::round(r.uniform(lo, hi) * 100.0) / 100.0;
  if (latin) {
    latin_tempo(latin_kind, lo, hi);
    tr.bpm = std::round(extra.uniform(lo, hi) * 100.0) / 100.0;
  }
  tr.sparse_intro = r.chance(0.2);
  const std::size_t n = static_cast<std::size_t>(seconds * sr);

  Pattern p = latin ? latin_pattern(latin_kind, extra) : pattern_for(tr.style, r);
  // The played variants of the off-beat and Latin styles come from a generator of their
  // own, for half of those tracks; every other track renders as before.
  Rng variant(seed ^ 0x2F6B3C1D9A85E407ull);
  const bool band_style = tr.style == Style::offbeat || tr.style == Style::merengue || tr.style == Style::salsa;
  const bool played = band_style && variant.chance(kPlayedVariantShare);
  if (played) add_variant(tr.style, p, variant);
  const bool extendable = tr.style == Style::drum_and_bass || (tr.style == Style::half_time && tr.bpm >= 160) ||
                          band_style;
  const bool extended = !latin && extendable && extra.chance(kExtendedShare);
  if (extended) extend(tr.style, p, extra);
  Buffer k = kick(r, sr), s = snare(r, sr);
  const Buffer c = clap(r, sr), h = hat(r, sr, false), oh = hat(r, sr, true);
  const Buffer sh = shaker(r, sr), pc = perc(r, sr);
  const Buffer ld = played ? low_drum(variant, sr) : Buffer{}, bl = played ? bell(variant, sr) : Buffer{};
  const double pluck = p.plucked_bass ? variant.uniform(3, 9) : 0.0;
  // The extended and Latin tracks' own sounds, from the third generator.
  Buffer rd, cr, sc, bg, cg, bk, bell_x;
  double pluck_decay = 0, pluck_bright = 0, g_pluck = 0, g_ride = 0, pluck_bass_x = 0;
  if (latin || extended) {
    if (extra.chance(0.5)) {
      k = acoustic_kick(extra, sr);
      s = acoustic_snare(extra, sr);
    }
    rd = cymbal(extra, sr, false), cr = cymbal(extra, sr, true), sc = scrape(extra, sr), bg = bongo(extra, sr);
    cg = low_drum(extra, sr), bk = bell(extra, sr), bell_x = bell(extra, sr);
    pluck_decay = extra.uniform(5, 14), pluck_bright = extra.uniform(0.3, 0.8), g_pluck = extra.uniform(0.15, 0.4);
    g_ride = extra.uniform(0.06, 0.2);
    if (latin && p.plucked_bass) pluck_bass_x = extra.uniform(3, 9);
  }
  const Buffer& bell_sound = played ? bl : bell_x;

  const double beat = 60.0 / tr.bpm, step = beat / 4, bar = 4 * beat;
  double swing = 0.5;
  if (tr.style == Style::swung) swing = r.uniform(0.54, 0.66);
  if (tr.style == Style::syncopated) swing = r.uniform(0.5, 0.6);
  if (tr.style == Style::breakbeat && r.chance(0.3)) swing = r.uniform(0.52, 0.58);
  if (p.swing > 0.5) swing = p.swing;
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
  const bool skank = tr.style == Style::offbeat || tr.style == Style::salsa || tr.style == Style::merengue ||
                     tr.style == Style::latin;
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
      if (full && contains(p.bell, st)) add(out, bell_sound, time_of(b, st), sr, vel(g_perc * (st % 4 == 0 ? 0.8 : 0.6)));
      if (full && contains(p.ghost_steps, st)) add(out, s, time_of(b, st), sr, vel(0.35 * g_snare));
      if (full && contains(p.ride, st)) add(out, rd, time_of(b, st), sr, vel(g_ride * (st % 4 == 0 ? 1.0 : 0.75)));
      if (full && p.crash && st == 0 && phrase_bar % 8 == 0) add(out, cr, time_of(b, st), sr, vel(2 * g_ride));
      if (full && contains(p.scrape, st)) add(out, sc, time_of(b, st), sr, vel(g_perc * (st % 4 == 0 ? 1.0 : 0.65)));
      if (full && contains(p.bongo, st)) add(out, bg, time_of(b, st), sr, vel(g_perc * (st % 4 == 2 ? 1.0 : 0.7)));
      if (full && contains(p.conga, st)) add(out, cg, time_of(b, st), sr, vel(g_perc * 1.2));
      const std::vector<int>& block_pattern = b % 2 && !p.block_b.empty() ? p.block_b : p.block;
      if (full && contains(block_pattern, st)) add(out, bk, time_of(b, st), sr, vel(g_perc));
      if (kicks && !kick_intro && contains(bass_pattern, st)) {
        static constexpr std::array<int, 4> kWalk{0, 4, 7, 9};
        const int walk = p.walking_bass ? kWalk[static_cast<std::size_t>(st / 4)] : 0;
        bass_note(out, sr, time_of(b, st), p.bass_len * step * 0.95,
                  midi_hz(note + walk + p.bass_shift[static_cast<std::size_t>(st)] +
                          (tr.style == Style::disco && st % 4 == 2 ? 12 : 0)),
                  vel(g_bass), bright, p.wobble_per_beat > 0 ? p.wobble_per_beat / beat : 0.0,
                  pluck_bass_x > 0 ? pluck_bass_x : pluck);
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
    if (full && !in_break) {
      for (std::size_t i = 0; i < p.pluck.size(); ++i) {
        const double at = time_of(b, p.pluck[i]), hz = midi_hz(note + 24 + p.pluck_notes[i]), g = vel(g_pluck);
        if (!p.pluck_chord) {
          plucked_note(out, sr, at, hz, g, pluck_decay, pluck_bright);
          continue;
        }
        // A strummed triad, muted soon: the chop of a skank or a cha-cha guitar.
        for (std::size_t o = 0; o < 3; ++o) {
          plucked_note(out, sr, at + 0.006 * static_cast<double>(o), hz * std::pow(2.0, keys_chord[o] / 12.0), 0.6 * g,
                       3 * pluck_decay, pluck_bright);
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
    const double v = saw_bank(ph.data(), hz.data(), ph.size(), sr);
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
