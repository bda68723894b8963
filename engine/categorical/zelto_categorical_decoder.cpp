#include "categorical/zelto_categorical_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <numbers>

#include "core/textfmt.hpp"

namespace zelto_categorical_decoder {

using categorical_common::Interrupted;
using categorical_common::InvalidArgument;

namespace {

constexpr float kEpsilon32 = 0x1p-23f;  // 1.1920928955078125e-07
constexpr float kLogOffset = 126.94269561767578f;
constexpr std::size_t kChunkFrames = 256;
constexpr std::size_t kCacheEntries = 4;

}  // namespace

const TemporalSpec TEMPORAL_SPEC{};

std::vector<std::int32_t> TemporalSpec::periods() const {
  std::vector<std::int32_t> out;
  const std::int64_t first = textfmt::floor_div(first_full_period, 2);
  const std::int64_t last = textfmt::floor_div(last_full_period, 2);
  for (std::int64_t p = first; p <= last; ++p) out.push_back(static_cast<std::int32_t>(p));
  return out;
}

std::size_t TemporalSpecHash::operator()(const TemporalSpec& settings) const {
  std::size_t h = 0;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(settings.frames_per_second));
  mix(std::hash<std::int64_t>{}(settings.first_full_period));
  mix(std::hash<std::int64_t>{}(settings.last_full_period));
  mix(std::hash<std::int64_t>{}(settings.phase_categories));
  mix(std::hash<std::int64_t>{}(settings.low_confidence_length));
  mix(std::hash<double>{}(settings.tempo_shape));
  mix(std::hash<double>{}(settings.enter_low_confidence));
  mix(std::hash<double>{}(settings.leave_low_confidence));
  mix(std::hash<double>{}(settings.transition_floor));
  for (std::int64_t r : settings.observation_radii) mix(std::hash<std::int64_t>{}(r));
  return h;
}

float log_score(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const float as_float = static_cast<float>(bits);  // rounds to nearest, ties to even
  const float scaled = as_float * kEpsilon32;       // exact
  return scaled - kLogOffset;
}

std::vector<float> log_score(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = log_score(values[i]);
  return out;
}

std::vector<float> log_score(std::span<const double> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = log_score(categorical_common::to_float32(values[i]));
  return out;
}

float initial_log_score(std::int64_t state_count) {
  float p = 1.0f / static_cast<float>(state_count);
  p = std::max(kEpsilon32, p);
  return log_score(p);
}

FloatMatrix box_weights(std::span<const double> coordinates, std::size_t category_count,
                        std::span<const std::int64_t> radii, bool circular) {
  const std::size_t n = coordinates.size();
  FloatMatrix out(n, category_count, 0.0f);
  std::int64_t radius_sum = 0;
  for (std::int64_t r : radii) radius_sum += r;
  const float norm = static_cast<float>(static_cast<double>(radii.size()) / (2.0 * static_cast<double>(radius_sum)));
  const auto count = static_cast<std::int64_t>(category_count);
  for (std::size_t row = 0; row < n; ++row) {
    const float x = static_cast<float>(coordinates[row]);
    const float f = x - std::floor(x);
    const float pair_weights[2] = {1.0f - f, f};
    for (std::int64_t r : radii) {
      const auto start = static_cast<std::int32_t>(std::floor(x - static_cast<float>(r)));
      for (int offset = 0; offset < 2; ++offset) {
        const float term = norm * pair_weights[offset];
        for (std::int64_t k = 0; k < 2 * r; ++k) {
          std::int64_t column = static_cast<std::int64_t>(start) + offset + k;
          if (circular) {
            column = ((column % count) + count) % count;
          } else if (column < 0 || column >= count) {
            continue;
          }
          out(row, static_cast<std::size_t>(column)) += term;
        }
      }
    }
  }
  return out;
}

