// Test-only: the categorical rhythm stages run in the order the analysis
// driver runs them, on network outputs given as arrays (the front end that
// produces them from audio lives elsewhere). Used by the chain tests and the
// pipeline benchmark.
#pragma once

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_test_signals.hpp"
#include "categorical/zelto_categorical_beats.hpp"
#include "categorical/zelto_categorical_decoder.hpp"
#include "categorical/zelto_categorical_grid.hpp"
#include "categorical/zelto_categorical_grid_mode.hpp"
#include "categorical/zelto_categorical_meter.hpp"
#include "categorical/zelto_categorical_tempo.hpp"

namespace categorical_test {

inline constexpr std::size_t kGuardFrames = 200;  // 2 s of silence before the file

// The tests' view of one run. `positions` and `meters` run parallel to `beat_seconds`, while
// `fit_times` is the list that the beat indices in `tempo_fit.sections` point into; it can hold a
// beat just before 0 or past the end, so an index for one list must not be used on the other.
struct ChainResult {
  std::vector<double> beat_seconds;  // kept beats, file time in [0, duration)
  std::vector<std::uint8_t> positions;
  std::vector<std::uint8_t> meters;
  std::vector<double> fit_times;
  zelto_categorical_tempo::CategoricalTempoFit tempo_fit;
  std::optional<zelto_categorical_grid::FixedCategoricalGrid> fixed;
  zelto_categorical_grid_mode::CategoricalGridMode grid_mode;
  std::optional<zelto_categorical_grid::CategoricalTempoCurve> curve;
  std::optional<double> bpm;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bpm"] = bpm ? nlohmann::ordered_json(*bpm) : nlohmann::ordered_json(nullptr);
    out["beats_seconds"] = beat_seconds;
    out["beat_positions"] = positions;
    out["meters"] = meters;
    out["fixed_grid_candidate"] = fixed ? fixed->to_json() : nlohmann::ordered_json(nullptr);
    out["tempo_fit"] = tempo_fit.to_json();
    out["grid_mode"] = grid_mode.to_json();
    out["selected_tempo_curve"] = curve ? curve->to_json() : nlohmann::ordered_json(nullptr);
    return out;
  }
};

// Guarded-timeline frame to file seconds through 32-bit floats.
inline double file_seconds(double frame) {
  // The subtraction is done in 32 bits on purpose, since the tests compare for equality: frame 201
  // becomes 2.01f - 2.0f = 0.00999999, not 0.01.
  return static_cast<double>(static_cast<float>(frame / 100.0) - 2.0f);
}

