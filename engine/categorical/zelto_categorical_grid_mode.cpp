/*
 * Decides whether a fixed tempo grid suits a track and finds where a grid may begin. The decision
 * validates its input, measures how many supported beats lie close to the fixed grid's lines, then
 * turns the tempo fit's sections into stats and merges those that share a beat grid, because only
 * long merged sections count as evidence of tempo changes. The start search and the fallback grid
 * work independently of that decision and apply the same audibility threshold to the energy curve.
 * No state is kept between calls, and malformed input is reported by throwing InvalidArgument.
 */
#include "categorical/zelto_categorical_grid_mode.hpp"

#include <algorithm>
#include <cmath>

namespace zelto_categorical_grid_mode {

using categorical_common::InvalidArgument;
using categorical_common::json_number;

namespace {

nlohmann::ordered_json measure_json(const Measure& m) {
  if (const auto* i = std::get_if<std::int64_t>(&m)) return nlohmann::ordered_json(*i);
  return json_number(std::get<double>(m));
}

// Frames per second of the transient energy curve.
constexpr double kEnergyRate = 100.0;
// An energy frame at or above this is audible.
constexpr double kAudible = 0.02;
// The search stops at the bar start that would make more than this many examined.
constexpr int kBarBudget = 16;

}  // namespace

nlohmann::ordered_json TempoSectionStats::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["start_seconds"] = json_number(start_seconds);
  out["duration"] = json_number(duration);
  out["stable_seconds"] = json_number(stable_seconds);
  out["bpm"] = json_number(bpm);
  out["region"] = region;
  return out;
}

nlohmann::ordered_json CategoricalGridMode::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = mode;
  out["fixed_alignment"] = measure_json(fixed_alignment);
  out["eligible_coverage"] = measure_json(eligible_coverage);
  out["tempo_span_percent"] = measure_json(tempo_span_percent);
  out["stable_sections"] = nlohmann::ordered_json::array();
  for (const auto& s : stable_sections) out["stable_sections"].push_back(s.to_json());
  out["reason"] = reason;
  return out;
}

CategoricalGridMode unmeasured_grid_mode(const std::string& mode, const std::string& reason) {
  return CategoricalGridMode{mode, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, {}, reason};
}

// The sum is formed in double before the floor, so 0.49999999999999994 becomes 1, where std::round
// would give 0. copysign also keeps the sign of a zero result: -0.3 gives -0.0.
double round_away(double value) { return std::copysign(std::floor(std::fabs(value) + 0.5), value); }

// Lays both beat grids over the shorter section, starting from its edge that faces the longer one,
// and requires them to agree within merge_tolerance at the start and at the end of that stretch.
// Adjoining 30 s sections at 120 and 121 BPM agree at 30 s but drift about 0.25 s apart over 60
// beats, so they do not fit; at 120.05 BPM the drift is 0.0125 s and they do.
bool compatible(const TempoSectionStats& first, const TempoSectionStats& last, const GridModeConfig& config) {
  if (first.region != last.region || std::min(first.bpm, last.bpm) <= 0 || last.start_seconds < first.start_seconds) {
    return false;
  }
  // The smaller whole beat count limits how far drift is measured. Less than half a beat of stable
  // time rounds to 0 and leaves nothing to compare: 0.2 s at 120 BPM is 0.4 beats.
  const double beats = std::min(round_away(first.stable_seconds * first.bpm / 60), round_away(last.stable_seconds * last.bpm / 60));
  if (!(beats > 0)) return false;
  const TempoSectionStats* short_section = &last;
  const TempoSectionStats* long_section = &first;
  double anchor = last.start_seconds;
  double direction = 1.0;
  // On equal durations the first section stays the long one. When the first is shorter, the anchor
  // is its end and the beats run backwards through it, hence the negative direction.
  if (first.duration < last.duration) {
    short_section = &first;
    long_section = &last;
    anchor = first.start_seconds + first.duration;
    direction = -1.0;
  }
  const double short_period = 60 / short_section->bpm;
  const double long_period = 60 / long_section->bpm;
  // The long section's grid line nearest to the anchor. With a 0.5 s period starting at 0, an
  // anchor of 40.02 s maps to 40.0 s, which is 0.02 s off.
  const double grid_anchor =
      long_section->start_seconds + round_away((anchor - long_section->start_seconds) / long_period) * long_period;
  if (!(std::fabs(anchor - grid_anchor) <= config.merge_tolerance)) return false;
  return std::fabs((anchor + direction * beats * short_period) - (grid_anchor + direction * beats * long_period)) <=
         config.merge_tolerance;
}