FloatMatrix probabilities(const FloatArrayView& values, std::size_t category_count, const char* name) {
  const InvalidArgument failure("invalid_categorical_" + std::string(name) + "_probabilities");
  std::vector<std::size_t> shape = values.shape;
  if (shape.size() == 3 && shape[0] == 1) shape.erase(shape.begin());
  if (shape.size() != 2) throw failure;
  if (shape[0] != category_count) throw failure;
  if (shape[1] == 0) throw failure;
  const std::size_t rows = shape[0];
  const std::size_t cols = shape[1];
  const std::size_t total = rows * cols;
  for (std::size_t i = 0; i < total; ++i) {
    if (!std::isfinite(values.data[i])) throw failure;
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (values.data[i] < 0.0f) throw failure;
  }
  std::vector<float> sums(cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data + r * cols;
    for (std::size_t c = 0; c < cols; ++c) sums[c] += row[c];
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (std::fabs(static_cast<double>(sums[c]) - 1.0) > 0.001 + 0.00001) throw failure;
  }
  FloatMatrix out;
  out.rows = rows;
  out.cols = cols;
  out.data.assign(values.data, values.data + total);
  return out;
}

// ---------------------------------------------------------------------------
// State space

namespace {

bool valid_spec(const TemporalSpec& s) {
  if (s.first_full_period < 2 || s.first_full_period % 2 != 0) return false;
  if (s.last_full_period < s.first_full_period || s.last_full_period % 2 != 0) return false;
  if (s.phase_categories < 2 || s.phase_categories % 2 != 0) return false;
  if (s.low_confidence_length < 2) return false;
  if (s.observation_radii.empty()) return false;
  for (std::int64_t r : s.observation_radii) {
    if (r < 1) return false;
  }
  return true;
}

std::vector<std::vector<std::pair<std::uint32_t, float>>> sparse_rows(const FloatMatrix& m) {
  std::vector<std::vector<std::pair<std::uint32_t, float>>> out(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.cols; ++c) {
      if (m(r, c) != 0.0f) out[r].emplace_back(static_cast<std::uint32_t>(c), m(r, c));
    }
  }
  return out;
}

}  // namespace

CategoricalStateSpace::CategoricalStateSpace(const TemporalSpec& s) {
  if (!valid_spec(s)) throw InvalidArgument("invalid_categorical_state_spec");
  settings = s;
  periods = settings.periods();
  const std::size_t P = periods.size();
  starts.resize(P);
  ends.resize(P);
  std::int64_t running = 0;
  for (std::size_t i = 0; i < P; ++i) {
    starts[i] = static_cast<std::int32_t>(running);
    ends[i] = static_cast<std::int32_t>(running + periods[i] - 1);
    running += periods[i];
  }
  regular_count = running;
  const std::int64_t L = settings.low_confidence_length;
  low_starts.resize(P);
  low_ends.resize(P);
  for (std::size_t i = 0; i < P; ++i) {
    low_starts[i] = static_cast<std::int32_t>(regular_count + static_cast<std::int64_t>(i) * L);
    low_ends[i] = static_cast<std::int32_t>(low_starts[i] + L - 1);
  }
  state_count = regular_count + static_cast<std::int64_t>(P) * L;
  period_index.reserve(static_cast<std::size_t>(state_count));
  for (std::size_t i = 0; i < P; ++i) period_index.insert(period_index.end(), periods[i], static_cast<std::int32_t>(i));
  for (std::size_t i = 0; i < P; ++i) period_index.insert(period_index.end(), L, static_cast<std::int32_t>(i));
  full_periods.resize(period_index.size());
  for (std::size_t s2 = 0; s2 < period_index.size(); ++s2) full_periods[s2] = 2 * periods[period_index[s2]];
  phases.reserve(static_cast<std::size_t>(regular_count));
  for (std::size_t i = 0; i < P; ++i) {
    for (std::int32_t k = 0; k < periods[i]; ++k) phases.push_back(static_cast<double>(k) / periods[i]);
  }
  const std::int64_t half_categories = settings.phase_categories / 2;
  std::vector<double> coordinates(phases.size());
  for (std::size_t s2 = 0; s2 < phases.size(); ++s2) {
    const double p = periods[period_index[s2]];
    coordinates[s2] = (phases[s2] + 0.5 / p) * static_cast<double>(half_categories);
  }
  phase_weights = box_weights(coordinates, static_cast<std::size_t>(half_categories), settings.observation_radii, true);
  std::vector<double> tempo_coordinates(P);
  for (std::size_t i = 0; i < P; ++i) tempo_coordinates[i] = static_cast<double>(i);
  tempo_weights = box_weights(tempo_coordinates, P, settings.observation_radii, false);
  phase_terms_ = sparse_rows(phase_weights);
  tempo_terms_ = sparse_rows(tempo_weights);
  construct_transitions();
}