// Outputs laid on the guarded timeline: frame 0 of the arrays is 2 s before
// the file. `decoded` is the half-beat path when it was decoded already.
inline ChainResult run_chain(const IdealOutputs& outputs, double duration,
                             const zelto_categorical_decoder::TemporalPath* decoded = nullptr) {
  using categorical_common::FloatArrayView;
  namespace gm = zelto_categorical_grid_mode;
  ChainResult r;
  // A path passed in skips the decoding; it must come from the same `outputs`, because the beat
  // stage reads it together with the phase matrix.
  const auto path = decoded ? *decoded
                            : zelto_categorical_decoder::decode_temporal_path(FloatArrayView::of(outputs.phase),
                                                                              FloatArrayView::of(outputs.tempo));
  const auto beats = zelto_categorical_beats::select_categorical_beats(FloatArrayView::of(outputs.phase), path);
  const auto meter = zelto_categorical_meter::decode_categorical_meter(FloatArrayView::of(outputs.beat_number), beats);
  std::vector<double> times;
  for (double f : beats.frames) times.push_back(file_seconds(f));
  std::vector<double> kept_positions, kept_regions;
  std::size_t bar_count = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // There is no upper limit here: a bar start past `duration` still counts towards the four
    // needed below, though its beat is not kept.
    if (times[i] >= 0.0 && meter.positions[i] == 1) ++bar_count;
    if (times[i] >= 0.0 && times[i] < duration) {
      r.beat_seconds.push_back(times[i]);
      r.positions.push_back(meter.positions[i]);
      r.meters.push_back(meter.meters[i]);
      kept_positions.push_back(meter.positions[i]);
      kept_regions.push_back(beats.section_ids[i]);
    }
  }
  // Dropping the guard puts index 0 at file time 0, like the beat times. The energy needs at least
  // `kGuardFrames` values or the range is invalid.
  const std::vector<double> energy_f(outputs.energy.begin() + kGuardFrames, outputs.energy.end());
  // With too few bar starts the mode is not measured. The fallback grid sees all the times,
  // including those in the guard, but the tempo fit gets only the kept beats.
  if (bar_count < 4) {
    r.fixed = gm::fallback_categorical_grid(times, energy_f);
    r.grid_mode = gm::unmeasured_grid_mode(r.fixed ? "fixed" : "unknown", "insufficient_bar_starts");
    if (r.fixed) r.bpm = r.fixed->bpm;
    r.tempo_fit = zelto_categorical_tempo::fit_categorical_tempo(r.beat_seconds, kept_positions, kept_regions);
    r.fit_times = r.beat_seconds;
    return r;
  }
  // Times ascend, so only the last beat before 0 can lie within half an interval of it, which
  // makes `cut` the length of a prefix. Beats at -0.6, -0.1 and 0.4 give 1: -0.1 stays as the beat
  // nearest the file start.
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    if (times[i] >= 0.0) break;
    if (std::fabs(times[i]) > (times[i + 1] - times[i]) * 0.5) ++cut;
  }
  std::vector<double> positions, regions, support;
  std::set<int> known;
  for (std::size_t i = cut; i < times.size(); ++i) {
    r.fit_times.push_back(times[i]);
    positions.push_back(meter.positions[i]);
    regions.push_back(beats.section_ids[i]);
    support.push_back(beats.phase_support[i]);
    if (meter.meters[i] > 0) known.insert(meter.meters[i]);
  }
  r.tempo_fit = zelto_categorical_tempo::fit_categorical_tempo(r.fit_times, positions, regions);
  // Positions from two or more meters do not describe one repeating bar, so the fixed fit then
  // gets none, no first bar index either, and a meter of 4. A meter of 0 does not count as known.
  const std::optional<std::vector<double>> grid_positions =
      known.size() < 2 ? std::optional<std::vector<double>>(positions) : std::nullopt;
  const std::int64_t grid_meter = known.size() == 1 ? *known.begin() : 4;
  std::vector<zelto_categorical_grid::CategoricalTempoSection> seeds;
  for (const auto& s : r.tempo_fit.sections) seeds.emplace_back(s.start_beat, s.start_seconds, s.bpm, s.end_seconds);
  const auto first_bar = gm::first_usable_beat(r.fit_times, positions, energy_f);
  std::optional<std::int64_t> first_bar_index;
  if (first_bar && grid_positions) first_bar_index = static_cast<std::int64_t>(*first_bar);
  r.fixed = zelto_categorical_grid::fit_fixed_grid_candidate(r.fit_times, grid_positions, seeds, first_bar_index, grid_meter);
  r.grid_mode = gm::choose_categorical_grid_mode(r.fit_times, r.fixed, r.tempo_fit, duration, support);
  if (r.grid_mode.mode == "fixed") {
    if (r.fixed) r.bpm = r.fixed->bpm;
  } else if (r.grid_mode.mode == "flexible" && !r.tempo_fit.sections.empty()) {
    // Without a usable bar start the curve begins at the first fitted beat. It exists, because
    // four bar starts at or after 0 were required and the cut removes only beats before 0.
    const std::size_t origin = first_bar.value_or(0);
    r.curve = zelto_categorical_grid::build_flexible_categorical_curve(seeds, r.fit_times[origin],
                                                                       static_cast<std::int64_t>(origin));
    r.bpm = zelto_categorical_grid::categorical_curve_bpm_at_tick_zero(r.curve);
  }
  // Any mode other than fixed or flexible leaves both `curve` and `bpm` empty.
  return r;
}

}  // namespace categorical_test