// Works from left to right: a base section absorbs everything up to the furthest later section
// that passes, including incompatible sections in between. The input is not sorted, and a pair in
// descending start order is not compatible, so it stays as it is.
std::vector<TempoSectionStats> merge_compatible_sections(const std::vector<TempoSectionStats>& sections,
                                                         const GridModeConfig& config) {
  std::vector<TempoSectionStats> result = sections;
  // compatible and the merged tempo divide by bpm, so a zero has to be refused before sections are
  // compared.
  for (const auto& s : result) {
    if (!std::isfinite(s.start_seconds) || !std::isfinite(s.duration) || !std::isfinite(s.stable_seconds) ||
        !std::isfinite(s.bpm) || s.duration < 0 || s.stable_seconds < 0 || s.bpm <= 0) {
      throw InvalidArgument("invalid_categorical_tempo_statistics");
    }
  }
  std::size_t index = 0;
  while (index + 1 < result.size()) {
    const TempoSectionStats base = result[index];
    std::optional<std::size_t> selected;
    double selected_stable = 0;
    double middle_stable = 0;
    // The loop does not stop at the first match; a later one overwrites the selection, so the
    // furthest wins.
    for (std::size_t next_index = index + 1; next_index < result.size(); ++next_index) {
      const TempoSectionStats& candidate = result[next_index];
      if (!compatible(base, candidate, config)) continue;
      const double gap = candidate.start_seconds - (base.start_seconds + base.duration);
      const double stable = base.stable_seconds + middle_stable + candidate.stable_seconds;
      // A negative gap is accepted only as rounding noise, so real overlaps do not merge. The part
      // of the gap not filled by compatible sections, times the ratio, may not exceed the stable
      // time. At ratio 2, two 20 s sections around a 20 s foreign one pass (40 <= 40), while two
      // 10 s sections around it fail (40 > 20).
      if (gap >= -1e-9 && std::max(0.0, gap - middle_stable) * config.merge_support_ratio <= stable) {
        selected = next_index;
        selected_stable = stable;
      }
      // Only compatible candidates get here, so foreign sections remain part of the unfilled gap.
      // For three adjoining 30 s sections at 120 BPM, the third sees a 30 s gap that the second
      // fills completely, and a stable total of 90 s.
      middle_stable += candidate.stable_seconds;
    }
    if (!selected) {
      ++index;
      continue;
    }
    const TempoSectionStats last = result[*selected];
    const double duration = last.start_seconds + last.duration - base.start_seconds;
    const TempoSectionStats& reference = last.duration > base.duration ? last : base;
    const double beat_count = round_away(duration * reference.bpm / 60);
    // The tempo is adjusted so that a whole number of beats spans the merged section: 60.02 s at
    // 120 BPM is 120.04 beats, rounded to 120, which gives 7200 / 60.02 BPM.
    const double bpm = beat_count > 0 ? beat_count * 60 / duration : base.bpm;
    const TempoSectionStats merged{base.start_seconds, duration, selected_stable, bpm, base.region};
    result.erase(result.begin() + static_cast<std::ptrdiff_t>(index),
                 result.begin() + static_cast<std::ptrdiff_t>(*selected) + 1);
    // index does not advance, so the merged section is tried again as a base. Each merge replaces
    // at least two sections with one, which guarantees that the loop ends.
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(index), merged);
  }
  return result;
}