void CategoricalStateSpace::construct_transitions() {
  const std::size_t P = periods.size();
  std::vector<double> similarity(P * P);
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t s = 0; s < P; ++s) {
    for (std::size_t t = 0; t < P; ++t) {
      const double ratio = static_cast<double>(periods[t]) / static_cast<double>(periods[s]);
      double value = std::pow(0.5 * (1.0 + std::cos(two_pi * std::log2(ratio))), settings.tempo_shape);
      if (value <= settings.transition_floor) value = 0.0;
      similarity[s * P + t] = value;
    }
  }
  const auto S = static_cast<std::size_t>(state_count);
  std::vector<std::vector<std::pair<std::int64_t, double>>> lists(S);
  for (std::size_t i = 0; i < P; ++i) {
    for (std::int32_t st = starts[i] + 1; st <= ends[i]; ++st) lists[st].emplace_back(st - 1, 1.0);
    for (std::int32_t st = low_starts[i] + 1; st <= low_ends[i]; ++st) lists[st].emplace_back(st - 1, 1.0);
  }
  for (std::size_t s = 0; s < P; ++s) {
    for (std::size_t t = 0; t < P; ++t) {
      const double weight = similarity[s * P + t];
      if (weight <= 0) continue;
      lists[starts[t]].emplace_back(ends[s], weight * (1.0 - settings.enter_low_confidence));
      lists[low_starts[t]].emplace_back(ends[s], weight * settings.enter_low_confidence);
      lists[starts[t]].emplace_back(low_ends[s], weight * settings.leave_low_confidence);
    }
    lists[low_ends[s]].emplace_back(low_ends[s], 1.0 - settings.leave_low_confidence);
  }
  for (auto& list : lists) std::sort(list.begin(), list.end());
  predecessor.assign(S, 0);
  for (std::size_t st = 0; st < S; ++st) {
    // A floor of 1 or more leaves half-beat starts without any way in.
    if (lists[st].empty()) throw InvalidArgument("invalid_categorical_state_spec");
    predecessor[st] = static_cast<std::int32_t>(lists[st].front().first);
    if (lists[st].size() >= 2) {
      multi_states.push_back(static_cast<std::int32_t>(st));
      width = std::max(width, lists[st].size());
    }
  }
  const std::size_t M = multi_states.size();
  multi_sources.assign(M * width, 0);
  multi_scores.assign(M * width, -std::numeric_limits<float>::infinity());
  multi_row.assign(S, -1);
  for (std::size_t r = 0; r < M; ++r) {
    const auto& list = lists[multi_states[r]];
    for (std::size_t c = 0; c < list.size(); ++c) {
      multi_sources[r * width + c] = static_cast<std::int32_t>(list[c].first);
      multi_scores[r * width + c] = log_score(categorical_common::to_float32(list[c].second));
    }
    multi_row[multi_states[r]] = static_cast<std::int32_t>(r);
  }
  incoming = std::move(lists);
}

