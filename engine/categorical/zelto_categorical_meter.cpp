/*
 * Turns per-frame beat-number probabilities into a bar position, a meter and a support value for
 * each selected beat. decode_categorical_meter checks the head and then the beats, averages the
 * head over each beat's window and groups the beats by section id. closed_meter_path labels each
 * group from its scores, and cyclic_meter_support rates that labelling from the same means without
 * the added epsilon. Results are written back at the beats' original indices, so the output
 * follows the input order.
 */
#include "categorical/zelto_categorical_meter.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace zelto_categorical_meter {

using categorical_common::InvalidArgument;

namespace {

// Added to each mean before log_score, so a category with a mean of 0 is scored on a small
// positive value.
constexpr float kObservationEpsilon = 0x1p-23f;

}  // namespace

FloatMatrix beat_number_observations(const FloatMatrix& probabilities, std::span<const double> frames) {
  const std::size_t N = frames.size();
  const std::size_t T = probabilities.cols;
  std::vector<std::int64_t> rounded(N);
  for (std::size_t i = 0; i < N; ++i) {
    double r = std::floor(frames[i] + 0.5);  // halves go up
    // Clamping to 0 .. T - 1 keeps every window start on a real frame; T must be at least 1.
    r = std::min(std::max(r, 0.0), static_cast<double>(T) - 1.0);
    rounded[i] = static_cast<std::int64_t>(r);
  }
  FloatMatrix out(N, 4);
  const auto frame_total = static_cast<std::int64_t>(T);
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t s = rounded[i];
    std::int64_t e = i + 1 < N ? rounded[i + 1] : frame_total;
    // Two beats that round or clip to the same frame would give an empty window; taking at least s
    // + 1 keeps count at 1 or more and the division defined.
    e = std::min(std::max(s + 1, e), frame_total);
    const float count = static_cast<float>(e - s);
    for (std::size_t c = 0; c < 4; ++c) {
      const float* row = probabilities.row(c);
      float sum = 0.0f;
      for (std::int64_t f = s; f < e; ++f) sum += row[f];
      out(i, c) = sum / count;
    }
  }
  return out;
}

std::vector<std::int32_t> closed_meter_path(const FloatMatrix& log_likelihoods) {
  const std::size_t n = log_likelihoods.rows;
  std::array<float, 7> scores;
  scores.fill(zelto_categorical_decoder::initial_log_score(7));
  for (std::size_t t = 0; t < n; ++t) {
    std::array<float, 7> next;
    for (std::size_t s = 0; s < 7; ++s) {
      // With one predecessor per state there is no maximum to take and no back pointer to store:
      // the seven scores stand for seven complete labellings, and following the predecessors back
      // from the winner recovers its path.
      next[s] = scores[STATE_PREDECESSORS[s]] + log_likelihoods(t, STATE_POSITIONS[s]);
    }
    scores = next;
  }
  std::size_t state = 0;
  for (std::size_t s = 1; s < 7; ++s) {
    // The strict comparison leaves a tie with the lower state, so 3/4 wins over 4/4 on equal
    // scores.
    if (scores[s] > scores[state]) state = s;
  }
  std::vector<std::int32_t> path(n);
  for (std::size_t i = n; i-- > 0;) {
    path[i] = static_cast<std::int32_t>(state);
    state = static_cast<std::size_t>(STATE_PREDECESSORS[state]);
  }
  return path;
}

std::vector<float> cyclic_meter_support(const FloatMatrix& likelihoods, std::span<const std::int32_t> positions,
                                        int meter) {
  const auto n = static_cast<std::int64_t>(likelihoods.rows);
  std::vector<float> support(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) {
    std::array<float, 7> products;
    float total = 0.0f;
    for (std::size_t s = 0; s < 7; ++s) {
      const int offset = STATE_POSITIONS[s];
      const int m = STATE_METERS[s];
      float score = 0.0f;
      // The window is the whole bar plus the next first beat, where k == m wraps to category 0.
      // For meter 3 and offset 1 it covers beats j - 1 .. j + 2; beats outside the section are
      // skipped and so count as a factor of 1.
      for (int k = 0; k <= m; ++k) {
        const std::int64_t index = j - offset + k;
        if (index < 0 || index >= n) continue;
        // A likelihood of 0 gives minus infinity here and a product of 0 after exp, which rules
        // the state out.
        score += std::log(likelihoods(static_cast<std::size_t>(index), static_cast<std::size_t>(k % m)));
      }
      products[s] = std::exp(score);
      total += products[s];
    }
    const int chosen = positions[static_cast<std::size_t>(j)] + (meter == 4 ? 3 : 0);
    support[static_cast<std::size_t>(j)] = products[static_cast<std::size_t>(chosen)] / (total + METER_SUPPORT_EPSILON);
  }
  return support;
}

CategoricalMeter decode_categorical_meter(const FloatArrayView& beat_number_probabilities,
                                          const CategoricalBeats& beats) {
  const FloatMatrix head = zelto_categorical_decoder::probabilities(beat_number_probabilities, 4, "beat_number");
  const std::size_t N = beats.frames.size();
  if (beats.section_ids.size() != N) throw InvalidArgument("invalid_categorical_meter_beats");
  for (double f : beats.frames) {
    if (!std::isfinite(f)) throw InvalidArgument("invalid_categorical_meter_beats");
  }
  for (std::size_t i = 1; i < N; ++i) {
    if (!(beats.frames[i] - beats.frames[i - 1] > 0)) throw InvalidArgument("invalid_categorical_meter_beats");
  }
  CategoricalMeter result;
  result.positions.assign(N, 0);
  result.meters.assign(N, 0);
  result.support.assign(N, 0.0f);
  if (N == 0) return result;
  const FloatMatrix observations = beat_number_observations(head, beats.frames);
  std::map<std::int32_t, std::vector<std::size_t>> sections;
  // Beats that share an id are decoded as consecutive, even if beats of another section lie
  // between them.
  for (std::size_t i = 0; i < N; ++i) sections[beats.section_ids[i]].push_back(i);
  for (const auto& [id, indices] : sections) {
    const std::size_t n = indices.size();
    FloatMatrix likelihoods(n, 4);
    FloatMatrix scores(n, 4);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < 4; ++c) {
        likelihoods(j, c) = observations(indices[j], c);
        scores(j, c) = zelto_categorical_decoder::log_score(likelihoods(j, c) + kObservationEpsilon);
      }
    }
    const std::vector<std::int32_t> path = closed_meter_path(scores);
    // A section is created together with its first beat, so the path is never empty; the state
    // cycles do not mix meters, so its last state gives the meter of all its beats.
    const int meter = STATE_METERS[static_cast<std::size_t>(path.back())];
    std::vector<std::int32_t> positions(n);
    for (std::size_t j = 0; j < n; ++j) positions[j] = STATE_POSITIONS[static_cast<std::size_t>(path[j])];
    const std::vector<float> support = cyclic_meter_support(likelihoods, positions, meter);
    for (std::size_t j = 0; j < n; ++j) {
      result.positions[indices[j]] = static_cast<std::uint8_t>(positions[j] + 1);
      result.meters[indices[j]] = static_cast<std::uint8_t>(meter);
      result.support[indices[j]] = support[j];
    }
  }
  return result;
}

}  // namespace zelto_categorical_meter
