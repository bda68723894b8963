/*
 * Fits beat times to a constant-tempo grid and turns tempo sections into a piecewise-constant
 * tempo curve. The grid fit takes its first tempo and origin from the longest section, assigns
 * beats to grid positions, refines both by least squares, then places the first bar and measures
 * how many beats agree. The curve works from section beat indices and tempi alone, accumulating
 * time from ticks and shifting the result so that tick 0 falls on the given bar. Both round their
 * inputs through 32-bit floats before calculating in double, and repeat the range checks after
 * that rounding.
 */
#include "categorical/zelto_categorical_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelto_categorical_grid {

using categorical_common::InvalidArgument;
using categorical_common::json_number;
using categorical_common::through_float32;

namespace {

// An absent value is written as null, so the key is present in the output either way.
nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? json_number(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_integer(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

bool integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

}  // namespace

nlohmann::ordered_json FixedCategoricalGrid::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bpm"] = json_number(bpm);
  out["anchor_seconds"] = json_number(anchor_seconds);
  out["first_bar_seconds"] = optional_number(first_bar_seconds);
  out["matched_beats"] = matched_beats;
  out["fixed_support"] = json_number(fixed_support);
  out["beats_per_bar"] = optional_integer(beats_per_bar);
  return out;
}

nlohmann::ordered_json CategoricalTempoCurvePoint::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tick"] = tick;
  out["time_seconds"] = json_number(time_seconds);
  out["bpm"] = json_number(bpm);
  return out;
}

nlohmann::ordered_json CategoricalTempoCurve::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Creating the array first makes a curve without points serialise as an empty list.
  out["points"] = nlohmann::ordered_json::array();
  for (const auto& p : points) out["points"].push_back(p.to_json());
  out["anchor_seconds"] = json_number(anchor_seconds);
  out["ticks_per_beat"] = ticks_per_beat;
  out["meter_numerator"] = optional_integer(meter_numerator);
  out["meter_denominator"] = optional_integer(meter_denominator);
  return out;
}