void CategoricalStateSpace::frame_scores(const FloatMatrix& folded, const FloatMatrix& tempo, std::size_t first,
                                         std::size_t n, double global_phase_peak, FloatMatrix& frame_major,
                                         float* strength) const {
  const std::size_t R = static_cast<std::size_t>(regular_count);
  const std::size_t S = static_cast<std::size_t>(state_count);
  const std::size_t P = periods.size();
  const std::size_t H = folded.rows;
  // Per-period weighted tempo evidence, period-major so the frame loops vectorise.
  std::vector<float> regular_tempo(P * n, 0.0f);
  for (std::size_t p = 0; p < P; ++p) {
    float* acc = regular_tempo.data() + p * n;
    for (const auto& [column, weight] : tempo_terms_[p]) {
      const float* src = tempo.row(column) + first;
      for (std::size_t t = 0; t < n; ++t) acc[t] += weight * src[t];
    }
  }
  std::vector<float> likelihood(R * n);
  std::vector<float> phase_acc(n);
  std::vector<float> sums(n, 0.0f);
  std::vector<float> maxima(n, -std::numeric_limits<float>::infinity());
  for (std::size_t s = 0; s < R; ++s) {
    std::fill(phase_acc.begin(), phase_acc.end(), 0.0f);
    for (const auto& [column, weight] : phase_terms_[s]) {
      const float* src = folded.row(column) + first;
      for (std::size_t t = 0; t < n; ++t) phase_acc[t] += weight * src[t];
    }
    const float* tempo_row = regular_tempo.data() + static_cast<std::size_t>(period_index[s]) * n;
    float* out = likelihood.data() + s * n;
    for (std::size_t t = 0; t < n; ++t) {
      const float value = phase_acc[t] * tempo_row[t];
      out[t] = value;
      sums[t] += value;
      maxima[t] = std::max(maxima[t], value);
    }
  }
  const double threshold = 1.0 / static_cast<double>(H);
  const float threshold32 = static_cast<float>(threshold);
  const float divisor = static_cast<float>(std::max(global_phase_peak - threshold, static_cast<double>(kEpsilon32)));
  const float regular32 = static_cast<float>(R);
  std::vector<float> low(n);
  for (std::size_t t = 0; t < n; ++t) {
    float peak = folded(0, first + t);
    for (std::size_t c = 1; c < H; ++c) peak = std::max(peak, folded(c, first + t));
    float value = (peak - threshold32) / divisor;
    value = std::min(std::max(value, 0.0f), 1.0f);
    if (value < 0.1f) value = 0.0f;
    strength[t] = value;
    const float mean = sums[t] / regular32;
    low[t] = value * mean + (1.0f - value) * maxima[t];
  }
  for (std::size_t s = 0; s < R; ++s) {
    const float* lik = likelihood.data() + s * n;
    for (std::size_t t = 0; t < n; ++t) frame_major(t, s) = log_score(lik[t] + kEpsilon32);
  }
  for (std::size_t t = 0; t < n; ++t) {
    const float score = log_score(low[t] + kEpsilon32);
    float* row = frame_major.row(t);
    for (std::size_t s = R; s < S; ++s) row[s] = score;
  }
}

std::pair<FloatMatrix, std::vector<float>> CategoricalStateSpace::observation_scores(const FloatMatrix& folded_phase,
                                                                                     const FloatMatrix& tempo,
                                                                                     double global_phase_peak) const {
  const std::size_t n = folded_phase.cols;
  const auto S = static_cast<std::size_t>(state_count);
  FloatMatrix frame_major(n, S);
  std::vector<float> strength(n);
  frame_scores(folded_phase, tempo, 0, n, global_phase_peak, frame_major, strength.data());
  FloatMatrix out(S, n);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t s = 0; s < S; ++s) out(s, t) = frame_major(t, s);
  }
  return {std::move(out), std::move(strength)};
}

std::shared_ptr<const CategoricalStateSpace> categorical_state_space(const TemporalSpec& settings) {
  static std::mutex lock;
  static std::list<std::pair<TemporalSpec, std::shared_ptr<const CategoricalStateSpace>>> cache;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == settings) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
    }
  }
  auto built = std::make_shared<const CategoricalStateSpace>(settings);  // outside the lock
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == settings) {  // another thread stored one first: keep that one
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  cache.emplace_front(settings, built);
  while (cache.size() > kCacheEntries) cache.pop_back();
  return built;
}

// ---------------------------------------------------------------------------
// Path decoding

