// A small drum-machine synthesiser for the tempo model's training corpus and
// its held-out evaluation: drum patterns of the styles DJs play (four on the
// floor, breakbeats, half-time, dembow, syncopated and swung grooves, off-beat
// and Latin grooves, sparse intros) with bass, chords, plucked strings and
// pads, rendered to mono samples. Every track is a pure function of its seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dj_synth {

enum class Style {
  four_on_floor,   // house, techno, trance, hard dance
  disco,           // disco and funk: four on the floor with open hats and a busy bass
  breakbeat,       // breaks, big beat, jungle
  drum_and_bass,   // two-step drum and bass
  half_time,       // dubstep, trap, half-time drum and bass
  dembow,          // reggaeton
  syncopated,      // UK garage, two-step, afro house
  swung,           // boom-bap hip-hop, swing house
  downtempo,       // trip-hop, chill-out
  minimal,         // sparse kick-and-pad arrangements
  offbeat,         // ska and reggae: chords on every off-beat, the one-drop kick
  merengue,        // merengue: guira sixteenths, tambora slaps, a bass on 1, 2-and, 3, 4-and
  salsa,           // salsa and son: clave, cowbell quarters, conga tumbao, anticipated bass, montuno
  trance_offbeat,  // trance with the off-beat or rolling bass under a four-on-the-floor kick
  latin,           // son montuno, cumbia, bachata, cha-cha-cha, mambo: hand percussion, scrapers, plucked strings
};

inline constexpr int kStyleCount = 15;
// The styles drawn before the off-beat and Latin ones were added; a seed
// that keeps to them renders as it always did.
inline constexpr int kFirstStyleCount = 10;
inline constexpr double kLaterStyleShare = 0.35;
// The four styles of that second draw (off-beat to trance_offbeat).
inline constexpr int kLaterStyleCount = 4;
// The share of all seeds turned into the Latin style by a third draw of
// their own, and the share of drum and bass, fast half-time, off-beat,
// merengue and salsa tracks given the extended patterns and sounds (break
// patterns, ride cymbals, rolling bass, acoustic kits, tumbao variants,
// pitched percussion) by the same draw. Every other seed renders as before.
inline constexpr double kLatinShare = 0.07;
inline constexpr double kExtendedShare = 0.5;
// The share of off-beat, merengue and salsa tracks played with a band's patterns and sounds
// (a separate draw: the others render as they did before those existed).
inline constexpr double kPlayedVariantShare = 0.5;

const char* style_name(Style s);

struct Track {
  std::vector<float> samples;  // mono
  double sr = 22050.0;
  double bpm = 0.0;            // the tempo a DJ counts
  Style style = Style::four_on_floor;
  bool sparse_intro = false;   // starts with a long beatless intro
};

// Renders the track of `seed`: style, tempo, sounds and arrangement are all
// drawn from the seed. A separate draw from the seed gives about a third of
// the seeds one of the later styles; the others render exactly as before
// those styles existed. `seconds` of audio at `sr`.
Track render(std::uint64_t seed, double seconds = 90.0, double sr = 22050.0);

}  // namespace dj_synth