CategoricalGridMode choose_categorical_grid_mode(std::span<const double> beat_times,
                                                 const std::optional<FixedCategoricalGrid>& fixed_grid,
                                                 const CategoricalTempoFit& tempo_fit, double duration,
                                                 const std::optional<std::vector<double>>& beat_support,
                                                 const GridModeConfig& config) {
  const InvalidArgument invalid("invalid_categorical_grid_mode_input");
  const std::size_t n = beat_times.size();
  // Without beat_support each beat gets 1.0. Support is a filter, not a weight: any positive value
  // counts as one whole beat in the alignment.
  const std::vector<double> support = beat_support.value_or(std::vector<double>(n, 1.0));
  if (support.size() != n) throw invalid;
  for (double t : beat_times) {
    if (!std::isfinite(t)) throw invalid;
  }
  for (double s : support) {
    if (!std::isfinite(s)) throw invalid;
  }
  for (double s : support) {
    if (s < 0) throw invalid;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!(beat_times[i] > beat_times[i - 1])) throw invalid;
  }
  if (!std::isfinite(duration) || duration <= 0) throw invalid;
  std::vector<double> useful;
  for (std::size_t i = 0; i < n; ++i) {
    if (support[i] > 0) useful.push_back(beat_times[i]);
  }
  if (!fixed_grid || useful.empty()) return unmeasured_grid_mode("unknown", "insufficient_beats");

  const double period = 60 / fixed_grid->bpm;
  std::size_t aligned = 0;
  for (double t : useful) {
    const double phase = (t - fixed_grid->anchor_seconds) / period;
    const double index = round_away(phase);
    const double residual = std::fabs(t - (fixed_grid->anchor_seconds + index * period));
    if (residual < config.fixed_tolerance) ++aligned;
  }
  const double alignment = static_cast<double>(aligned) / static_cast<double>(useful.size());
  // Sections are cut at the last supported beat or at the track's end, whichever comes first;
  // those left with no length are dropped.
  const double end = useful.back() < duration ? useful.back() : duration;
  std::vector<TempoSectionStats> stats;
  for (const auto& section : tempo_fit.sections) {
    const double finish = end < section.end_seconds ? end : section.end_seconds;
    const double length = finish - section.start_seconds;
    if (length > 0) stats.push_back({section.start_seconds, length, length, section.bpm, section.region});
  }
  // Merging has to precede the length filter, so that short neighbours on one grid can reach the
  // minimum together: two adjoining 8 s sections at 120 BPM become one of 16 s and pass the
  // default 12 s.
  std::vector<TempoSectionStats> merged = merge_compatible_sections(stats, config);
  std::vector<TempoSectionStats> eligible;
  for (const auto& s : merged) {
    if (s.duration >= config.minimum_section_seconds) eligible.push_back(s);
  }
  double covered = 0;
  for (const auto& s : eligible) covered += s.duration;
  const double coverage = covered / duration;
  double span = 0.0;
  if (!eligible.empty()) {
    double highest = eligible[0].bpm;
    double lowest = eligible[0].bpm;
    for (const auto& s : eligible) {
      highest = std::max(highest, s.bpm);
      lowest = std::min(lowest, s.bpm);
    }
    span = (highest / lowest - 1) * 100;
  }
  const bool changing =
      eligible.size() >= 2 && coverage >= config.minimum_coverage && span >= config.minimum_tempo_span_percent;
  // The comparison is strict, so an alignment of exactly fixed_fraction is not enough. Sustained
  // tempo changes win even over perfect alignment.
  const bool prefer_fixed = alignment > config.fixed_fraction && !changing;
  CategoricalGridMode decision;
  decision.mode = prefer_fixed ? "fixed" : "flexible";
  decision.reason = prefer_fixed ? "fixed_alignment" : (changing ? "sustained_tempo_changes" : "fixed_grid_mismatch");
  decision.fixed_alignment = alignment;
  decision.eligible_coverage = coverage;
  decision.tempo_span_percent = span;
  // Hands over the whole merged list, including sections too short to have counted towards
  // coverage and span.
  decision.stable_sections = std::move(merged);
  return decision;
}