TemporalPath decode_temporal_path(const FloatArrayView& phase_probabilities, const FloatArrayView& tempo_probabilities,
                                  const TemporalSpec& settings, const Cancelled& cancelled, const Progress& progress) {
  const auto space = categorical_state_space(settings);
  const FloatMatrix phase = probabilities(phase_probabilities, static_cast<std::size_t>(settings.phase_categories), "phase");
  const FloatMatrix tempo = probabilities(tempo_probabilities, space->periods.size(), "tempo");
  if (phase.cols != tempo.cols) throw InvalidArgument("categorical_observation_length_mismatch");
  const std::size_t H = static_cast<std::size_t>(settings.phase_categories / 2);
  const std::size_t F = phase.cols;
  FloatMatrix folded(H, F);
  float peak = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < H; ++c) {
    const float* a = phase.row(c);
    const float* b = phase.row(c + H);
    float* out = folded.row(c);
    for (std::size_t t = 0; t < F; ++t) {
      out[t] = a[t] + b[t];
      peak = std::max(peak, out[t]);
    }
  }
  const double global_peak = static_cast<double>(peak);
  const std::size_t M = space->multi_states.size();
  const std::size_t W = space->width;
  const auto S = static_cast<std::size_t>(space->state_count);
  std::vector<std::uint8_t> backpointers(F * M);
  if (W > 256) throw InvalidArgument("categorical_transition_fan_in_too_large");

  // Real (non-padding) columns per row: padding scores -inf and never wins.
  std::vector<std::size_t> row_lengths(M);
  for (std::size_t r = 0; r < M; ++r) row_lengths[r] = space->incoming[space->multi_states[r]].size();

  std::vector<float> scores(S, initial_log_score(space->state_count));
  std::vector<float> next_scores(S);
  TemporalPath path;
  path.phase_strength.assign(F, 0.0f);
  FloatMatrix frame_observations(kChunkFrames, S);
  const std::int32_t* predecessor = space->predecessor.data();
  const std::int32_t* sources = space->multi_sources.data();
  const float* transition = space->multi_scores.data();
  for (std::size_t start = 0; start < F; start += kChunkFrames) {
    if (cancelled && cancelled()) throw Interrupted("categorical_decode_cancelled");
    const std::size_t end = std::min(start + kChunkFrames, F);
    const std::size_t n = end - start;
    space->frame_scores(folded, tempo, start, n, global_peak, frame_observations, path.phase_strength.data() + start);
    for (std::size_t frame = start; frame < end; ++frame) {
      for (std::size_t s = 0; s < S; ++s) next_scores[s] = scores[predecessor[s]];
      std::uint8_t* bp = backpointers.data() + frame * M;
      for (std::size_t r = 0; r < M; ++r) {
        const std::int32_t* src = sources + r * W;
        const float* add = transition + r * W;
        float best = scores[src[0]] + add[0];
        std::size_t winner = 0;
        for (std::size_t j = 1; j < row_lengths[r]; ++j) {
          const float candidate = scores[src[j]] + add[j];
          if (candidate > best) {
            best = candidate;
            winner = j;
          }
        }
        bp[r] = static_cast<std::uint8_t>(winner);
        next_scores[space->multi_states[r]] = best;
      }
      const float* observation = frame_observations.row(frame - start);
      for (std::size_t s = 0; s < S; ++s) next_scores[s] += observation[s];
      std::swap(scores, next_scores);
    }
    if (progress) progress(static_cast<double>(end) / static_cast<double>(F));
  }

  std::size_t state = 0;
  for (std::size_t s = 1; s < S; ++s) {
    if (scores[s] > scores[state]) state = s;
  }
  path.score = static_cast<double>(scores[state]);
  path.states.assign(F, 0);
  for (std::size_t frame = F; frame-- > 0;) {
    path.states[frame] = static_cast<std::int32_t>(state);
    const std::int32_t row = space->multi_row[state];
    if (row < 0) {
      state = static_cast<std::size_t>(predecessor[state]);
    } else {
      state = static_cast<std::size_t>(sources[static_cast<std::size_t>(row) * W + backpointers[frame * M + row]]);
    }
  }
  path.full_periods.resize(F);
  path.active.resize(F);
  std::vector<bool> at_start(F);
  for (std::size_t t = 0; t < F; ++t) {
    const std::int32_t s = path.states[t];
    path.full_periods[t] = space->full_periods[s];
    path.active[t] = s < space->regular_count;
    at_start[t] = s < space->regular_count && s == space->starts[space->period_index[s]];
  }
  for (std::size_t t = 1; t < F; ++t) {
    if (at_start[t] && !at_start[t - 1]) path.halfbeat_frames.push_back(static_cast<std::int64_t>(t));
  }
  return path;
}

}  // namespace zelto_categorical_decoder
