/*
 * Turns a decoded half-beat path and a phase probability array into beat positions. Confident runs
 * of the path become lists of pulse times in seconds, and those times drive everything after them.
 * Selection first asks how many pulses make up one beat, scoring the admissible factors by the
 * phase probability they collect. It then asks which pulse is the beat, handing one alias matrix
 * per section to the phase stage and reading the beats off the merged clock. The path supplies the
 * track length and the pulses; the phase array must match it frame for frame.
 */
#include "categorical/zelto_categorical_beats.hpp"

#include <algorithm>
#include <cmath>

#include "categorical/zelto_categorical_phase.hpp"

namespace zelto_categorical_beats {

using categorical_common::InvalidArgument;

namespace {

// The ascending order carries through to the candidates and scores, so a tie between two families
// goes to the smaller factor.
constexpr std::int64_t kFamilyFactors[] = {2, 4, 8, 16, 32, 64};

}  // namespace

// `keep` is indexed without a length check, so it needs at least one entry per beat. The family,
// its scores and the tempo are copied as they are; the tempo is not worked out again from the
// beats that remain.
CategoricalBeats CategoricalBeats::narrowed(const std::vector<bool>& keep) const {
  CategoricalBeats out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!keep[i]) continue;
    out.frames.push_back(frames[i]);
    out.section_ids.push_back(section_ids[i]);
    out.phase_support.push_back(phase_support[i]);
  }
  out.family_factor = family_factor;
  out.family_scores = family_scores;
  out.bpm = bpm;
  return out;
}

std::vector<ConfidentSection> confident_sections(const TemporalPath& path) {
  const std::size_t n = path.active.size();
  std::vector<ConfidentSection> out;
  std::size_t i = 0;
  while (i < n) {
    if (!path.active[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && path.active[end]) ++end;
    ConfidentSection section;
    section.start = static_cast<std::int64_t>(i);
    section.end = static_cast<std::int64_t>(end);
    // The run is half open, so a half-beat on the frame just after it is left out: the run [1, 4)
    // with half-beats 1, 3, 4 takes 1 and 3.
    for (std::int64_t f : path.halfbeat_frames) {
      if (section.start <= f && f < section.end) section.points.push_back(f);
    }
    // A single point gives no interval to measure a pulse by, so such a run is dropped.
    if (section.points.size() >= 2) out.push_back(std::move(section));
    i = end;
  }
  return out;
}

std::vector<double> native_boundary_seconds(std::span<const std::int64_t> points, std::int64_t frames_per_second) {
  const float rate = static_cast<float>(frames_per_second);
  std::vector<double> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Both operands are 32-bit before the division, and the rounding survives the widening: 7 /
    // 100 becomes 0.07000000029802322, not 0.07.
    out[i] = static_cast<double>(static_cast<float>(points[i]) / rate);
  }
  return out;
}

