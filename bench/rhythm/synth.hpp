// Synthesised drum tracks with exact beat and downbeat times, for the beat
// tracking evaluation: several styles DJs play, steady tempos, tempo steps
// and ramps, and 3/4. Every track is reproducible from its seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rhythm_bench {

enum class Style {
  four_on_floor,  // house / techno: kick on every beat, off-beat hats, claps on 2 and 4
  breakbeat,      // kick on 1 and the "and" of 2, snare on 2 and 4, eighth hats
  half_time,      // kick on 1, snare on 3, sixteenth hats
  dembow,         // kick on every beat, the 3+3+2 snare figure
  syncopated,     // two-step: kick on 1 and the "and" of 3, snare on 2 and 4
  swung,          // hip-hop: swung eighth hats
  sparse_intro,   // hats and pad only for the first 16 bars, then four-on-the-floor
  waltz,          // 3/4: kick on 1, snare and hats on 2 and 3
};

const char* style_name(Style s);

enum class TempoShape { steady, step, ramp };

struct TrackPlan {
  Style style = Style::four_on_floor;
  double bpm = 120.0;       // tempo at the start
  double end_bpm = 120.0;   // tempo after the step or at the end of the ramp
  TempoShape shape = TempoShape::steady;
  double seconds = 90.0;
  double lead_in = 0.0;     // silence before the first beat, seconds
  std::uint64_t seed = 1;
};

struct Track {
  TrackPlan plan;
  int meter = 4;
  double sr = 22050.0;
  std::vector<float> samples;
  std::vector<double> beats;      // every beat time, seconds
  std::vector<double> downbeats;  // first beat of every bar
};

Track synthesise(const TrackPlan& plan, double sr = 22050.0);

// The held-out evaluation set: styles and tempos across the DJ range, with a
// few tempo steps, ramps and 3/4 tracks. Seeds start at `first_seed`.
std::vector<TrackPlan> evaluation_set(std::uint64_t first_seed, int count, double seconds);

}  // namespace rhythm_bench