std::optional<FixedCategoricalGrid> fit_fixed_grid_candidate(std::span<const double> beat_times,
                                                             const std::optional<std::vector<double>>& beat_positions,
                                                             const std::vector<CategoricalTempoSection>& given_sections,
                                                             std::optional<std::int64_t> first_bar_index,
                                                             std::int64_t beats_per_bar) {
  if (beats_per_bar != 3 && beats_per_bar != 4) throw InvalidArgument("invalid_categorical_grid_meter");
  const std::size_t n = beat_times.size();
  for (double t : beat_times) {
    if (!std::isfinite(t)) throw InvalidArgument("invalid_categorical_grid_beats");
  }
  for (std::size_t i = 1; i < n; ++i) {
    // Times must rise strictly; two equal beats are refused. This also keeps every interval used
    // for the median above zero.
    if (!(beat_times[i] - beat_times[i - 1] > 0)) throw InvalidArgument("invalid_categorical_grid_beats");
  }
  // This return precedes the checks on positions and sections, so with fewer than two beats those
  // arguments are not examined.
  if (n < 2) return std::nullopt;
  std::vector<double> positions(n, 0.0);
  if (beat_positions) {
    if (beat_positions->size() != n) throw InvalidArgument("invalid_categorical_grid_bar_positions");
    for (double p : *beat_positions) {
      // Positions count from 1 within the bar, and 0 marks a beat without one. A missing list is
      // treated as all zeros.
      if (!integral(p) || p < 0 || p > static_cast<double>(beats_per_bar)) {
        throw InvalidArgument("invalid_categorical_grid_bar_positions");
      }
    }
    positions = *beat_positions;
  }
  std::vector<CategoricalTempoSection> sections = given_sections;
  // Without sections the whole track becomes one, starting at the first beat with the tempo of the
  // median interval: intervals of 0.5, 0.5 and 0.52 s give 120.
  if (sections.empty()) {
    std::vector<double> differences(n - 1);
    for (std::size_t i = 1; i < n; ++i) differences[i - 1] = beat_times[i] - beat_times[i - 1];
    sections.push_back({0, beat_times[0], 60.0 / categorical_common::median(differences), std::nullopt});
  }
  // Starting at -1 forces the first start_beat to be at least 0. Together with the upper bound
  // this makes start_beat a valid index into positions later on.
  std::int64_t previous = -1;
  for (const auto& s : sections) {
    if (s.start_beat <= previous || s.start_beat >= static_cast<std::int64_t>(n) || !std::isfinite(s.start_seconds) ||
        !std::isfinite(s.bpm) || s.bpm <= 0) {
      throw InvalidArgument("invalid_categorical_grid_tempo_sections");
    }
    previous = s.start_beat;
  }
  std::vector<double> times(n);
  for (std::size_t i = 0; i < n; ++i) times[i] = through_float32(beat_times[i]);
  std::vector<double> starts(sections.size()), bpms(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    starts[i] = through_float32(sections[i].start_seconds);
    bpms[i] = through_float32(sections[i].bpm);
  }
  auto finite_all = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  // Rounding to float can turn a huge finite value into infinity or a tiny positive tempo into
  // zero, so the earlier checks do not cover this.
  if (!finite_all(times) || !finite_all(starts) || !finite_all(bpms) ||
      std::any_of(bpms.begin(), bpms.end(), [](double b) { return b <= 0; })) {
    throw InvalidArgument("invalid_categorical_grid_packed_clock");
  }

  // The last section runs to the last beat. The strict comparison keeps the earliest of equally
  // long sections, and section 0 stays the seed if no duration is positive.
  std::size_t seed = 0;
  float best = 0.0f;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const double end = i + 1 < sections.size() ? starts[i + 1] : times.back();
    const float duration = categorical_common::to_float32(end - starts[i]);
    if (duration > best) {
      best = duration;
      seed = i;
    }
  }
  double bpm = bpms[seed];
  double origin = starts[seed];
  double period = 60.0 / bpm;
  // The tolerance for matching comes from the seed tempo: at 120 it is 0.0875 s.
  const double limit = period * 0.175;

  std::int64_t count = 0;
  double sum_y = 0.0, sum_x = 0.0, sum_xy = 0.0, sum_xx = 0.0;
  auto commit = [&](double x, double y) {
    ++count;
    sum_y += y;
    sum_x += x;
    sum_xy += x * y;
    sum_xx += x * x;
  };
  bool pending = false;
  double pending_position = 0.0, pending_residual = 0.0, pending_time = 0.0;
  double previous_position = 0.0;
  // Neighbouring beats that round to the same grid position compete, and only the closest is kept,
  // the earlier on a tie. With origin 0 and period 0.5, beats at 0.96 and 1.02 both map to
  // position 2, and 1.02 wins with a residual of 0.02. The winner enters the sums when the
  // position changes, provided it is within the limit.
  for (std::size_t i = 0; i < n; ++i) {
    const double t = times[i];
    const double p = std::floor((t - origin) / period + 0.5);
    const double r = std::fabs(t - (p * period + origin));
    if (pending && p != previous_position) {
      if (pending_residual < limit) commit(pending_position, pending_time);
      pending_position = p;
      pending_residual = r;
      pending_time = t;
    } else if (!pending || r < pending_residual) {
      pending = true;
      pending_position = p;
      pending_residual = r;
      pending_time = t;
    }
    previous_position = p;
  }
  // The last group has no following beat to trigger its commit.
  if (pending && pending_residual < limit) commit(pending_position, pending_time);

  const auto count_real = static_cast<double>(count);
  const double denominator = count_real * sum_xx - sum_x * sum_x;
  // With fewer than two matched positions the denominator is zero and the seed tempo and origin
  // stand.
  if (denominator > 0.0) {
    const double slope = (count_real * sum_xy - sum_y * sum_x) / denominator;
    const double proposed = slope == 0.0 ? std::numeric_limits<double>::infinity() : 60.0 / slope;
    // The slope is seconds per grid position. A refit is accepted only within 1 BPM of the seed:
    // from 120, a slope of 0.502 gives about 119.5 and passes, while 0.51 gives about 117.6 and is
    // dropped. Tempo and origin change together or not at all.
    if (std::fabs(proposed - bpm) < 1.0) {
      const double intercept = (sum_y - slope * sum_x) / count_real;
      origin = origin + (intercept - origin);
      bpm = proposed;
    }
  }
  period = 60.0 / bpm;

  std::optional<double> first_bar;
  // The origin is treated as the seed section's first beat, so its bar starts q - 1 beats earlier:
  // q = 3 at 120 goes back 1 s. If q is 0, first_bar stays absent and first_bar_index is not
  // checked.
  const double q = positions[static_cast<std::size_t>(sections[seed].start_beat)];
  if (q > 0) {
    first_bar = origin - (q - 1) * period;
    std::optional<std::int64_t> index = first_bar_index;
    if (!index) {
      for (std::size_t i = 0; i < n; ++i) {
        if (positions[i] == 1) {
          index = static_cast<std::int64_t>(i);
          break;
        }
      }
    }
    if (index) {
      if (*index < 0 || *index >= static_cast<std::int64_t>(n) || positions[static_cast<std::size_t>(*index)] != 1) {
        throw InvalidArgument("invalid_categorical_first_bar_index");
      }
      const double bar_period = static_cast<double>(beats_per_bar) * period;
      // Moves the bar line by whole bars to the one nearest the reference downbeat, halves
      // rounding away from zero. With 2 s bars, a bar at 9.1 and a downbeat at 1.0 are 4.05 bars
      // apart, so four bars are removed and the result is 1.1.
      const double displacement = (*first_bar - times[static_cast<std::size_t>(*index)]) / bar_period;
      double whole = 0.0;
      const double fraction = std::modf(displacement, &whole);
      if (fraction >= 0.5) whole += 1.0;
      if (fraction <= -0.5) whole -= 1.0;
      *first_bar = *first_bar - whole * bar_period;
    }
  }

  // Support is measured against the final grid with its own period, and beats sharing a position
  // each count. It can therefore differ from matched_beats, which comes from the seed grid.
  std::int64_t close = 0;
  for (double t : times) {
    const double f = std::floor((t - origin) / period + 0.5);
    if (std::fabs(t - (origin + f * period)) < period * 0.175) ++close;
  }
  FixedCategoricalGrid grid;
  grid.bpm = bpm;
  grid.anchor_seconds = origin;
  grid.first_bar_seconds = first_bar;
  grid.matched_beats = count;
  grid.fixed_support = static_cast<double>(close) / static_cast<double>(n);
  if (std::any_of(positions.begin(), positions.end(), [](double p) { return p > 0; })) grid.beats_per_bar = beats_per_bar;
  return grid;
}