// Looks through the candidates in order and returns the first whose surrounding window holds an
// audible frame. Input checks come before the empty-input return, so a negative energy throws even
// without beats.
std::optional<std::size_t> first_usable_beat(std::span<const double> beat_times, std::span<const double> beat_positions,
                                             std::span<const double> transient_energy, bool require_bar) {
  const InvalidArgument invalid("invalid_categorical_grid_start");
  const std::size_t n = beat_times.size();
  if (beat_positions.size() != n) throw invalid;
  for (double t : beat_times) {
    if (!std::isfinite(t)) throw invalid;
  }
  for (double e : transient_energy) {
    if (!std::isfinite(e)) throw invalid;
  }
  for (double e : transient_energy) {
    if (e < 0) throw invalid;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!(beat_times[i] - beat_times[i - 1] > 0)) throw invalid;
  }
  if (n == 0 || transient_energy.empty()) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    if (!require_bar || beat_positions[i] == 1) candidates.push_back(i);
  }
  // Times, energies and thresholds are narrowed to single precision, which can move a window edge
  // by a frame or turn an energy just below the threshold into an audible one. Computing in double
  // would change results.
  std::vector<float> clock(n);
  for (std::size_t i = 0; i < n; ++i) clock[i] = categorical_common::to_float32(beat_times[i]);
  const std::size_t m = transient_energy.size();
  std::vector<float> energy(m);
  for (std::size_t k = 0; k < m; ++k) energy[k] = categorical_common::to_float32(transient_energy[k]);
  const float radius = require_bar ? 0.75f : 0.45f;
  const auto rate = static_cast<float>(kEnergyRate);
  const auto audible = static_cast<float>(kAudible);
  int bars_tried = 0;
  for (std::size_t i : candidates) {
    // Counts bar starts even when require_bar is false, so both modes stop at the same bar. The
    // last beat is not examined because the window width needs a following beat.
    if (beat_positions[i] == 1) ++bars_tried;
    if (bars_tried > kBarBudget || i + 1 >= n) break;
    // The width on both sides comes from the gap to the next beat alone. With beats at 1.0 and 1.5
    // s and bars required, it is 0.375 s, which covers frames 63 to 137.
    const float half_width = (clock[i + 1] - clock[i]) * radius;
    const double left_frame = std::ceil((clock[i] - half_width) * rate);
    const double right_frame = std::floor((clock[i] + half_width) * rate) + 1.0;
    const auto limit = static_cast<double>(m);
    // Clamping to 0..m must come before the cast, since converting a negative double to an
    // unsigned type is undefined.
    const auto left = static_cast<std::size_t>(std::max(std::min(left_frame, limit), 0.0));
    const auto right = static_cast<std::size_t>(std::max(std::min(right_frame, limit), 0.0));
    for (std::size_t k = left; k < right; ++k) {
      if (energy[k] >= audible) return i;
    }
  }
  if (!candidates.empty()) return candidates.front();
  return std::nullopt;
}

std::optional<FixedCategoricalGrid> fallback_categorical_grid(std::span<const double> beat_times,
                                                              std::span<const double> transient_energy) {
  const InvalidArgument invalid("invalid_categorical_fallback_grid");
  for (double t : beat_times) {
    if (!std::isfinite(t)) throw invalid;
  }
  for (double e : transient_energy) {
    if (!std::isfinite(e) || e < 0.0) throw invalid;
  }
  for (std::size_t i = 1; i < beat_times.size(); ++i) {
    if (!(beat_times[i] > beat_times[i - 1])) throw invalid;
  }
  const std::size_t n = beat_times.size();
  if (n < 2) return std::nullopt;
  const double bpm = static_cast<double>(60 * static_cast<std::int64_t>(n - 1)) / (beat_times[n - 1] - beat_times[0]);
  // Stays 0 when no frame is audible. Unlike first_usable_beat, the threshold is compared in
  // double precision here.
  double anchor = 0.0;
  for (std::size_t k = 0; k < transient_energy.size(); ++k) {
    if (transient_energy[k] >= kAudible) {
      anchor = static_cast<double>(k) / kEnergyRate;
      break;
    }
  }
  return FixedCategoricalGrid{bpm, anchor, std::nullopt, static_cast<std::int64_t>(n), 0.0, 4};
}

}  // namespace zelto_categorical_grid_mode