CategoricalBeats select_categorical_beats(const FloatArrayView& phase_probabilities, const TemporalPath& path,
                                          const TemporalSpec& settings) {
  const std::size_t T = path.states.size();
  std::vector<std::size_t> shape = phase_probabilities.shape;
  // A leading axis of length 1 is dropped, so [1, categories, frames] and [categories, frames] are
  // read alike.
  if (shape.size() == 3 && shape[0] == 1) shape.erase(shape.begin());
  const auto categories = static_cast<std::size_t>(settings.phase_categories);
  if (shape.size() != 2 || shape[0] != categories || shape[1] != T) {
    throw InvalidArgument("invalid_categorical_beat_phase");
  }
  const float* phase = phase_probabilities.data;
  // The values are checked before the empty return further down, so a bad array is reported even
  // when the path has no confident section.
  for (std::size_t i = 0; i < categories * T; ++i) {
    if (!std::isfinite(phase[i])) throw InvalidArgument("invalid_categorical_beat_phase");
  }
  auto value = [&](std::size_t row, std::size_t frame) { return phase[row * T + frame]; };

  std::vector<std::vector<double>> sections;
  for (const ConfidentSection& item : confident_sections(path)) {
    sections.push_back(native_boundary_seconds(item.points, settings.frames_per_second));
  }
  CategoricalBeats empty;
  if (sections.empty()) return empty;
  sections = zelto_categorical_phase::normalize_pulse_sections(sections);
  const auto fps = static_cast<double>(settings.frames_per_second);
  // Only the first interval of the first section decides which families are admissible. It is
  // measured in frames.
  const double first_period = (sections[0][1] - sections[0][0]) * fps;

  std::vector<std::int64_t> candidates;
  for (std::int64_t factor : kFamilyFactors) {
    const double product = static_cast<double>(factor) * first_period;
    // Divisibility keeps the number of categories per pulse whole. With 64 categories and a
    // 25-frame pulse, factor 2 stands for a 50-frame beat and factor 4 for a 100-frame one, and
    // each must lie within the period limits.
    if (settings.phase_categories % factor == 0 && static_cast<double>(settings.first_full_period) <= product &&
        product <= static_cast<double>(settings.last_full_period)) {
      candidates.push_back(factor);
    }
  }
  if (candidates.empty()) return empty;

  const double last_frame = static_cast<double>(T) - 1.0;
  std::vector<std::pair<std::int64_t, double>> scores;
  for (std::int64_t factor : candidates) {
    const auto per_step = static_cast<std::size_t>(settings.phase_categories / factor);
    double total = 0.0;
    std::int64_t frame_count = 0;
    for (const auto& seconds : sections) {
      std::vector<double> points(seconds.size());
      for (std::size_t j = 0; j < seconds.size(); ++j) points[j] = seconds[j] * fps;
      const double first = std::min(std::max(std::floor(points.front()), 0.0), last_frame);
      const double last = std::min(std::max(std::ceil(points.back()), 0.0), last_frame);
      // The test for zero frames has to come before the casts: both bounds would then be -1 and
      // would pass the second test.
      if (T == 0 || last < first) continue;
      const auto lo = static_cast<std::size_t>(first);
      const auto hi = static_cast<std::size_t>(last);
      // Index of the last interval; frames at or beyond the final boundary stay in it.
      const std::size_t intervals = points.size() - 2;
      std::vector<std::size_t> category(hi - lo + 1);
      for (std::size_t f = lo; f <= hi; ++f) {
        const auto frame = static_cast<double>(f);
        // Counts the boundaries at or before the frame. With points 25, 50, 75, frame 50 counts 2
        // and so opens interval 1 at fraction 0.
        const auto covered = static_cast<std::size_t>(std::upper_bound(points.begin(), points.end(), frame) - points.begin());
        const std::size_t interval = covered == 0 ? 0 : std::min(covered - 1, intervals);
        double fraction = (frame - points[interval]) / (points[interval + 1] - points[interval]);
        fraction = std::min(std::max(fraction, 0.0), 1.0);
        double c = std::floor(static_cast<double>(per_step) * fraction);
        // A fraction of 1 would give `per_step`, which already belongs to the next alias, so it is
        // held at the last category of the pulse.
        c = std::min(std::max(c, 0.0), static_cast<double>(per_step) - 1.0);
        category[f - lo] = static_cast<std::size_t>(c);
      }
      double section_sum = 0.0;
      // Which pulse of the beat this is remains unknown here, so the probability at every alias is
      // added. With factor 2 and 64 categories, a frame halfway through its pulse collects
      // categories 16 and 48.
      for (std::int64_t alias = 0; alias < factor; ++alias) {
        double alias_sum = 0.0;
        for (std::size_t f = lo; f <= hi; ++f) {
          alias_sum += static_cast<double>(value(category[f - lo] + per_step * static_cast<std::size_t>(alias), f));
        }
        section_sum += alias_sum;
      }
      total += section_sum;
      frame_count += static_cast<std::int64_t>(hi - lo + 1);
    }
    // The mean is per frame, which makes families comparable; the lower bound of 1 avoids 0 / 0
    // when no section contributed.
    scores.emplace_back(factor, total / static_cast<double>(std::max<std::int64_t>(1, frame_count)));
  }
  std::size_t chosen_index = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i].second > scores[chosen_index].second) chosen_index = i;
  }
  const std::int64_t F = scores[chosen_index].first;
  const auto per_step = static_cast<std::size_t>(settings.phase_categories / F);

  std::vector<zelto_categorical_phase::PhaseSection> records;
  for (const auto& seconds : sections) {
    zelto_categorical_phase::AliasMatrix matrix;
    matrix.rows = seconds.size();
    matrix.family = static_cast<std::size_t>(F);
    matrix.data.resize(matrix.rows * matrix.family);
    for (std::size_t j = 0; j < seconds.size(); ++j) {
      // Rounds to the nearest frame, halves upward, then clamps to the track.
      double r = std::floor(seconds[j] * fps + 0.5);
      r = std::min(std::max(r, 0.0), last_frame);
      const auto frame = static_cast<std::size_t>(r);
      for (std::size_t a = 0; a < matrix.family; ++a) {
        // Row j, column a holds the probability that boundary j is pulse a of its beat, read at
        // the category where that pulse begins.
        matrix.data[j * matrix.family + a] = static_cast<double>(value(a * per_step, frame));
      }
    }
    records.push_back(zelto_categorical_phase::phase_section(seconds, matrix));
  }
  const zelto_categorical_phase::PhaseSection merged = zelto_categorical_phase::merge_phase_sections(records);
  // The most likely alias of the first merged boundary; on equal values the lowest alias wins.
  const auto offset = static_cast<std::int64_t>(std::max_element(merged.posterior.begin(), merged.posterior.end()) -
                                                merged.posterior.begin());
  CategoricalBeats beats;
  for (std::size_t i = 0; i < merged.seconds.size(); ++i) {
    // Boundary i is pulse i + offset of the clock, and a beat falls on multiples of F. With F = 2
    // and offset 1, boundaries 1, 3, 5 are kept.
    if ((static_cast<std::int64_t>(i) + offset) % F != 0) continue;
    beats.frames.push_back(merged.seconds[i] * fps);
    beats.phase_support.push_back(merged.support[i]);
  }
  beats.section_ids.assign(beats.frames.size(), 0);
  beats.family_factor = F;
  beats.family_scores = std::move(scores);
  // With fewer than two beats there is no interval and the tempo stays unset. At 100 frames per
  // second a median of 50 frames gives 6000 / 50 = 120.
  if (beats.frames.size() >= 2) {
    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.frames.size(); ++i) intervals.push_back(beats.frames[i] - beats.frames[i - 1]);
    beats.bpm = (60.0 * fps) / categorical_common::median(intervals);
  }
  return beats;
}

}  // namespace zelto_categorical_beats