std::optional<CategoricalTempoCurve> build_flexible_categorical_curve(const std::vector<CategoricalTempoSection>& sections,
                                                                      double first_bar_seconds,
                                                                      std::optional<std::int64_t> first_bar_index) {
  const std::int64_t origin = first_bar_index.value_or(0);
  if (origin < 0 || !std::isfinite(first_bar_seconds)) throw InvalidArgument("invalid_categorical_curve_origin");
  if (sections.empty()) return std::nullopt;
  constexpr std::int64_t kTickLimit = std::numeric_limits<std::int64_t>::max() / TICKS_PER_BEAT;
  struct Piece {
    std::int64_t tick;
    double tempo;
  };
  std::vector<Piece> pieces;
  // Since start_beat is tested against this first, it is non-negative like origin, and their
  // difference cannot overflow.
  std::int64_t previous = -1;
  for (const auto& s : sections) {
    // The tick limit keeps (start_beat - origin) * 960 inside 64 bits.
    if (s.start_beat <= previous || !std::isfinite(s.start_seconds) || !std::isfinite(s.bpm) || s.bpm <= 0 ||
        s.start_beat - origin > kTickLimit || s.start_beat - origin < -kTickLimit) {
      throw InvalidArgument("invalid_categorical_curve_sections");
    }
    previous = s.start_beat;
    pieces.push_back({(s.start_beat - origin) * TICKS_PER_BEAT, through_float32(s.bpm)});
  }
  for (const auto& p : pieces) {
    if (!std::isfinite(p.tempo) || p.tempo <= 0) throw InvalidArgument("invalid_categorical_curve_sections");
  }
  std::size_t zero = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].tick >= 0) {
      zero = i;
      break;
    }
  }
  // Tick 0 needs a point of its own. It takes the tempo in force there, or the first section's
  // tempo if all sections start later. Sections at beats 0 and 8 with origin 4 give ticks -3840
  // and 3840, and a piece is inserted between them.
  if (zero == pieces.size() || pieces[zero].tick != 0) {
    const std::size_t p = zero > 0 ? zero - 1 : 0;
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(zero), Piece{0, pieces[p].tempo});
  }
  const double zero_tempo = pieces[zero].tempo;
  // Pieces before tick 0 are dropped only when all share its tempo; in that example the one at
  // -3840 goes.
  if (zero > 0 && std::all_of(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(zero),
                              [zero_tempo](const Piece& p) { return p.tempo == zero_tempo; })) {
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(zero));
    zero = 0;
  }
  // A following piece with the same tempo adds no change. This also removes the first section when
  // its tempo was just copied back to tick 0.
  if (zero + 1 < pieces.size() && pieces[zero + 1].tempo == zero_tempo) {
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(zero + 1));
  }
  std::vector<double> seconds(pieces.size(), 0.0);
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    // Time is accumulated from the tempi, 3840 ticks at 120 being 2 s. The sections' start_seconds
    // are checked but do not enter the result.
    const double seconds_per_tick = (60.0 / pieces[k].tempo) / 960.0;
    seconds[k + 1] = seconds[k] + static_cast<double>(pieces[k + 1].tick - pieces[k].tick) * seconds_per_tick;
  }
  const double anchor = through_float32(first_bar_seconds);
  // One common shift puts tick 0 on the anchor and keeps the spacing, so points with negative
  // ticks land before it.
  const double shift = anchor - seconds[zero];
  CategoricalTempoCurve curve;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    curve.points.push_back({pieces[k].tick, shift + seconds[k], pieces[k].tempo});
  }
  curve.anchor_seconds = anchor;
  curve.meter_numerator = 4;
  curve.meter_denominator = 4;
  return curve;
}

// Curves from build_flexible_categorical_curve contain a point at tick 0, so the throw concerns
// curves assembled elsewhere. An absent curve gives an absent tempo.
std::optional<double> categorical_curve_bpm_at_tick_zero(const std::optional<CategoricalTempoCurve>& curve) {
  if (!curve) return std::nullopt;
  for (const auto& p : curve->points) {
    if (p.tick == 0) return p.bpm;
  }
  throw InvalidArgument("categorical_curve_has_no_tick_zero");
}

}  // namespace zelto_categorical_grid
